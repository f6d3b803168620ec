/* TrackedStrings.cpp -- script strings shared by name: tracking, sending on
 * demand and the STR handler.
 *
 *   STR   data "name:text"   no terminator; text is the string's first
 *         1023 characters and may hold colons: the receiver splits at the
 *         first colon only.  A pure server forwards "name:text" through
 *         enet_Send: to the addressed client, or to all for receiver 0.
 */
#include "shared/shared.h"

#include <stdio.h>
#include <string.h>

StringRecord VorlanStrings[SHARED_TABLE_SIZE];

static char cSendStrText[STR_TEXT_SIZE];   /* Vorlan_SendString's message */
static char cTrackStrText[STR_TEXT_SIZE];  /* TrackStrings' message */
static char cStrRelayText[STR_RELAY_SIZE]; /* a pure server's forwarded STR */
static char cStrReceived[SHARED_TEXT_SIZE]; /* a received text, cut to 1023 */

/* Formats "name:text" with text cut to 1023 characters; returns the length. */
static int FormatStr(char *out, int size, const char *name, const char *text)
{
    return CodecPrint(out, size, "%s:%.*s", name, SHARED_TEXT_SIZE - 1, text ? text : "");
}


/* Registers name in the lowest free record. Returns 1 (var); 0 when the
   name is unusable or the table is full (engine error). */
extern "C" VORLAN_API var Vorlan_TrackString(STRING *name)
{
    char n[SHARED_NAME_SIZE];
    if (!ShareName(name, n)) {
        bugmessage(BUG_INIT, "\nTrackString: refused, empty name or name with a colon");
        return 0;
    }
    for (int i = SHARED_FIRST; i <= SHARED_LAST; i++) {
        if (VorlanStrings[i].name[0]) continue;
        CopyCut(VorlanStrings[i].name, SHARED_NAME_SIZE, n);
        bugmessage(BUG_TRACE, "\nTrackString:");
        return _VAR(1);
    }
    error("Vorlan: Too much global strings");
    return 0;
}

/* Sends the string's current text now. Always returns 0; an unknown name,
   an object of another kind or a bad receiver sends nothing (diagnostic). */
extern "C" VORLAN_API var Vorlan_SendString(var receiver, STRING *name)
{
    char n[SHARED_NAME_SIZE];
    int length = 0;
    STRING *s = ShareName(name, n) ? (STRING *)SharedObject(n, ENGINE_OBJ_STRING, &length) : NULL;
    if (!s) {
        bugprintf(BUG_INIT, "\nSendString: refused, no string %s", n);
        return 0;
    }
    int r = _INT(receiver);
    if (!ReceiverValid(r)) {
        bugprintf(BUG_INIT, "\nSendString: refused, receiver %d is not a client id", r);
        return 0;
    }
    int len = FormatStr(cSendStrText, sizeof cSendStrText, n, TextOf(s));
    bugmessage(BUG_TRACE, "\nSendString:");
    bugmessage(BUG_TRACE, cSendStrText);
    enet_Send(VorlanId, r, "STR", cSendStrText, len);
    return 0;
}

/* Server tracker: sends every tracked string whose text (its first 1023
   characters) differs from the one last sent or received, to every client. */
void TrackStrings(void)
{
    double now = reliable ? 0 : timestamp();
    for (int i = SHARED_FIRST; i <= SHARED_LAST && VorlanStrings[i].name[0]; i++) {
        StringRecord *rec = &VorlanStrings[i];
        int length = 0;
        STRING *s = (STRING *)SharedObject(rec->name, ENGINE_OBJ_STRING, &length);
        if (!s) {
            bugprintf(BUG_TRACE, "\nTrackStrings: no string %s", rec->name);
            continue;
        }
        const char *text = TextOf(s);
        if (strncmp(text, rec->lastText, SHARED_TEXT_SIZE - 1) != 0) {
            CopyCut(rec->lastText, SHARED_TEXT_SIZE, text);
            rec->pending = StateAllPeers();
            RefreshAfterChange(&rec->refresh, now);
        } else if (RefreshDue(&rec->refresh, now)) {
            rec->pending |= StateAllPeers();
        }
        if (!rec->pending) continue;
        int len = FormatStr(cTrackStrText, sizeof cTrackStrText, rec->name, text);
        rec->pending = len > 0 ? enet_SendState(VorlanId, "STR", cTrackStrText, len, rec->pending) : 0;
    }
}

/* STR at either host: writes the named string, forwards from a pure server
   (whether or not it has the string) and marks the text as sent for the tracker. */
void HandleSTR(VorlanMessage *m)
{
    char name[SHARED_NAME_SIZE];
    const char *text;
    if (!CodecNamed(m->data, name, sizeof name, &text)) {
        bugmessage(BUG_TRACE, "\nSTR: dropped, no name:text");
        return;
    }
    int length = 0;
    STRING *s = (STRING *)SharedObject(name, ENGINE_OBJ_STRING, &length);
    CopyCut(cStrReceived, sizeof cStrReceived, text);
    if (s) str_cpy(s, cStrReceived);
    else bugprintf(BUG_INIT, "\nSTR: refused, no string %s", name);

    /* The relay touches no string here: a server without this one still
       passes it on between clients that have it. */
    if (isServerOnly && m->sender != 0) {
        int n = FormatStr(cStrRelayText, sizeof cStrRelayText, name, cStrReceived);
        enet_Send(VorlanId, m->receiver, "STR", cStrRelayText, n);
    }
    if (!s) return;

    /* Whole names only, as for variables. */
    for (int i = SHARED_FIRST; i <= SHARED_LAST && VorlanStrings[i].name[0]; i++)
        if (strcmp(VorlanStrings[i].name, name) == 0)
            CopyCut(VorlanStrings[i].lastText, SHARED_TEXT_SIZE, cStrReceived);
}
