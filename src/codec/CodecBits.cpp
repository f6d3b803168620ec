/* CodecBits.cpp -- bit packing for the compact state forms.
 *
 * A delta d is written zigzag (0, -1, 1, -2, ... as 0, 1, 2, 3, ...) in the
 * first class that holds it:
 *   0                  z = 0
 *   10   + 3 bits      z = 1..8
 *   110  + 9 bits      z = 9..520
 *   1110 + 16 bits     z = 521..66056
 *   1111 + 32 bits     any z
 */
#include "codec/codec.h"

#include <string.h>

enum {
    DELTA_CLASSES = 3 /* classes with an offset before the raw one */
};
static const int nDeltaClassBits[DELTA_CLASSES] = {3, 9, 16};     /* payload bits of classes 1..3 */
static const uint32_t nDeltaClassFirst[DELTA_CLASSES] = {1, 9, 521}; /* smallest z of each */

void BitWriterBegin(BitWriter *w, void *data, size_t size)
{
    w->data = (unsigned char *)data;
    w->size = size;
    w->bits = 0;
    w->ok = 1;
    if (size) memset(data, 0, size);
}

size_t BitWriterBytes(const BitWriter *w)
{
    return (w->bits + 7) / 8;
}

void BitReaderBegin(BitReader *r, const void *data, size_t size)
{
    r->data = (const unsigned char *)data;
    r->size = size;
    r->bits = 0;
    r->ok = 1;
}

uint32_t BitGet(BitReader *r, int bits)
{
    if (!r->ok || bits <= 0) return 0;
    if (bits > 32 || r->bits + (size_t)bits > r->size * 8) {
        r->ok = 0;
        return 0;
    }
    uint64_t v = 0;
    int got = 0;
    while (got < bits) {
        int shift = (int)(r->bits & 7);
        int take = 8 - shift < bits - got ? 8 - shift : bits - got;
        v |= (uint64_t)((r->data[r->bits >> 3] >> shift) & ((1u << take) - 1)) << got;
        got += take;
        r->bits += (size_t)take;
    }
    return (uint32_t)v;
}

void BitPutDelta(BitWriter *w, int32_t d)
{
    uint32_t u = (uint32_t)d;
    uint32_t z = (u << 1) ^ (uint32_t)-(int32_t)(u >> 31);
    if (z == 0) {
        BitPut(w, 0, 1);
        return;
    }
    for (int c = 0; c < DELTA_CLASSES; c++) {
        uint32_t span = 1u << nDeltaClassBits[c];
        if (z - nDeltaClassFirst[c] < span && z >= nDeltaClassFirst[c]) {
            BitPut(w, (1u << (c + 1)) - 1, c + 2);   /* c + 1 ones and a zero */
            BitPut(w, z - nDeltaClassFirst[c], nDeltaClassBits[c]);
            return;
        }
    }
    BitPut(w, 15, 4);
    BitPut(w, z, 32);
}

int32_t BitGetDelta(BitReader *r)
{
    int c = 0;
    while (c <= DELTA_CLASSES && BitGet(r, 1)) c++;
    uint32_t z;
    if (c == 0) z = 0;
    else if (c <= DELTA_CLASSES) z = BitGet(r, nDeltaClassBits[c - 1]) + nDeltaClassFirst[c - 1];
    else z = BitGet(r, 32);
    if (!r->ok) return 0;
    return (int32_t)((z >> 1) ^ (uint32_t)-(int32_t)(z & 1u));
}
