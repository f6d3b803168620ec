/* CodecWire.cpp -- the images of every packet and of the tracker, read and
 * written directly, byte for byte as tpl lays them out, without tpl's
 * per-message mapping, allocations and copies.
 *
 * A tpl image is
 *   "tpl"  flags byte  u32 image size  format text and its NUL  data
 * flags: bit 0 the numbers are big-endian, bit 1 a string's length counts
 * its NUL (0 then stands for a NULL string); no other bit is taken, and an
 * image with strings must have bit 1.  The
 * data follows the format: i a 32-bit number, f a double, s a u32 length
 * and the characters (no NUL), B a u32 length and the bytes, A(...) a u32
 * count and its elements.  An image is taken only when its stored size is
 * its length and its data ends exactly there, as tpl_load takes it; an array
 * count of 2^31 or more is refused as CodecLoadImage refuses it.
 * tpl itself stays the reference: fuzz/wire_fuzz.cpp and tests/codec compare
 * the two on every image.
 */
#include "codec/codec.h"

#include <stdint.h>
#include <string.h>

enum {
    TPL_FLAG_BIG_ENDIAN  = 1,
    TPL_FLAG_NULLSTRINGS = 2,
    TPL_FLAGS_KNOWN      = 3
};

static const char ENVELOPE_FORMAT_TEXT[] = "isB";
static const char UPDATE_FORMAT_TEXT[] = "iiiA(f)A(i)";
static const char SKILLS_FORMAT_TEXT[] = "iiiiB";

/* 1 on a big-endian machine: the flag its own images carry. */
static int HostBigEndian(void)
{
    const uint16_t probe = 1;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 0;
}

/* ---- reading ---- */

/* A walk over the data of one image. */
typedef struct WireReader {
    const unsigned char *p;
    const unsigned char *end;
    int swap;        /* the image's byte order is not the machine's */
    int nullStrings; /* string lengths count the NUL */
} WireReader;

static uint32_t Swap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

static int ReadU32(WireReader *r, uint32_t *v)
{
    if (r->end - r->p < 4) return 0;
    memcpy(v, r->p, 4);
    if (r->swap) *v = Swap32(*v);
    r->p += 4;
    return 1;
}

/* n bytes in place; 0 when fewer are left. */
static int ReadBytes(WireReader *r, uint32_t n, const unsigned char **at)
{
    if ((uint64_t)(r->end - r->p) < n) return 0;
    *at = r->p;
    r->p += n;
    return 1;
}

/* The header of an image of format over data[0..length): 1 and the reader
   at its data when tpl would load it as that format. */
static int BeginImage(WireReader *r, const void *data, size_t length, const char *format, size_t formatSize)
{
    const unsigned char *b = (const unsigned char *)data;
    if (!b || length < CODEC_TPL_HEADER + formatSize || length > (size_t)INT32_MAX) return 0;
    if (memcmp(b, "tpl", 3) != 0) return 0;
    unsigned flags = b[3];
    if (flags & ~(unsigned)TPL_FLAGS_KNOWN) return 0;
    r->swap = (int)(flags & TPL_FLAG_BIG_ENDIAN) != HostBigEndian();
    r->nullStrings = (flags & TPL_FLAG_NULLSTRINGS) != 0;
    uint32_t stored;
    memcpy(&stored, b + 4, 4);
    if (r->swap) stored = Swap32(stored);
    if (stored != length) return 0;
    if (memcmp(b + CODEC_TPL_HEADER, format, formatSize) != 0) return 0;
    r->p = b + CODEC_TPL_HEADER + formatSize;
    r->end = b + length;
    return 1;
}

/* A string: its characters in place and their count; NULL for a NULL string. */
static int ReadString(WireReader *r, const char **text, uint32_t *count)
{
    uint32_t n;
    if (!ReadU32(r, &n)) return 0;
    /* Every tpl this plug-in meets writes lengths with the NUL; an image of
       the older kind is refused: libtpl itself reads its strings past the
       image (the differential fuzz target found it). */
    if (!r->nullStrings) return 0;
    if (n == 0) {
        *text = NULL;
        *count = 0;
        return 1;
    }
    n--;
    const unsigned char *at;
    if (!ReadBytes(r, n, &at)) return 0;
    *text = (const char *)at;
    *count = n;
    return 1;
}

static int ReadBlob(WireReader *r, const unsigned char **bytes, uint32_t *count)
{
    return ReadU32(r, count) && ReadBytes(r, *count, bytes);
}

