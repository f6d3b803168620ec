/* PacketEnvelope.cpp -- building and reading the packet envelope.
 *
 * Every packet is the tpl image of "isB":
 *
 *   +------+----------------------+----------------------------+
 *   |  i   | addressing word      | sender id * 64 + receiver  |
 *   |  s   | message type         | "USR", "EUT", "FIL:3:a.txt" |
 *   |  B   | data blob + length   | text without NUL, or image |
 *   +------+----------------------+----------------------------+
 *
 * The image is read and written directly by the codec, byte for byte as
 * tpl lays it out (tpl is the reference of its tests and of a fuzz target).
 * An image from the network is hostile: one the codec does not take yields
 * no message.
 */
#include "net/net.h"
#include "codec/codec.h"

#include <stdlib.h>
#include <string.h>

void *PackEnvelope(int word, const char *type, const void *data, int length, size_t *size)
{
    if (size) *size = 0;
    if (length < 0) return NULL;
    if (!data) length = 0;
    size_t need = CodecEnvelopeSize(type, (uint32_t)length);
    void *image = malloc(need);
    if (!image) return NULL;
    size_t n = CodecWriteEnvelope(image, need, word, type, data, (uint32_t)length);
    if (n == 0) {
        free(image);
        return NULL;
    }
    if (size) *size = n;
    return image;
}

int ReadEnvelopeInPlace(const void *bytes, size_t size, CodecEnvelope *env)
{
    if (!CodecReadEnvelope(bytes, size, env)) return 0;
    /* No send path builds a negative word: it would give a negative receiver,
       and a relay would fold it into another client's sender id. */
    return env->word >= 0;
}

void SetEnvelopeWord(void *image, const CodecEnvelope *env, int word)
{
    uint32_t w = (uint32_t)word;
    if (env->swap) w = (w >> 24) | ((w >> 8) & 0xff00u) | ((w << 8) & 0xff0000u) | (w << 24);
    memcpy((unsigned char *)image + CODEC_ENVELOPE_WORD_OFFSET, &w, 4);
}
