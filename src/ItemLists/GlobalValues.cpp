/* GlobalValues.cpp -- the server's named global values and their messages.
 *
 *   GET  "GLV:%s"      client -> server: comma-separated global names
 *   GLO  tpl "A(s)A(s)" server -> client: names (as the list wrote them) and
 *                      values, element k of both arrays belonging together;
 *                      names the server lacks are left out, so both arrays
 *                      may be empty
 */
#include "ItemLists/ItemLists.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tpl.h>

GlobalRecord ServerGlobals[GLOBAL_TABLE_SIZE];

static STRING *GlobalRing[GLOBAL_RING_SIZE]; /* created at the first Vorlan_GetGlobal, kept */
static int nGlobalRing = -1;                 /* ring cursor: the string handed out last */

static const char GLO_FORMAT[] = "A(s)A(s)";

/* ================================================================
   The table
   ================================================================ */
int FindGlobal(const char *name)
{
    for (int i = 1; i < GLOBAL_TABLE_SIZE; i++) {
        if (!ServerGlobals[i].name[0]) return 0;   /* records are filled without gaps */
        if (SameName(ServerGlobals[i].name, name)) return i;
    }
    return 0;
}

int GetFreeGlobal(const char *name)
{
    for (int i = 1; i < GLOBAL_TABLE_SIZE; i++)
        if (!ServerGlobals[i].name[0] || SameName(ServerGlobals[i].name, name)) return i;
    return 0;
}

int SetGlobalText(const char *name, const char *value)
{
    /* an empty name would read as a free record; a longer one could not be found again */
    if (!name || !name[0] || strlen(name) >= GLOBAL_NAME_SIZE) return 0;
    int i = GetFreeGlobal(name);
    if (!i) return 0;
    CopyCut(ServerGlobals[i].name, GLOBAL_NAME_SIZE, name);
    CopyCut(ServerGlobals[i].value, GLOBAL_VALUE_SIZE, value ? value : "");
    return 1;
}

/* Builds the GLO image of the listed names the table holds.  Returns a
   malloc'd image (caller frees) and its size, NULL when tpl fails. */
static void *BuildGlobalsImage(const char *names, size_t *size)
{
    static char cNames[NAMES_WORK_SIZE];  /* the list, split in place */
    CutNames(cNames, sizeof cNames, names);
    char *name = NULL, *value = NULL;
    tpl_node *tn = tpl_map((char *)GLO_FORMAT, &name, &value);
    if (!tn) return NULL;
    char *cursor = cNames;
    for (char *item; (item = NextName(&cursor)) != NULL;) {
        int i = FindGlobal(item);
        if (!i) continue;
        name = item;
        value = ServerGlobals[i].value;
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
    }
    void *image = NULL;
    if (tpl_dump(tn, TPL_MEM, &image, size) != 0) image = NULL;
    tpl_free(tn);
    return image;
}

/* Sends the listed globals as GLO (sender 0); 0 sent, 1 not built or too large. */
static int SendGlobalsTo(int receiver, ENetPeer *toPeer, const char *names)
{
    size_t size = 0;
    void *image = BuildGlobalsImage(names, &size);
    if (!image) {
        bugmessage(BUG_NEWS, "\nSendGlobals: the message could not be built");
        return 1;
    }
    int sent = toPeer ? enet_ServerSendPeer(toPeer, receiver, "GLO", image, (int)size)
                      : enet_Send(0, receiver, "GLO", image, (int)size);
    free(image);
    return sent == SEND_TOO_LARGE ? 1 : 0;
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetGlobal(STRING *name, STRING *value)
{
    size_t n = strlen(TextOf(name));
    if (n == 0 || n >= GLOBAL_NAME_SIZE) {
        bugprintf(BUG_NEWS, "\nSetGlobal: a name has 1 to %d characters", GLOBAL_NAME_SIZE - 1);
        return 0;
    }
    return _VAR(SetGlobalText(TextOf(name), TextOf(value)));
}

extern "C" VORLAN_API STRING *Vorlan_GetGlobal(STRING *name)
{
    if (nGlobalRing < 0)
        for (int i = 0; i < GLOBAL_RING_SIZE; i++) GlobalRing[i] = str_create("");
    nGlobalRing = (nGlobalRing + 1) % GLOBAL_RING_SIZE;
    STRING *result = GlobalRing[nGlobalRing];

    static char cLine[ITEM_TRACE_SIZE];
    snprintf(cLine, sizeof cLine, "\nGetGlobal:%s:", TextOf(name));
    diag(cLine);
    int i = FindGlobal(TextOf(name));
    if (i) {
        if (result) str_cpy(result, ServerGlobals[i].value);
        diag(ServerGlobals[i].value);
    } else if (result) {
        str_cpy(result, "");
    }
    return result;
}

extern "C" VORLAN_API var Vorlan_SendGlobals(var receiver, STRING *names)
{
    if (!isServer) return _VAR(1);
    return _VAR(SendGlobalsTo(_INT(receiver), NULL, TextOf(names)));
}

extern "C" VORLAN_API var Vorlan_SynchronizeGlobals(STRING *names)
{
    if (isServer) return _VAR(1);
    static char cRequest[REQUEST_TEXT_SIZE];
    CodecPrint(cRequest, sizeof cRequest, "GLV:%s", TextOf(names));
    bugmessage(BUG_TRACE, cRequest);
    enet_ClientSend(VorlanId, "GET", cRequest, (int)strlen(cRequest));
    return _VAR(1);
}

/* ================================================================
   Handlers
   ================================================================ */

/* GET "GLV:names" at the server: answers the asking peer only. */
void HandleGetGLV(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    CodecField(&fr, NULL, 0);   /* the tag */
    const char *names = CodecFieldRest(&fr);
    bugmessage(BUG_TRACE, "\nGet:plv:");
    bugmessage(BUG_TRACE, names);
    SendGlobalsTo(m->sender, m->peer, names);
}

/* GLO: stores every pair in this node's table. */
void HandleGLO(VorlanMessage *m)
{
    /* only the server sends globals: the table takes GLO at a client host only */
    char *name = NULL, *value = NULL;
    int counts[2] = {0, 0};
    tpl_node *tn = CodecLoadImage(tpl_map((char *)GLO_FORMAT, &name, &value), GLO_FORMAT, m->data,
                                  (size_t)m->length, counts);
    if (!tn) {
        bugmessage(BUG_TRACE, "\nGLO: not a globals image, dropped");
        return;
    }
    int names = counts[0], values = counts[1];
    if (names != values) {
        bugmessage(BUG_TRACE, "\nGLO: array counts do not match the image, dropped");
        tpl_free(tn);
        return;
    }
    for (int k = 0; k < names; k++) {
        if (tpl_unpack(tn, 1) <= 0 || tpl_unpack(tn, 2) <= 0) break;
        if (name) SetGlobalText(name, value);   /* a full table drops the pair */
        free(name);
        free(value);
        name = value = NULL;
    }
    free(name);
    free(value);
    tpl_free(tn);
}
