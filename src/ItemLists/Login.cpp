/* Login.cpp -- the verification key, player login and verification.
 *
 *   SET  "ID:%u:%s"    server -> new client: id and the server's key (with NUL)
 *   GET  "MAQ:%s"      client -> server: a key to check
 *   SET  "LOGGED:%u"   server -> client: the login state
 *   PLV  (PlayerValues.cpp) carries VRNPlayername/VRNPassword to the server
 *                      and VRNVerified = "1" back to every client
 *
 * Outside an encrypted session (net/Sessions.cpp) keys travel in plain text
 * inside SET ID and MAQ; in one, the server sends its SET ID only after the
 * client proved its key.  No trace shows a key or a password.
 */
#include "ItemLists/ItemLists.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

extern "C" VORLAN_API var Vorlan_SetVerifyKey(STRING *key)
{
    CopyCut(cVerifyKey, VERIFY_KEY_SIZE, TextOf(key));
    return 0;
}

/* 1 when the received key is exactly this node's key.  Every character of
   the key's room is looked at, whatever differs first, so the time taken
   tells nothing about how much of a guess was right. */
static int KeyIsOwn(const char *received)
{
    size_t n = strnlen(received, VERIFY_KEY_SIZE);
    size_t own = strlen(cVerifyKey);
    unsigned diff = n != own || n >= VERIFY_KEY_SIZE;   /* a longer key is never this node's */
    for (size_t i = 0; i < VERIFY_KEY_SIZE; i++) {
        unsigned char a = i < n ? (unsigned char)received[i] : 0;
        unsigned char b = i < own ? (unsigned char)cVerifyKey[i] : 0;
        diff |= (unsigned)(a ^ b);
    }
    return diff == 0;
}

int VerifyKeyCheck(const char *rest)
{
    if (!rest || !rest[0]) {
        if (!cVerifyKey[0]) {
            bugmessage(BUG_INIT, "\nVorlan1: MAGICQUOTE OK");
            return 1;
        }
        bugmessage(BUG_INIT, "\nVorlan1: MAGICQUOTE FAILED");
        return 0;
    }
    /* the whole key: a server key that is only the beginning of this one fails */
    if (KeyIsOwn(rest)) {
        bugmessage(BUG_INIT, "\nVorlan: MAGICQUOTE OK");
        return 1;
    }
    bugmessage(BUG_INIT, "\nVorlan: MAGICQUOTE FAILED");
    return 0;
}

/* Drops the sender of a failed MAQ: at the server host a client with an id
   (an unidentified one has nothing to drop), at a client host the server. */
static void DisconnectMAQSender(VorlanMessage *m)
{
    if (m->origin == ORIGIN_SERVER_HOST) {
        if (m->sender != 0) DropClient(m->sender);
    } else {
        LeaveServer();
    }
}

/* GET "MAQ:key" (any node): the key must be this node's key; a node without
   a key takes any. */
void HandleGetMAQ(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    CodecField(&fr, NULL, 0);   /* the tag */
    const char *key = CodecFieldRest(&fr);
    if (!fr.separated || !key[0]) {
        bugmessage(BUG_INIT, "\nVorlan: MAGICQUOTE FAILED");
        DisconnectMAQSender(m);
        return;
    }
    if (!cVerifyKey[0] || KeyIsOwn(key)) {
        bugmessage(BUG_INIT, "\nVorlan: MAGICQUOTE OK");
        return;
    }
    bugmessage(BUG_TRACE, "\nVorlan: MAGICQUOTE FAILED");
    DisconnectMAQSender(m);
}

/* SET "LOGGED:n" from the server. */
void HandleSetLOGGED(VorlanMessage *m)
{
    /* only the server reports it: the table takes it at a client host only */
    long long logged = 0;
    if (!CodecTagInt(m->data, 0, INT_MAX, &logged, "LOGGED state")) return;
    PlayerLogged = (int)logged;
}

extern "C" VORLAN_API var Vorlan_LoginPlayer(STRING *name, STRING *password)
{
    /* without an id there is no row to log in: a server that does not play,
       a client not (yet) identified */
    if (VorlanId == 0 || !PlayerInRange(VorlanId)) return _VAR(1);
    SetPlayerValueText(VorlanId, PLAYER_NAME_KEY, TextOf(name));
    SetPlayerValueText(VorlanId, PLAYER_PASSWORD_KEY, TextOf(password));
    static const char LOGIN_NAMES[] = PLAYER_NAME_KEY "," PLAYER_PASSWORD_KEY;
    if (!isServer) return _VAR(SendPlayerValuesText(0, VorlanId, LOGIN_NAMES));
    /* a client-server: the password goes to the node's own client connection
       only, so that no other player ever receives it */
    ENetPeer *own = VorlanId < CLIENT_TABLE_SIZE ? Clients[VorlanId] : NULL;
    if (!own) return _VAR(1);
    size_t size = 0;
    void *image = BuildPlayerImage(VorlanId, LOGIN_NAMES, 1, &size);
    if (!image) return _VAR(1);
    enet_ServerSendPeer(own, VorlanId, "PLV", image, (int)size);
    free(image);
    return 0;
}

extern "C" VORLAN_API var Vorlan_VerifyPlayer(var player)
{
    bugmessage(BUG_TRACE, "\nVerifyPlayer");
    int p = _INT(player);
    if (!PlayerInRange(p)) return 0;
    if (isServer) {
        if (!PlayerValueText(p, PLAYER_NAME_KEY)[0]) return 0;
        SetPlayerValueText(p, PLAYER_VERIFIED_KEY, "1");
        SendPlayerValuesText(0, p, PLAYER_VERIFIED_KEY);
        return _VAR(1);
    }
    if (!isClient || p != VorlanId) return 0;
    const char *verified = PlayerValueText(p, PLAYER_VERIFIED_KEY);
    bugmessage(BUG_TRACE, verified);
    return str_to_num(verified);
}
