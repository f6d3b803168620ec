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
 * An image from the network is hostile: it is loaded through the codec, and
 * a failed load or unpack yields no message.
 */
#include "net/net.h"
#include "codec/codec.h"

#include <stdlib.h>
#include <string.h>
#include <tpl.h>

static const char ENVELOPE_FORMAT[] = "isB";

void *PackEnvelope(int word, const char *type, const void *data, int length, size_t *size)
{
    CodecQuietTpl();
    if (size) *size = 0;
    if (length < 0) return NULL;
    char *typeText = (char *)(type ? type : "");
    tpl_bin blob;
    blob.addr = (void *)data;
    blob.sz = (uint32_t)length;
    if (!data) blob.sz = 0;
    tpl_node *tn = tpl_map((char *)ENVELOPE_FORMAT, &word, &typeText, &blob);
    if (!tn) return NULL;
    void *image = NULL;
    size_t imageSize = 0;
    if (tpl_pack(tn, 0) != 0 || tpl_dump(tn, TPL_MEM, &image, &imageSize) != 0) {
        tpl_free(tn);
        free(image);
        return NULL;
    }
    tpl_free(tn);
    if (size) *size = imageSize;
    return image;
}

int ReadEnvelope(const void *bytes, size_t size, int *sender, int *receiver,
                 char **type, char **data, int *length)
{
    *type = NULL;
    *data = NULL;
    *length = 0;
    int word = 0;
    char *typeText = NULL;
    tpl_bin blob = {NULL, 0};
    tpl_node *tn = CodecLoadImage(tpl_map((char *)ENVELOPE_FORMAT, &word, &typeText, &blob),
                                  ENVELOPE_FORMAT, bytes, size, NULL);
    if (!tn) {
        free(typeText);
        free(blob.addr);
        return 0;
    }
    tpl_free(tn);
    /* No send path builds a negative word: it would give a negative receiver,
       and a relay would fold it into another client's sender id. */
    if (word < 0 || blob.sz > size) { /* the size cannot be wrong after tpl_load; never trust it */
        free(typeText);
        free(blob.addr);
        return 0;
    }

    /* The copy keeps the blob's full length and always ends in a NUL. */
    char *copy = (char *)calloc((size_t)blob.sz + 1, 1);
    if (!typeText) typeText = (char *)calloc(1, 1);
    if (!copy || !typeText) {
        free(copy);
        free(typeText);
        free(blob.addr);
        return 0;
    }
    if (blob.sz && blob.addr) memcpy(copy, blob.addr, blob.sz);
    free(blob.addr);

    *sender = word / RECEIVER_LIMIT;
    *receiver = word % RECEIVER_LIMIT;
    *type = typeText;
    *data = copy;
    *length = (int)blob.sz;
    return 1;
}
