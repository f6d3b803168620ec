/* ArrayUpdate.cpp -- ranges of script var arrays sent on demand (EUA).
 *
 *   EUA   data = tpl image "siiiB", at most ARRAY_IMAGE_SIZE bytes:
 *           s  array name
 *           i  onDemand (always 1, unused by the receiver)
 *           i  start, index of the first element
 *           i  end, index of the last element (inclusive; unused on receipt)
 *           B  raw var words of start..end, 4 bytes each, little-endian
 *         A server writes it and forwards the image unchanged to every
 *         client, keeping the receiver id; a server without the array
 *         only forwards it.  No side reads or writes outside
 *         its own array: a range that leaves it is refused whole.
 */
#include "shared/shared.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tpl.h>

int (*ArrayUpdateAdmitted)(const VorlanMessage *m, const char *name) = NULL;

static char cArrayImage[ARRAY_IMAGE_SIZE]; /* Vorlan_SendArray's image */
static char cArrayFormat[] = "siiiB";      /* tpl_map takes a char* */

/* 1 when start..start+count-1 lies inside an array of length elements. */
static int RangeInside(int start, long long count, int length)
{
    return start >= 0 && count > 0 && (long long)start + count <= (long long)length;
}

int PrepareTrackArrays(STRING *name, int onDemand, int start, int end,
                       char *buffer, int *length)
{
    char n[SHARED_NAME_SIZE];
    int elements = 0;
    *length = 0;
    var *a = ShareName(name, n) ? (var *)SharedObject(n, ENGINE_OBJ_ARRAY, &elements) : NULL;
    if (!a) {
        bugprintf(BUG_INIT, "\nSendArray: refused, no array %s", n);
        return 0;
    }
    long long count = (long long)end - start + 1;
    if (!RangeInside(start, count, elements)) {
        bugprintf(BUG_INIT, "\nSendArray: refused, %s[%d..%d] is outside its %d elements",
                  n, start, end, elements);
        return 0;
    }
    if (count * ARRAY_WORD_BYTES > ARRAY_IMAGE_SIZE) {
        bugprintf(BUG_INIT, "\nSendArray: refused, %lld elements do not fit one message", count);
        return 0;
    }
    char *np = n;
    tpl_bin words;
    words.addr = a + start;
    words.sz = (uint32_t)(count * ARRAY_WORD_BYTES);
    tpl_node *tn = tpl_map(cArrayFormat, &np, &onDemand, &start, &end, &words);
    if (!tn) return 0;
    size_t size = 0;
    int ok = tpl_pack(tn, 0) == 0 && tpl_dump(tn, TPL_GETSIZE, &size) == 0;
    if (ok && size > ARRAY_IMAGE_SIZE) {
        bugprintf(BUG_INIT, "\nSendArray: refused, the image of %lld elements needs %zu bytes",
                  count, size);
        ok = 0;
    }
    if (ok) ok = tpl_dump(tn, TPL_MEM | TPL_PREALLOCD, buffer, (size_t)ARRAY_IMAGE_SIZE) == 0;
    tpl_free(tn);
    if (!ok) return 0;
    *length = (int)size;
    return 1;
}

/* Sends elements start..end (integer parts) of the array name. Always 0;
   a range below its start, outside the array or too large sends nothing. */
extern "C" VORLAN_API var Vorlan_SendArray(var receiver, STRING *name, var start, var end)
{
    int s = _INT(start), e = _INT(end);
    if (e < s) return 0;
    int r = _INT(receiver);
    if (!ReceiverValid(r)) {
        bugprintf(BUG_INIT, "\nSendArray: refused, receiver %d is not a client id", r);
        return 0;
    }
    int length = 0;
    if (!PrepareTrackArrays(name, 1, s, e, cArrayImage, &length)) return 0;
    enet_Send(VorlanId, r, "EUA", cArrayImage, length);
    bugprintf(BUG_TRACE, "\nUpdateArrays:%u:%u:%u:%u", (unsigned)VorlanId, (unsigned)r,
              (unsigned)s, (unsigned)e);
    return 0;
}

/* EUA at either host: copies the words into the named array at start and,
   on a server, forwards the image to every client; a server without the
   array forwards it unwritten. */
void HandleEUA(VorlanMessage *m)
{
    char *name = NULL;
    int onDemand = 0, start = 0, end = 0;
    tpl_bin words;
    words.addr = NULL;
    words.sz = 0;
    tpl_node *tn = CodecLoadImage(tpl_map(cArrayFormat, &name, &onDemand, &start, &end, &words),
                                  cArrayFormat, m->data, (size_t)m->length, NULL);
    if (!tn) {
        bugmessage(BUG_TRACE, "\nEUA: dropped, not a siiiB image");
        free(name);
        free(words.addr);
        return;
    }
    bugprintf(BUG_TRACE, "\nEUA:Name:%s:START:%u:END:%u:SIZE:%u", name ? name : "",
              (unsigned)start, (unsigned)end, (unsigned)words.sz);

    char n[SHARED_NAME_SIZE];
    CopyCut(n, sizeof n, name);
    if (ArrayUpdateAdmitted && !ArrayUpdateAdmitted(m, n)) {
        tpl_free(tn);
        free(name);
        free(words.addr);
        return;
    }
    int elements = 0;
    var *a = (var *)SharedObject(n, ENGINE_OBJ_ARRAY, &elements);
    long long count = words.sz / ARRAY_WORD_BYTES;
    if (!a) {
        bugprintf(BUG_INIT, "\nEUA: refused, no array %s", n);
        /* The relay touches no array here: a server without this one still
           passes a well-formed update on between clients that have it. */
        if (isServer && n[0] && words.addr && words.sz % ARRAY_WORD_BYTES == 0 && start >= 0 &&
            count > 0)
            enet_RelayAll(m, "EUA", VorlanId, m->receiver);
    } else if (words.sz % ARRAY_WORD_BYTES != 0 || !words.addr ||
               !RangeInside(start, count, elements)) {
        bugprintf(BUG_INIT, "\nEUA: refused, %s at %d with %u bytes is outside its %d elements",
                  n, start, (unsigned)words.sz, elements);
    } else {
        memcpy(a + start, words.addr, words.sz);
        if (isServer) {
            enet_RelayAll(m, "EUA", VorlanId, m->receiver);
            bugmessage(BUG_TRACE, "\narr_uds from server:");
            bugprintf(BUG_TRACE, "\n%u:%u", (unsigned)start, (unsigned)m->length);
        }
    }
    tpl_free(tn);
    free(name);
    free(words.addr);
}
