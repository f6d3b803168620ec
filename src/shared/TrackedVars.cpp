/* TrackedVars.cpp -- script variables shared by name: tracking, sending on
 * demand and the VAR handler.
 *
 *   VAR   data "name:value"   value = raw/1024 as "%.3f", no terminator
 *         the receiver splits at the first colon and writes
 *         value * 1024 truncated toward zero; a pure server forwards
 *         "name:value" as received to every client, keeping the receiver id.
 */
#include "shared/shared.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

VarRecord VorlanVars[SHARED_TABLE_SIZE];

static char cSendVarText[SENDVAR_TEXT_SIZE];   /* Vorlan_SendVar's message */
static char cTrackVarText[TRACKVAR_TEXT_SIZE]; /* TrackVars' message */
static char cVarRelayText[VAR_RELAY_SIZE];     /* a pure server's forwarded VAR */

/* Formats "%s:%.3f" into text (cut to size); returns the length in text. */
static int FormatVar(char *text, int size, const char *name, var raw)
{
    return CodecPrint(text, size, "%s:%.3f", name, _FLOAT(raw));
}

/* The variable event gets the variable's address as its first word. */
static void RaiseVariableEvent(void *address, STRING *text, var sender, var receiver)
{
    RaiseEventWords(EVENT_VARIABLE, (intptr_t)address, (intptr_t)text, (intptr_t)sender,
                    (intptr_t)receiver);
}

/* Registers name in the lowest free record. Returns 1 (var); 0 when the
   name is unusable or the table is full (engine error). */
extern "C" VORLAN_API var Vorlan_TrackVar(STRING *name)
{
    char n[SHARED_NAME_SIZE];
    if (!ShareName(name, n)) {
        bugmessage(BUG_INIT, "\nTrackVar: refused, empty name or name with a colon");
        return 0;
    }
    for (int i = SHARED_FIRST; i <= SHARED_LAST; i++) {
        if (VorlanVars[i].name[0]) continue;
        CopyCut(VorlanVars[i].name, SHARED_NAME_SIZE, n);
        return _VAR(1);
    }
    error("Vorlan: Too much global vars");
    return 0;
}

/* Sends the variable's current value now. Returns 0 sent; 1 when the script
   has no variable of that name (engine error) or the receiver is not an id. */
extern "C" VORLAN_API var Vorlan_SendVar(var receiver, STRING *name)
{
    char n[SHARED_NAME_SIZE];
    int length = 0;
    var *p = ShareName(name, n) ? (var *)SharedObject(n, ENGINE_OBJ_VAR, &length) : NULL;
    if (!p) {
        if (n[0] && engine_getobjinfo(n, &length) != ENGINE_OBJ_NONE)
            bugprintf(BUG_INIT, "\nSendVar: refused, %s is not a var", n);
        error("sendvar: unknown var");
        return _VAR(1);
    }
    int r = _INT(receiver);
    if (!ReceiverValid(r)) {
        bugprintf(BUG_INIT, "\nSendVar: refused, receiver %d is not a client id", r);
        return _VAR(1);
    }
    int len = FormatVar(cSendVarText, sizeof cSendVarText, n, *p);
    bugmessage(BUG_TRACE, "\nSendVar:");
    bugmessage(BUG_TRACE, cSendVarText);
    enet_Send(VorlanId, r, "VAR", cSendVarText, len);
    return 0;
}

/* Server tracker: sends every tracked variable whose raw word differs from
   the one last sent or received, to every client; a client that is behind
   gets the newest value once it has caught up. */
void TrackVars(void)
{
    double now = reliable ? 0 : timestamp();
    for (int i = SHARED_FIRST; i <= SHARED_LAST && VorlanVars[i].name[0]; i++) {
        VarRecord *rec = &VorlanVars[i];
        int length = 0;
        var *p = (var *)SharedObject(rec->name, ENGINE_OBJ_VAR, &length);
        if (!p) {
            bugprintf(BUG_TRACE, "\nTrackVars: no var %s", rec->name);
            continue;
        }
        if (*p != rec->lastValue) {
            rec->lastValue = *p;
            rec->pending = StateAllPeers();
            RefreshAfterChange(&rec->refresh, now);
        } else if (RefreshDue(&rec->refresh, now)) {
            rec->pending |= StateAllPeers();
        }
        if (!rec->pending) continue;
        int len = FormatVar(cTrackVarText, sizeof cTrackVarText, rec->name, *p);
        rec->pending = len > 0 ? enet_SendState(VorlanId, "VAR", cTrackVarText, len, rec->pending) : 0;
    }
}

/* VAR at either host: writes the named variable, forwards from a pure
   server (whether or not it has the variable), raises the variable event on
   a node with a client connection and marks the value as sent for the tracker. */
void HandleVAR(VorlanMessage *m)
{
    char name[SHARED_NAME_SIZE];
    const char *value;
    if (!CodecNamed(m->data, name, sizeof name, &value) || !value[0]) {
        bugmessage(BUG_TRACE, "\nVAR: dropped, no name:value");
        return;
    }
    int length = 0;
    var *p = (var *)SharedObject(name, ENGINE_OBJ_VAR, &length);
    var raw = _VAR(CodecReal(value));
    if (p) *p = raw;
    else bugprintf(BUG_INIT, "\nVAR: refused, no var %s", name);

    /* The relay touches no variable here: a server without this one still
       passes it on between clients that have it. */
    if (isServerOnly && m->sender != 0) {
        int n = CodecPrint(cVarRelayText, sizeof cVarRelayText, "%s:%s", name, value);
        enet_ServerSendAll(VorlanId, m->receiver, "VAR", cVarRelayText, n);
    }

    if (!p) return;
    if (isClient) {
        if (EventRegistered(EVENT_VARIABLE)) {
            RaiseVariableEvent(p, m->sData, m->vSender, m->vReceiver);
            SetData(m->sData, "");
        } else {
            SetData(m->sData, name);
        }
    }

    /* Whole names only: receiving hp must not mark hp2 as sent. */
    for (int i = SHARED_FIRST; i <= SHARED_LAST && VorlanVars[i].name[0]; i++)
        if (strcmp(VorlanVars[i].name, name) == 0) VorlanVars[i].lastValue = raw;
}
