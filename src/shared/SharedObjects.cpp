/* SharedObjects.cpp -- names and script objects shared by VAR, STR and EUA.
 *
 * Every shared operation reaches a script object only through the engine's
 * kind and length of it, so that a variable is never written through a
 * string's address and no array range reaches past either end. */
#include "shared/shared.h"

#include <string.h>

int ShareName(const STRING *s, char name[SHARED_NAME_SIZE])
{
    name[0] = '\0';
    if (!s || !s->chars) return 0;
    CopyCut(name, SHARED_NAME_SIZE, s->chars);
    return name[0] != '\0' && strchr(name, ':') == NULL;
}

void *SharedObject(const char *name, int kind, int *length)
{
    int n = 0;
    *length = 0;
    if (!name || !name[0]) return NULL;
    if (engine_getobjinfo(name, &n) != kind || n < 1) return NULL;
    void *p = engine_getobj(name);
    if (!p) return NULL;
    *length = n;
    return p;
}

int ReceiverValid(int receiver)
{
    return receiver >= 0 && receiver < RECEIVER_LIMIT;
}
