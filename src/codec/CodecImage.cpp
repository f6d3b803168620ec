/* CodecImage.cpp -- the one way a tpl image from the network is loaded.
 *
 * tpl_load checks the magic, the stored length, the format and every string
 * and blob length against the buffer, but not everything: an array count of
 * 2^31 or more with no elements behind it passes (its walk counts none),
 * tpl_Alen then answers a negative number and the first tpl_unpack of that
 * array reads past the image.  So the format is compared before tpl maps
 * anything, and every count must be >= 0 and, with the smallest size of its
 * elements, fit into the image together with the other arrays.
 */
#include "codec/codec.h"
#include "core/core.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

extern tpl_hook_t tpl_hook; /* Debian's tpl.h does not declare it */

/* tpl reports bad images through this hook; the receiver drops them silently. */
static int TplSilent(const char *, ...) { return 0; }

void CodecQuietTpl(void) { tpl_hook.oops = TplSilent; }

/* The smallest number of bytes one element of each array of format takes in
   an image: a number its width, a string or a blob its 4-byte length.
   Returns the number of arrays; -1 for a format this reader does not take
   (structures, nested or fixed-length arrays, other kinds). */
static int ArrayElementSizes(const char *format, int sizes[CODEC_IMAGE_ARRAYS])
{
    int arrays = 0, inArray = 0;
    for (const char *p = format; *p; p++) {
        int width = 0;
        switch (*p) {
        case 'A':
            if (inArray || p[1] != '(' || arrays == CODEC_IMAGE_ARRAYS) return -1;
            inArray = 1;
            sizes[arrays] = 0;
            p++;
            continue;
        case ')':
            if (!inArray || sizes[arrays] == 0) return -1;
            inArray = 0;
            arrays++;
            continue;
        case 'c': width = 1; break;
        case 'i': case 'u': case 's': case 'B': width = 4; break;
        case 'I': case 'U': case 'f': width = 8; break;
        default: return -1;
        }
        if (inArray) sizes[arrays] += width;
    }
    return inArray ? -1 : arrays;
}

/* 1 when data[0..length) begins with a tpl header followed by exactly
   format and its NUL, and tpl_peek reads the same format.  An image with
   strings must count their lengths with the NUL (flag bit 1), as every tpl
   of today writes them: libtpl reads a string of the older kind past the
   image (the differential fuzz target of the envelope found it). */
static int ImageFormatIs(const void *data, size_t length, const char *format)
{
    size_t formatSize = strlen(format) + 1;
    if (length < CODEC_TPL_HEADER + formatSize) return 0;
    if (memcmp(data, "tpl", 3) != 0) return 0;
    if (strchr(format, 's') && !(((const unsigned char *)data)[3] & 2)) return 0;
    if (memcmp((const char *)data + CODEC_TPL_HEADER, format, formatSize) != 0) return 0;
    char *found = tpl_peek(TPL_MEM, (void *)data, length);
    int same = found && strcmp(found, format) == 0;
    free(found);
    return same;
}

int CodecReadPairs(const void *data, size_t length, int32_t *first, int32_t *second, int max, const char *tag)
{
    static const char PAIRS_FORMAT[] = "A(i)A(i)";
    int32_t a = 0, b = 0;
    int counts[2] = {0, 0};
    tpl_node *tn = CodecLoadImage(tpl_map((char *)PAIRS_FORMAT, &a, &b), PAIRS_FORMAT, data, length, counts);
    if (!tn) {
        bugprintf(BUG_TRACE, "\n%s dropped: not a list image", tag);
        return -1;
    }
    if (counts[0] != counts[1] || counts[0] > max) {
        bugprintf(BUG_TRACE, "\n%s dropped: bad list", tag);
        tpl_free(tn);
        return -1;
    }
    int pairs = 0;
    for (; pairs < counts[0]; pairs++) {
        if (tpl_unpack(tn, 1) <= 0) break;
        first[pairs] = a;
        if (tpl_unpack(tn, 2) <= 0) break;
        second[pairs] = b;
    }
    tpl_free(tn);
    if (pairs != counts[0]) {
        bugprintf(BUG_TRACE, "\n%s dropped: short list", tag);
        return -1;
    }
    return pairs;
}

void *CodecWritePairs(const int32_t *first, const int32_t *second, int n, size_t *size)
{
    static const char PAIRS_FORMAT[] = "A(i)A(i)";
    int32_t a = 0, b = 0;
    *size = 0;
    tpl_node *tn = tpl_map((char *)PAIRS_FORMAT, &a, &b);
    if (!tn) return NULL;
    for (int k = 0; k < n; k++) {
        a = first[k];
        b = second[k];
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
    }
    void *image = NULL;
    if (tpl_dump(tn, TPL_MEM, &image, size) != 0) {
        free(image);
        image = NULL;
        *size = 0;
    }
    tpl_free(tn);
    return image;
}

tpl_node *CodecLoadImage(tpl_node *tn, const char *format, const void *data, size_t length, int *counts)
{
    if (!tn) return NULL;
    CodecQuietTpl();
    int sizes[CODEC_IMAGE_ARRAYS];
    int arrays = ArrayElementSizes(format, sizes);
    if (arrays < 0 || !data || length == 0 || length > (size_t)INT32_MAX ||
        !ImageFormatIs(data, length, format) || tpl_load(tn, TPL_MEM, (void *)data, length) != 0) {
        tpl_free(tn);
        return NULL;
    }
    long long need = 0;
    for (int k = 0; k < arrays; k++) {
        int n = tpl_Alen(tn, k + 1);
        if (n < 0) { tpl_free(tn); return NULL; }
        need += (long long)n * sizes[k];
        if (counts) counts[k] = n;
    }
    if (need > (long long)length || tpl_unpack(tn, 0) < 0) {
        tpl_free(tn);
        return NULL;
    }
    return tn;
}
