/* PlayerValues.cpp -- per-player named values and their messages.
 *
 *   GET  "PLV:%u:%s"   client -> server: player number, comma-separated names
 *   PLV  tpl "A(i)A(s)A(s)"  any -> any: element k = player number, value
 *                      name (as the list wrote it), value text; every element
 *                      of one image has the same player number
 *   SET  "PLV..."      no node sends it; its layout is not settled (ignored)
 */
#include "ItemLists/ItemLists.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tpl.h>

PlayerValueRecord PlayerValues[PLAYER_ROWS][PLAYER_RECORDS];

static const char PLV_FORMAT[] = "A(i)A(s)A(s)";

/* ================================================================
   The table
   ================================================================ */
int PlayerInRange(int player) { return player >= 0 && player < PLAYER_ROWS; }

int GetFreePlayerValue(int player)
{
    if (!PlayerInRange(player)) return 0;
    for (int i = 1; i < PLAYER_RECORDS; i++)
        if (!PlayerValues[player][i].name[0]) return i;
    return 0;
}

int FindPlayerValue(int player, const char *name)
{
    if (!PlayerInRange(player) || !name) return 0;
    for (int i = 1; i < PLAYER_RECORDS; i++) {
        if (!PlayerValues[player][i].name[0]) return 0;   /* records are filled without gaps */
        if (SameName(PlayerValues[player][i].name, name)) return i;
    }
    return 0;
}

const char *PlayerValueText(int player, const char *name)
{
    int i = FindPlayerValue(player, name);
    return i ? PlayerValues[player][i].value : "";
}

int SetPlayerValueText(int player, const char *name, const char *value)
{
    /* an empty name would read as a free record; a longer one could not be found again */
    if (!name || !name[0] || strlen(name) >= PLAYER_NAME_SIZE) return 0;
    int i = FindPlayerValue(player, name);
    if (!i) i = GetFreePlayerValue(player);
    if (!i) return 0;
    CopyCut(PlayerValues[player][i].name, PLAYER_NAME_SIZE, name);
    CopyCut(PlayerValues[player][i].value, PLAYER_VALUE_SIZE, value ? value : "");
    return 1;
}

int IsPasswordName(const char *name) { return SameName(name, PLAYER_PASSWORD_KEY); }