/* An array count and its elements of width bytes in place. */
static int ReadArray(WireReader *r, uint32_t width, const unsigned char **elements, uint32_t *count)
{
    if (!ReadU32(r, count) || *count > (uint32_t)INT32_MAX) return 0;
    uint64_t n = (uint64_t)*count * width;
    if ((uint64_t)(r->end - r->p) < n) return 0;
    *elements = r->p;
    r->p += n;
    return 1;
}

static int32_t ReadInt(WireReader *r, int *ok)
{
    uint32_t v = 0;
    if (!ReadU32(r, &v)) *ok = 0;
    return (int32_t)v;
}

enum {
    ENVELOPE_TYPE_AT = CODEC_ENVELOPE_WORD_OFFSET + 4,   /* the type's length field of an "isB" image */
    ENVELOPE_LEAST   = ENVELOPE_TYPE_AT + 4 + 4           /* with the blob's length field: the least image */
};

/* The envelope as every node of this machine's byte order writes it, read
   at its fixed offsets: 1 and *env when it is exactly such an image.  0
   for anything else (the other byte order, a NULL type, any field that
   does not fit), which the general reader then decides: where this one
   takes an image, that one takes it too, with the same fields. */
static int ReadNativeEnvelope(const void *bytes, size_t size, CodecEnvelope *env)
{
    const unsigned char *b = (const unsigned char *)bytes;
    const unsigned char flags = (unsigned char)((HostBigEndian() ? TPL_FLAG_BIG_ENDIAN : 0) | TPL_FLAG_NULLSTRINGS);
    if (!b || size < (size_t)ENVELOPE_LEAST || size > (size_t)INT32_MAX) return 0;
    if (b[0] != 't' || b[1] != 'p' || b[2] != 'l' || b[3] != flags) return 0;
    uint32_t stored, typeCount, blobCount;
    int32_t word;
    memcpy(&stored, b + 4, 4);
    if (stored != size || memcmp(b + CODEC_TPL_HEADER, ENVELOPE_FORMAT_TEXT, sizeof ENVELOPE_FORMAT_TEXT) != 0) return 0;
    memcpy(&word, b + CODEC_ENVELOPE_WORD_OFFSET, 4);
    memcpy(&typeCount, b + ENVELOPE_TYPE_AT, 4);
    if (typeCount == 0) return 0;
    uint64_t blobAt = (uint64_t)ENVELOPE_TYPE_AT + 4 + (typeCount - 1);
    if (blobAt + 4 > size) return 0;
    memcpy(&blobCount, b + blobAt, 4);
    if (blobAt + 4 + blobCount != size) return 0;
    env->word = word;
    env->type = (const char *)b + ENVELOPE_TYPE_AT + 4;
    env->typeLength = typeCount - 1;
    env->data = b + blobAt + 4;
    env->length = blobCount;
    env->swap = 0;
    return 1;
}

int CodecReadEnvelope(const void *bytes, size_t size, CodecEnvelope *env)
{
    if (ReadNativeEnvelope(bytes, size, env)) return 1;
    memset(env, 0, sizeof *env);
    WireReader r;
    if (!BeginImage(&r, bytes, size, ENVELOPE_FORMAT_TEXT, sizeof ENVELOPE_FORMAT_TEXT)) return 0;
    int ok = 1;
    env->word = ReadInt(&r, &ok);
    if (!ok || !ReadString(&r, &env->type, &env->typeLength) || !ReadBlob(&r, &env->data, &env->length))
        return 0;
    if (r.p != r.end) return 0;
    env->swap = r.swap;
    return 1;
}

int CodecReadUpdate(const void *data, size_t length, CodecUpdate *u)
{
    memset(u, 0, sizeof *u);
    WireReader r;
    if (!BeginImage(&r, data, length, UPDATE_FORMAT_TEXT, sizeof UPDATE_FORMAT_TEXT)) return 0;
    int ok = 1;
    u->id = ReadInt(&r, &ok);
    u->onDemand = ReadInt(&r, &ok);
    u->mask = ReadInt(&r, &ok);
    if (!ok || !ReadArray(&r, 8, &u->realBytes, &u->reals) || !ReadArray(&r, 4, &u->intBytes, &u->ints))
        return 0;
    if (r.p != r.end) return 0;
    u->swap = r.swap;
    return 1;
}

double CodecUpdateReal(const CodecUpdate *u, uint32_t k)
{
    uint64_t bits;
    memcpy(&bits, u->realBytes + (size_t)k * 8, 8);
    if (u->swap) bits = ((uint64_t)Swap32((uint32_t)bits) << 32) | Swap32((uint32_t)(bits >> 32));
    double v;
    memcpy(&v, &bits, 8);
    return v;
}

int32_t CodecUpdateInt(const CodecUpdate *u, uint32_t k)
{
    uint32_t v;
    memcpy(&v, u->intBytes + (size_t)k * 4, 4);
    return (int32_t)(u->swap ? Swap32(v) : v);
}

