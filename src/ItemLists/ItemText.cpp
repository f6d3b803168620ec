/* ItemText.cpp -- names and lists shared by the value tables. */
#include "ItemLists/ItemLists.h"

#include <string.h>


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
