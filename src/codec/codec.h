/* codec.h -- every value on the wire: numbers and colon fields of message
 * texts, and tpl images from the network.
 *
 * Texts: numbers are written and read in the C locale whatever the process
 * locale, so "1.500" is one and a half at every node.  Integers are read
 * as atoi reads them (blanks, sign, digits; the rest of the field ignored;
 * no digits read as 0) but within explicit bounds: a number outside them
 * drops its message, with a trace.
 *
 * Fields: a text "a:b::c" is read with strtok's rule, runs of ':' count as
 * one separator; the rest of the text after a field is everything behind
 * that field's one separator, so a last field (a path, a function name, a
 * string's text) may hold colons.
 *
 * Images: an image from the network is hostile.  CodecLoadImage is the one
 * way in: format, header, tpl_load and every array count are checked before
 * anything is unpacked.
 *
 * Engine thread only, except CodecPrint and CodecReal, which any thread may call.
 */
#ifndef VORLAN_SRC_CODEC_H
#define VORLAN_SRC_CODEC_H

#include <stddef.h>
#include <stdint.h>

#include <tpl.h>

enum {
    CODEC_IMAGE_ARRAYS = 8,  /* arrays an image format may hold */
    CODEC_TPL_HEADER   = 8,  /* "tpl", flags byte, 32-bit image size; the format text follows */
    CODEC_ENVELOPE_WORD_OFFSET = 12 /* the addressing word of an "isB" image: after the header and "isB" */
};

/* ---- numbers (Codec.cpp) ---- */

/* snprintf into out (size bytes, cut to fit) with the C locale's decimal
   point.  Returns the length in out (0..size-1); 0 and "" on an encoding error. */
int CodecPrint(char *out, int size, const char *format, ...) __attribute__((format(printf, 3, 4)));

/* atof in the C locale: the longest leading real of text, 0.0 when there is
   none or text is NULL. */
double CodecReal(const char *text);

/* The leading integer of text, read as atoi does (NULL reads as 0).  1 with
   *value when it lies in min..max; else 0 with *value 0 and a trace line
   "<what> out of range".  Never undefined, whatever the digits. */
int CodecInt(const char *text, long long min, long long max, long long *value, const char *what);

/* 1 when text begins with an optional sign and a digit. */
int CodecHasNumber(const char *text);

/* ---- colon fields (Codec.cpp); the text is read in place, never changed ---- */
typedef struct CodecFields {
    const char *p;   /* next unread character of the text; never NULL */
    int separated;   /* 1 when the last field read ended at a ':', so a rest (maybe empty) follows */
} CodecFields;

/* Starts reading text (NULL reads as ""). */
void CodecFieldsBegin(CodecFields *f, const char *text);

/* The next field copied into out (size bytes, cut to fit).  1 when there
   was one; 0 and "" when the text has no more fields. */
int CodecField(CodecFields *f, char *out, int size);

/* The next field as an integer (CodecInt's rules; a missing field reads as
   0).  1 in range, 0 out of range (message to be dropped). */
int CodecFieldInt(CodecFields *f, long long min, long long max, long long *value, const char *what);

/* The number in min..max after the tag of "TAG:n" (SET sub-messages); 1 and
   *value, else 0 with the trace of CodecFieldInt. */
int CodecTagInt(const char *text, long long min, long long max, long long *value, const char *what);

/* The next field as a real (CodecReal; a missing field reads as 0.0). */
double CodecFieldReal(CodecFields *f);

/* Everything after the last field's separator; "" when nothing is left. */
const char *CodecFieldRest(const CodecFields *f);

/* "name:rest" split at its first colon: the name (cut to size) into name
   and everything after that colon into *rest.  1 when text has a colon
   behind a name that is not empty; else 0, name "" and *rest NULL. */
int CodecNamed(const char *text, char *name, int size, const char **rest);

/* ---- images (CodecImage.cpp) ---- */

/* Keeps tpl quiet: a hostile peer must not fill the game's stderr. */
void CodecQuietTpl(void);

/* Loads the image data[0..length) into tn, which the caller mapped over
   format, and unpacks its root (index 0).  Returns tn when the image is
   exactly of format (header and tpl_peek), tpl_load takes it, every array
   count is >= 0 and the arrays' elements together fit into length bytes;
   counts[k] (when not NULL) gets array k+1's count.  Else frees tn and
   returns NULL.  tn NULL gives NULL.  On success the caller frees tn; in
   either case what tpl unpacked into the mapped strings and blobs is the
   caller's to free.  data must stay alive until the last tpl_unpack. */
tpl_node *CodecLoadImage(tpl_node *tn, const char *format, const void *data, size_t length, int *counts);

/* Reads an "A(i)A(i)" image of pairs (first[k], second[k]) into the two
   tables of max entries.  Returns the number of pairs, or -1 (after a
   trace naming tag) when it is not such an image, the arrays differ in
   length or hold more than max, or an element is missing. */
int CodecReadPairs(const void *data, size_t length, int32_t *first, int32_t *second, int max, const char *tag);

/* The "A(i)A(i)" image of n pairs (first[k], second[k]): a malloc'd image
   (the caller frees it) and its size in *size, or NULL when tpl fails. */
