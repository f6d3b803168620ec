/* Codec.cpp -- numbers and colon fields of message texts, in the C locale. */
#include "codec/codec.h"
#include "core/core.h"
#include "platform/Platform.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int CodecPrint(char *out, int size, const char *format, ...)
{
    if (!out || size <= 0) return 0;
    va_list ap;
    va_start(ap, format);
    int n = PlatformFormatC(out, size, format, ap);
    va_end(ap);
    return n;
}

double CodecReal(const char *text)
{
    return text ? PlatformRealC(text, NULL) : 0.0;
}

/* LeadingInteger's bounds of either sign share LLONG_MAX / 10. */
typedef char BoundsShareATenth[LLONG_MAX % 10 < 9 ? 1 : -1];

/* The leading integer of text as strtoll reads it in the C locale: blanks,
   a sign, digits.  1 with *value, or 0 when it lies beyond long long (the
   digits are still read to their end).  No locale, no errno: a message's
   numbers are read at every message. */
static int LeadingInteger(const char *text, long long *value)
{
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    int negative = *p == '-';
    if (*p == '+' || *p == '-') p++;
    /* the magnitude's bound: LLONG_MAX, or one more for a negative number.
       magnitude * 10 + digit stays within it while magnitude is below
       bound / 10, or equal to it with a digit up to bound % 10; both bounds
       have the same tenth (LLONG_MAX ends in 7), so no division is made per
       number. */
    const unsigned long long tenth = (unsigned long long)LLONG_MAX / 10;
    unsigned lastDigit = (unsigned)(LLONG_MAX % 10) + (negative ? 1u : 0u);
    unsigned long long magnitude = 0;
    int inRange = 1;
    for (; *p >= '0' && *p <= '9'; p++) {
        unsigned digit = (unsigned)(*p - '0');
        if (magnitude > tenth || (magnitude == tenth && digit > lastDigit)) inRange = 0;
        else magnitude = magnitude * 10 + digit;
    }
    if (!inRange) {
        *value = 0;
        return 0;
    }
    *value = negative ? (magnitude ? -(long long)(magnitude - 1) - 1 : 0) : (long long)magnitude;
    return 1;
}

int CodecInt(const char *text, long long min, long long max, long long *value, const char *what)
{
    *value = 0;
    long long v = 0;
    int inRange = text ? LeadingInteger(text, &v) : 1;
    if (!inRange || v < min || v > max) {
        bugprintf(BUG_TRACE, "\nVorlan: %s out of range (%.24s), message dropped", what,
                  text ? text : "");
        return 0;
    }
    *value = v;
    return 1;
}

int CodecHasNumber(const char *text)
{
    if (!text) return 0;
    if (*text == '+' || *text == '-') text++;
    return *text >= '0' && *text <= '9';
}

/* ================================================================
   Colon fields
   ================================================================ */
void CodecFieldsBegin(CodecFields *f, const char *text)
{
    f->p = text ? text : "";
    f->separated = 0;
}

/* Finds the next field: *start and its length; moves past its one
   separator.  0 when no field is left (f->p then at the end). */
static int NextField(CodecFields *f, const char **start, size_t *length)
{
    f->separated = 0;
    while (*f->p == ':') f->p++;
    if (*f->p == '\0') return 0;
    *start = f->p;
    /* fields are short: a plain walk, not strcspn's set-up */
    size_t n = 0;
    while (f->p[n] != '\0' && f->p[n] != ':') n++;
    f->p += n;
    if (*f->p == ':') { f->p++; f->separated = 1; }
    *length = n;
    return 1;
}

int CodecField(CodecFields *f, char *out, int size)
{
    const char *start = NULL;
    size_t n = 0;
    int found = NextField(f, &start, &n);
    if (size <= 0) return found;
    if (!found) { out[0] = '\0'; return 0; }
    if (n > (size_t)size - 1) n = (size_t)size - 1;
    memcpy(out, start, n);
    out[n] = '\0';
    return 1;
}

/* The integer and real readers stop at the field's ':' by themselves, so
   a field is read in place. */
int CodecFieldInt(CodecFields *f, long long min, long long max, long long *value, const char *what)
{
    const char *start = NULL;
    size_t n = 0;
    return CodecInt(NextField(f, &start, &n) ? start : NULL, min, max, value, what);
}

double CodecFieldReal(CodecFields *f)
{
    const char *start = NULL;
    size_t n = 0;
    return NextField(f, &start, &n) ? CodecReal(start) : 0.0;
}

const char *CodecFieldRest(const CodecFields *f)
{
    return f->p;
}

int CodecNamed(const char *text, char *name, int size, const char **rest)
{
    *rest = NULL;
    if (size > 0) name[0] = '\0';
    if (!text || text[0] == ':') return 0;
    CodecFields f;
    CodecFieldsBegin(&f, text);
    CodecField(&f, name, size);
    if (!f.separated) { if (size > 0) name[0] = '\0'; return 0; }
    *rest = CodecFieldRest(&f);
    return 1;
}

int CodecTagInt(const char *text, long long min, long long max, long long *value, const char *what)
{
    CodecFields f;
    CodecFieldsBegin(&f, text);
    CodecField(&f, NULL, 0); /* the tag */
    return CodecFieldInt(&f, min, max, value, what);
}
