/* CodecBits.cpp -- bit packing for the compact state forms.
 *
 * A delta d is written zigzag (0, -1, 1, -2, ... as 0, 1, 2, 3, ...) in the
 * first class that holds it:
 *   0                  z = 0
 *   10   + 3 bits      z = 1..8
 *   110  + 9 bits      z = 9..520
 *   1110 + 16 bits     z = 521..66056
 *   1111 + 32 bits     any z
 * The fine code, for differences against a prediction, which are mostly
 * 0 or 1 step off:
 *   0                  z = 0
 *   10    + 1 bit      z = 1..2
 *   110   + 3 bits     z = 3..10
 *   1110  + 9 bits     z = 11..522
 *   11110 + 16 bits    z = 523..66058
 *   11111 + 32 bits    any z
 */
#include "codec/codec.h"

#include <string.h>

enum {
    DELTA_CLASSES_MAX = 4 /* classes with an offset before the raw one, in the longer code */
};
/* Per code (BIT_CODE_*): its classes with an offset, their payload bits and smallest z. */
static const int nDeltaClasses[BIT_CODES] = {3, 4};
static const int nDeltaClassBits[BIT_CODES][DELTA_CLASSES_MAX] = {{3, 9, 16, 0}, {1, 3, 9, 16}};
static const uint32_t nDeltaClassFirst[BIT_CODES][DELTA_CLASSES_MAX] = {{1, 9, 521, 0}, {1, 3, 11, 523}};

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

static uint32_t Zigzag(int32_t d)
{
    uint32_t u = (uint32_t)d;
    return (u << 1) ^ (uint32_t)-(int32_t)(u >> 31);
}

void BitPutDeltaIn(BitWriter *w, int32_t d, int code)
{
    uint32_t z = Zigzag(d);
    if (z == 0) {
        BitPut(w, 0, 1);
        return;
    }
    int classes = nDeltaClasses[code];
    for (int c = 0; c < classes; c++) {
        uint32_t first = nDeltaClassFirst[code][c];
        if (z >= first && z - first < (1u << nDeltaClassBits[code][c])) {
            BitPut(w, (1u << (c + 1)) - 1, c + 2);   /* c + 1 ones and a zero */
            BitPut(w, z - first, nDeltaClassBits[code][c]);
            return;
        }
    }
    BitPut(w, (1u << (classes + 1)) - 1, classes + 1);
    BitPut(w, z, 32);
}

int BitDeltaCost(int32_t d, int code)
{
    uint32_t z = Zigzag(d);
    if (z == 0) return 1;
    int classes = nDeltaClasses[code];
    for (int c = 0; c < classes; c++) {
        uint32_t first = nDeltaClassFirst[code][c];
        if (z >= first && z - first < (1u << nDeltaClassBits[code][c])) return c + 2 + nDeltaClassBits[code][c];
    }
    return classes + 1 + 32;
}

int32_t BitGetDeltaIn(BitReader *r, int code)
{
    int classes = nDeltaClasses[code];
    int c = 0;
    while (c <= classes && BitGet(r, 1)) c++;
    uint32_t z;
    if (c == 0) z = 0;
    else if (c <= classes) z = BitGet(r, nDeltaClassBits[code][c - 1]) + nDeltaClassFirst[code][c - 1];
    else z = BitGet(r, 32);
    if (!r->ok) return 0;
    return (int32_t)((z >> 1) ^ (uint32_t)-(int32_t)(z & 1u));
}

void BitPutDelta(BitWriter *w, int32_t d)
{
    BitPutDeltaIn(w, d, BIT_CODE_WIDE);
}

int32_t BitGetDelta(BitReader *r)
{
    return BitGetDeltaIn(r, BIT_CODE_WIDE);
}
