/* UrlEncode.cpp -- form encoding of POST bodies
 * (application/x-www-form-urlencoded).
 *
 *   A-Z a-z 0-9 - _ . ~   the byte itself
 *   space                 +
 *   every other byte      %hh, lower-case hex (0x80..0xFF included)
 */
#include "httprequest/httprequest.h"

#include <stdlib.h>

static const char cHexDigits[] = "0123456789abcdef";

char to_hex(char c)
{
    return cHexDigits[(unsigned char)c & 0x0f];
}

/* 1 when byte b passes unchanged: ASCII letters and digits only, whatever
   the locale, and the four unreserved marks. */
static int UrlUnreserved(unsigned char b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
           b == '-' || b == '_' || b == '.' || b == '~';
}

size_t UrlEncodedLength(const char *text)
{
    size_t length = 0;
    for (const unsigned char *p = (const unsigned char *)text; p && *p; p++)
        length += (UrlUnreserved(*p) || *p == ' ') ? 1 : 3;
    return length;
}

char *url_encode(const char *text)
{
    if (!text) text = "";
    size_t n = 0;
    while (text[n]) n++;
    char *out = (char *)malloc(3 * n + 1);   /* worst case: every byte grows to three */
    if (!out) return NULL;
    char *o = out;
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (UrlUnreserved(*p)) {
            *o++ = (char)*p;
        } else if (*p == ' ') {
            *o++ = '+';
        } else {
            *o++ = '%';
            *o++ = to_hex((char)(*p >> 4));
            *o++ = to_hex((char)*p);
        }
    }
    *o = '\0';
    return out;
}