int CodecReadSkills(const void *data, size_t length, CodecSkills *s)
{
    memset(s, 0, sizeof *s);
    WireReader r;
    if (!BeginImage(&r, data, length, SKILLS_FORMAT_TEXT, sizeof SKILLS_FORMAT_TEXT)) return 0;
    int ok = 1;
    s->id = ReadInt(&r, &ok);
    s->onDemand = ReadInt(&r, &ok);
    s->first = ReadInt(&r, &ok);
    s->last = ReadInt(&r, &ok);
    if (!ok || !ReadBlob(&r, &s->words, &s->length)) return 0;
    return r.p == r.end;
}

/* ---- writing ---- */

typedef struct WireWriter {
    unsigned char *p;
    unsigned char *end;
    int fits;
} WireWriter;

static void Put(WireWriter *w, const void *bytes, size_t n)
{
    if (!w->fits || (size_t)(w->end - w->p) < n) {
        w->fits = 0;
        return;
    }
    if (n) memcpy(w->p, bytes, n);
    w->p += n;
}

static void PutU32(WireWriter *w, uint32_t v) { Put(w, &v, 4); }

/* Starts an image of format in out; the size is written by EndImage. */
static unsigned char *BeginWrite(WireWriter *w, void *out, size_t size, const char *format, size_t formatSize,
                                 int hasStrings)
{
    w->p = (unsigned char *)out;
    w->end = w->p + size;
    w->fits = out != NULL;
    unsigned char head[4] = {'t', 'p', 'l', 0};
    head[3] = (unsigned char)((HostBigEndian() ? TPL_FLAG_BIG_ENDIAN : 0) | (hasStrings ? TPL_FLAG_NULLSTRINGS : 0));
    Put(w, head, 4);
    PutU32(w, 0);
    Put(w, format, formatSize);
    return (unsigned char *)out;
}

static size_t EndImage(WireWriter *w, unsigned char *start)
{
    if (!w->fits || w->p - start > INT32_MAX) return 0;
    uint32_t total = (uint32_t)(w->p - start);
    memcpy(start + 4, &total, 4);
    return total;
}

size_t CodecEnvelopeSize(const char *type, uint32_t length)
{
    return CODEC_TPL_HEADER + sizeof ENVELOPE_FORMAT_TEXT + 4 + 4 + strlen(type ? type : "") + 4 + length;
}

size_t CodecWriteEnvelope(void *out, size_t size, int32_t word, const char *type, const void *data,
                          uint32_t length)
{
    WireWriter w;
    unsigned char *start = BeginWrite(&w, out, size, ENVELOPE_FORMAT_TEXT, sizeof ENVELOPE_FORMAT_TEXT, 1);
    const char *t = type ? type : "";
    size_t typeLength = strlen(t);
    if (typeLength >= UINT32_MAX) return 0;
    PutU32(&w, (uint32_t)word);
    PutU32(&w, (uint32_t)typeLength + 1);
    Put(&w, t, typeLength);
    if (!data) length = 0;
    PutU32(&w, length);
    Put(&w, data, length);
    return EndImage(&w, start);
}

size_t CodecWriteUpdate(void *out, size_t size, int32_t id, int32_t onDemand, int32_t mask, const double *reals,
                        uint32_t realCount, const int32_t *ints, uint32_t intCount)
{
    WireWriter w;
    unsigned char *start = BeginWrite(&w, out, size, UPDATE_FORMAT_TEXT, sizeof UPDATE_FORMAT_TEXT, 0);
    PutU32(&w, (uint32_t)id);
    PutU32(&w, (uint32_t)onDemand);
    PutU32(&w, (uint32_t)mask);
    PutU32(&w, realCount);
    Put(&w, reals, (size_t)realCount * 8);
    PutU32(&w, intCount);
    Put(&w, ints, (size_t)intCount * 4);
    return EndImage(&w, start);
}

size_t CodecWriteSkills(void *out, size_t size, int32_t id, int32_t onDemand, int32_t first, int32_t last,
                        const void *words, uint32_t length)
{
    WireWriter w;
    unsigned char *start = BeginWrite(&w, out, size, SKILLS_FORMAT_TEXT, sizeof SKILLS_FORMAT_TEXT, 0);
    PutU32(&w, (uint32_t)id);
    PutU32(&w, (uint32_t)onDemand);
    PutU32(&w, (uint32_t)first);
    PutU32(&w, (uint32_t)last);
    if (!words) length = 0;
    PutU32(&w, length);
    Put(&w, words, length);
    return EndImage(&w, start);
}
