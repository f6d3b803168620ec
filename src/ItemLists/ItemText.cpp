/* ItemText.cpp -- names, lists and received images shared by the value tables. */
#include "ItemLists/ItemLists.h"

#include <stdlib.h>
#include <string.h>
#include <tpl.h>


static int LowerAscii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int SameName(const char *a, const char *b)
{
    if (!a || !b) return 0;
    while (*a && LowerAscii((unsigned char)*a) == LowerAscii((unsigned char)*b)) { a++; b++; }
    return *a == '\0' && *b == '\0';
}

void CutNames(char *dst, int size, const char *names)
{
    int n = CopyCut(dst, size, names);
    if (names && names[n] && names[n] != ',') {
        char *comma = strrchr(dst, ',');
        if (comma) *comma = '\0';
        else dst[0] = '\0';
    }
}

char *NextName(char **cursor)
{
    char *p = *cursor;
    if (!p) return NULL;
    while (*p == ',') p++;
    if (!*p) { *cursor = p; return NULL; }
    char *item = p;
    while (*p && *p != ',') p++;
    if (*p) *p++ = '\0';
    *cursor = p;
    return item;
}

int ImageFormatIs(const void *data, int length, const char *format)
{
    if (!data || length <= 0) return 0;
    char *found = tpl_peek(TPL_MEM, (void *)data, (size_t)length);
    int same = found && strcmp(found, format) == 0;
    free(found);
    return same;
}

int ImageCanHold(int count, int bytes, int length)
{
    return count >= 0 && bytes > 0 && length >= 0 && (long long)count * bytes <= length;
}