void *BuildPlayerImage(int player, const char *names, int withPassword, size_t *size)
{
    static char cNames[NAMES_WORK_SIZE];  /* the list, split in place */
    CutNames(cNames, sizeof cNames, names);
    int number = player;
    char *name = NULL, *value = NULL;
    tpl_node *tn = tpl_map((char *)PLV_FORMAT, &number, &name, &value);
    if (!tn) return NULL;
    char *cursor = cNames;
    for (char *item; (item = NextName(&cursor)) != NULL;) {
        if (!withPassword && IsPasswordName(item)) continue;
        int i = FindPlayerValue(player, item);
        if (!i) continue;
        name = item;
        value = PlayerValues[player][i].value;
        bugprintf(BUG_TRACE, "\nSENDPLV:%s:%s", name, IsPasswordName(name) ? "" : value);
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
        tpl_pack(tn, 3);
    }
    void *image = NULL;
    if (tpl_dump(tn, TPL_MEM, &image, size) != 0) image = NULL;
    tpl_free(tn);
    return image;
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_GetPlayerId(STRING *name)
{
    const char *wanted = TextOf(name);
    for (int p = 1; p < PLAYER_ROWS; p++) {
        int i = FindPlayerValue(p, PLAYER_NAME_KEY);
        if (i && SameName(PlayerValues[p][i].value, wanted)) return _VAR(p);
    }
    return 0;
}

extern "C" VORLAN_API var Vorlan_GetPlayerValue(var player, STRING *name, STRING *out)
{
    int p = _INT(player);
    int i = FindPlayerValue(p, TextOf(name));
    if (i && out) str_cpy(out, PlayerValues[p][i].value);
    return _VAR(i);
}

extern "C" VORLAN_API var Vorlan_SetPlayerValue(var player, STRING *name, STRING *value)
{
    int p = _INT(player);
    size_t n = strlen(TextOf(name));
    if (!PlayerInRange(p) || n == 0 || n >= PLAYER_NAME_SIZE) {
        bugprintf(BUG_NEWS, "\nSetPlayerValue: players are 0 to %d, names have 1 to %d characters",
                  PLAYER_ROWS - 1, PLAYER_NAME_SIZE - 1);
        return 0;
    }
    return _VAR(SetPlayerValueText(p, TextOf(name), TextOf(value)));
}

int SendPlayerValuesText(int receiver, int player, const char *names)
{
    if (!isServer && player != VorlanId) return 1;   /* a client sends its own values only */
    if (!PlayerInRange(player)) return 1;
    /* A password goes from a client to its server only: a server that
       listed it would show every client a player's secret. */
    size_t size = 0;
    void *image = BuildPlayerImage(player, names, !isServer, &size);
    if (!image) {
        bugmessage(BUG_NEWS, "\nSendPlayerValues: the message could not be built");
        return 1;
    }
    int sent = enet_Send(VorlanId, receiver, "PLV", image, (int)size);
    free(image);
    return sent == SEND_TOO_LARGE ? 1 : 0;
}

extern "C" VORLAN_API var Vorlan_SendPlayerValues(var receiver, var player, STRING *names)
{
    return _VAR(SendPlayerValuesText(_INT(receiver), _INT(player), TextOf(names)));
}

extern "C" VORLAN_API var Vorlan_SynchronizePlayerValues(var player, STRING *names)
{
    if (isServer) return _VAR(1);
    static char cRequest[REQUEST_TEXT_SIZE];
    CodecPrint(cRequest, sizeof cRequest, "PLV:%u:%s", (unsigned)_INT(player), TextOf(names));
    bugmessage(BUG_TRACE, cRequest);
    enet_ClientSend(VorlanId, "GET", cRequest, (int)strlen(cRequest));
    return _VAR(1);
}

/* ================================================================
   Handlers
   ================================================================ */

/* GET "PLV:player:names" at the server: answers the asking peer only, never
   with a password. */
void HandleGetPLV(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    CodecField(&fr, NULL, 0);   /* the tag */
    long long number = 0;
    int inRange = CodecFieldInt(&fr, 0, PLAYER_ROWS - 1, &number, "GET PLV player");
    if (!fr.separated) {
        bugmessage(BUG_TRACE, "\nGet:plv: no player number and names, dropped");
        return;
    }
    if (!inRange) return;
    int player = (int)number;
    const char *names = CodecFieldRest(&fr);
    bugmessage(BUG_TRACE, "\nGet:plv:");
    bugmessage(BUG_TRACE, names);
    if (!PlayerInRange(player)) {
        bugmessage(BUG_TRACE, "\nGet:plv: no such player, dropped");
        return;
    }
    size_t size = 0;
    void *image = BuildPlayerImage(player, names, 0, &size);
    if (!image) return;
    enet_ServerSendPeer(m->peer, m->sender, "PLV", image, (int)size);
    free(image);
}

/* The password event: (name, password, sender, receiver), two STRING* and two vars. */
static void RaisePasswordEvent(STRING *name, STRING *password, var sender, var receiver)
{
    RaiseEventWords(EVENT_PASSWORD, (intptr_t)name, (intptr_t)password, (intptr_t)sender,
                    (intptr_t)receiver);
}

/* PLV: stores every element this node accepts; a password raises event 7. */
void HandlePLV(VorlanMessage *m)
{
    int number = 0;
    char *name = NULL, *value = NULL;
    int counts[3] = {0, 0, 0};
    tpl_node *tn = CodecLoadImage(tpl_map((char *)PLV_FORMAT, &number, &name, &value), PLV_FORMAT,
                                  m->data, (size_t)m->length, counts);
    if (!tn) {
        bugmessage(BUG_TRACE, "\nPLV: not a player values image, dropped");
        return;
    }
    int numbers = counts[0], names = counts[1], values = counts[2];
    if (numbers != names || names != values) {
        bugmessage(BUG_TRACE, "\nPLV: array counts do not match the image, dropped");
        tpl_free(tn);
        return;
    }
    /* a client may set only its own row, and never the server's verdict */
    int fromClient = isServer && m->origin == ORIGIN_SERVER_HOST;
    STRING *playerName = NULL;
    for (int k = 0; k < numbers; k++) {
        if (tpl_unpack(tn, 1) <= 0 || tpl_unpack(tn, 2) <= 0 || tpl_unpack(tn, 3) <= 0) break;
        const char *n = name ? name : "";
        const char *v = value ? value : "";
        int accept = PlayerInRange(number);
        /* sender 0 at the server host is a client without an id: it owns no row */
        if (fromClient && (number != m->sender || m->sender == 0 || SameName(n, PLAYER_VERIFIED_KEY)))
            accept = 0;
        if (!accept) {
            bugprintf(BUG_TRACE, "\nPLV: element %s for player %d from %d dropped", n, number,
                      m->sender);
        } else {
            bugprintf(BUG_TRACE, "\nPlayervalueRECEIVED:%u:%s:%s", (unsigned)number, n,
                      IsPasswordName(n) ? "" : v);
            SetPlayerValueText(number, n, v);   /* a full row drops the value */
            if (strncmp(n, PLAYER_PASSWORD_KEY, strlen(PLAYER_PASSWORD_KEY)) == 0 &&
                EventRegistered(EVENT_PASSWORD)) {
                if (!playerName) playerName = str_create("#32");
                if (playerName) str_cpy(playerName, PlayerValueText(number, PLAYER_NAME_KEY));
                RaisePasswordEvent(playerName, _str(v), m->vSender, m->vReceiver);
                SetData(m->sData, "");
            }
        }
        free(name);
        free(value);
        name = value = NULL;
    }
    free(name);
    free(value);
    if (playerName) str_remove(playerName);
    tpl_free(tn);
}

/* SET "PLV...": nothing sends it and its layout is not settled, so it
   changes nothing. */
void HandleSetPLV(VorlanMessage *m)
{
    (void)m;
    bugmessage(BUG_TRACE, "\nSET:PLV ignored");
}