void *CodecWritePairs(const int32_t *first, const int32_t *second, int n, size_t *size);

/* ---- the hot images read and written directly (CodecWire.cpp) ----
   The packet envelope "isB" and the tracker's "iiiA(f)A(i)" and "iiiiB":
   the same bytes as tpl writes, and taken exactly when tpl (through
   CodecLoadImage) takes them.  Readers look at the image in place: every
   pointer they give points into it. */

/* An envelope as read: the addressing word, the type's characters (typeLength
   of them, no NUL; type NULL for a NULL string) and the blob. */
typedef struct CodecEnvelope {
    int32_t word;
    const char *type;
    uint32_t typeLength;
    const unsigned char *data;
    uint32_t length;
    int swap;            /* 1: the image's numbers are in the other byte order */
} CodecEnvelope;
int CodecReadEnvelope(const void *bytes, size_t size, CodecEnvelope *env);

/* The size of the envelope of (type, length bytes of data). */
size_t CodecEnvelopeSize(const char *type, uint32_t length);

/* Writes the envelope into out (size bytes); its size, or 0 when it does not
   fit.  A NULL type is written as "", NULL data as no bytes. */
size_t CodecWriteEnvelope(void *out, size_t size, int32_t word, const char *type, const void *data,
                          uint32_t length);

/* An attribute update "iiiA(f)A(i)": id, onDemand, mask, reals, integers. */
typedef struct CodecUpdate {
    int32_t id, onDemand, mask;
    uint32_t reals, ints;
    const unsigned char *realBytes, *intBytes;
    int swap;
} CodecUpdate;
int CodecReadUpdate(const void *data, size_t length, CodecUpdate *u);
double CodecUpdateReal(const CodecUpdate *u, uint32_t k);   /* k < u->reals */
int32_t CodecUpdateInt(const CodecUpdate *u, uint32_t k);   /* k < u->ints */
size_t CodecWriteUpdate(void *out, size_t size, int32_t id, int32_t onDemand, int32_t mask, const double *reals,
                        uint32_t realCount, const int32_t *ints, uint32_t intCount);

/* A skill update "iiiiB": id, onDemand, first, last and the raw words. */
typedef struct CodecSkills {
    int32_t id, onDemand, first, last;
    const unsigned char *words;
    uint32_t length;
} CodecSkills;
int CodecReadSkills(const void *data, size_t length, CodecSkills *s);
size_t CodecWriteSkills(void *out, size_t size, int32_t id, int32_t onDemand, int32_t first, int32_t last,
                        const void *words, uint32_t length);


/* ---- bit packing (CodecBits.cpp) ----
   Values of 1..32 bits, least significant bit first, into a byte buffer.
   A writer that runs out of room, and a reader asked for bits past its
   end, fail from then on (ok 0) and never touch a byte outside the buffer:
   the bytes of a peer are hostile. */
typedef struct BitWriter {
    unsigned char *data; /* owner: the caller; size bytes */
    size_t size;
    size_t bits;         /* bits written */
    int ok;              /* 0 once a value did not fit */
} BitWriter;
typedef struct BitReader {
    const unsigned char *data; /* owner: the caller; size bytes */
    size_t size;
    size_t bits;               /* bits read */
    int ok;                    /* 0 once a read went past the end */
} BitReader;
void BitWriterBegin(BitWriter *w, void *data, size_t size);
/* The low `bits` bits of value (1..32); in the header, so that the packers'
   many short puts are inlined.  Into the zeroed buffer, shifted to the
   first free bit: the 1..5 bytes it touches are inside the buffer. */
static inline void BitPut(BitWriter *w, uint32_t value, int bits)
{
    if (!w->ok || bits <= 0) return;
    if (bits > 32 || w->bits + (size_t)bits > w->size * 8) {
        w->ok = 0;
        return;
    }
    int shift = (int)(w->bits & 7);
    uint64_t v = (uint64_t)(value & ((1ull << bits) - 1)) << shift;
    unsigned char *p = w->data + (w->bits >> 3);
    int bytes = (shift + bits + 7) >> 3;
    for (int k = 0; k < bytes; k++) p[k] |= (unsigned char)(v >> (8 * k));
    w->bits += (size_t)bits;
}
/* Bytes used so far (the last one partly). */
size_t BitWriterBytes(const BitWriter *w);
void BitReaderBegin(BitReader *r, const void *data, size_t size);
/* The next bits as a number; 0 (and ok 0) past the end. */
uint32_t BitGet(BitReader *r, int bits);
/* A signed difference in a prefix class: 0 in one bit, small ones in a
   few, any 32-bit value in at most 36. */
void BitPutDelta(BitWriter *w, int32_t d);
int32_t BitGetDelta(BitReader *r);
/* The same in a chosen code: BIT_CODE_WIDE is BitPutDelta's, BIT_CODE_FINE
   spends fewer bits on differences of 1 and 2 and one more on large ones. */
enum { BIT_CODE_WIDE = 0, BIT_CODE_FINE = 1, BIT_CODES = 2 };
void BitPutDeltaIn(BitWriter *w, int32_t d, int code);
int32_t BitGetDeltaIn(BitReader *r, int code);
/* The bits BitPutDeltaIn spends on d. */
int BitDeltaCost(int32_t d, int code);

#endif
