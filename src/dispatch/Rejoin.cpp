/* Rejoin.cpp -- a dropped client back in its own slot, with its id, its
 * entities, its player values and everything the server tracks for it.
 *
 *   RJT  "%s"     server -> its own client (receiver its id), after that
 *                 client's CAP announced FORM_REJOIN and only while rejoin
 *                 is on: the resume token, 32 hex digits of 128 random bits
 *   RJQ  "1"      server -> a connecting peer whose connect data announced a
 *                 token (REJOIN_ANNOUNCE, SESSION_ANNOUNCE_REJOIN): present it
 *   RJN  "%u:%s"  client -> server, the answer to RJQ: the id it had and its
 *                 token; "0:" when it has none to give
 *   RJA  "%u"     server -> that peer, just before its SET ID: the id it got
 *                 back, 0 when it joins as a new client
 *
 * Each goes reliably on channel 1, and inside the connection's session when
 * it has one (the server's RJQ waits for the session).  Nodes that do not
 * know these tags drop them.  No trace shows a token: the dispatcher's and
 * the hosts' traces leave RJT and RJN out.
 *
 * A token is made at each join, kept by the server for that client's id
 * and by the client for that server's address, and is good for one rejoin:
 * the server forgets it when it is used, when the client leaves by itself,
 * is dropped or cut off, and when the grace time ends.
 */
#include "dispatch/dispatch.h"
#include "entities/entities.h"

#include <sodium.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum {
    REJOIN_TOKEN_BYTES   = 16,                          /* 128 random bits */
    REJOIN_TOKEN_HEX     = 2 * REJOIN_TOKEN_BYTES,      /* its digits on the wire */
    REJOIN_TEXT_SIZE     = 96,                          /* RJN, RJT and the export's text, NUL included */
    REJOIN_SECONDS_MAX   = 86400                        /* Vorlan_SetRejoin's longest grace time */
};

/* Where a server's token for one id stands. */
enum {
    REJOIN_NONE = 0,  /* no token */
    REJOIN_LIVE = 1,  /* given to the client that holds the id now */
    REJOIN_HELD = 2   /* that client dropped; the id is kept until tUntil */
};

typedef struct RejoinSlot {
    unsigned char token[REJOIN_TOKEN_BYTES];
    int state;        /* REJOIN_*; token is all zero at REJOIN_NONE */
    double tUntil;    /* REJOIN_HELD: timestamp() at which the grace time ends */
} RejoinSlot;

/* Server: per client id 1..63 (the overflow id gets no token); state HELD
   exactly where ClientHeld is set. */
static RejoinSlot RejoinSlots[CLIENT_TABLE_SIZE];

/* ---- client: the token it keeps (for one server) ---- */
static unsigned char cClientToken[REJOIN_TOKEN_BYTES];
static int nClientTokenId = 0;        /* the id it names; 0 = no token kept */
static ENetAddress ClientTokenServer; /* the server that gave it */
static int nPresenting = 0;           /* 1 from a Vorlan_ClientInit that presents it until the server's answer */
static int nRejoined = 0;             /* 1 while the connection is one the server took back into its old slot */
static int nAwaitingAnswer = 0;       /* 1 after RJN went, until RJA (or a SET ID without one) */

/* The 4 words of the departure's event and the text (the server poll's is
   not at hand when the grace time ends in a later poll). */
static STRING *sRejoinData = NULL;

static int SodiumOn(void)
{
    return sodium_init() >= 0;
}

static void ForgetSlot(int id)
{
    if (id < 1 || id >= CLIENT_TABLE_SIZE) return;
    sodium_memzero(&RejoinSlots[id], sizeof RejoinSlots[id]);
    ClientHeld[id] = 0;
}

static void ForgetClientToken(void)
{
    sodium_memzero(cClientToken, sizeof cClientToken);
    nClientTokenId = 0;
}

/* ================================================================
   Server side
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetRejoin(var seconds)
{
    int n = _INT(seconds);
    if (n < 0) n = 0;
    if (n > REJOIN_SECONDS_MAX) n = REJOIN_SECONDS_MAX;
    nRejoinSeconds = n;
    return _VAR(1);
}

void RejoinIssueToken(ENetPeer *p)
{
    int id = ClientIdOfPeer(p);
    if (nRejoinSeconds <= 0 || id < 1 || id >= CLIENT_ID_OVERFLOW || !SodiumOn()) return;
    RejoinSlot *s = &RejoinSlots[id];
    randombytes_buf(s->token, sizeof s->token);
    s->state = REJOIN_LIVE;
    s->tUntil = 0;
    char text[REJOIN_TEXT_SIZE];
    sodium_bin2hex(text, sizeof text, s->token, sizeof s->token);
    enet_ServerSendPeerReliable(p, id, "RJT", text, REJOIN_TOKEN_HEX);
    sodium_memzero(text, sizeof text);
}

int RejoinHold(int id, enet_uint32 data)
{
    if (id < 1 || id >= CLIENT_ID_OVERFLOW) return 0;
    RejoinSlot *s = &RejoinSlots[id];
    /* Its own leave (the data is its id) is a leave: the slot goes now. */
    if (nRejoinSeconds <= 0 || s->state != REJOIN_LIVE || data == (enet_uint32)id) {
        ForgetSlot(id);
        return 0;
    }
    s->state = REJOIN_HELD;
    s->tUntil = timestamp() + nRejoinSeconds;
    ClientHeld[id] = 1;
    bugprintf(BUG_NEWS, "\nVorlan:Server: client %u dropped; its slot is kept %d s for its rejoin", (unsigned)id,
              nRejoinSeconds);
    return 1;
}

void RejoinAfterDeparture(int id)
{
    /* A drop or reset ends the token; a departure that was held never
       comes here until its grace time is over. */
    ForgetSlot(id);
    CleanupAfterClient(id);
}

/* The departure the hold put off: event 5 (or 1) as at a time-out, then
   the cleanup. */
static void EndHold(int id)
{
    ForgetSlot(id);
    bugprintf(BUG_NEWS, "\nVorlan:Server: client %u did not rejoin in time; it has left", (unsigned)id);
    if (!sRejoinData) sRejoinData = str_create("");
    SetData(sRejoinData, "0");
    if (EventRegistered(EVENT_DIS)) {
        bugprintf(BUG_TRACE, "\nDisconnect:%u:0", (unsigned)EVENT_DIS);
        RaiseEvent(EVENT_DIS, _VAR(EVENT_DIS), sRejoinData, _VAR(id), 0, 1);
    } else if (EventRegistered(EVENT_SERVER)) {
        bugprintf(BUG_TRACE, "\nSERVEREVENT:%u:0", (unsigned)EVENT_DIS);
        RaiseEvent(EVENT_SERVER, _VAR(EVENT_DIS), sRejoinData, _VAR(id), 0, 1);
    }
    SetData(sRejoinData, "");
    if (ClientDepartureHook) ClientDepartureHook(id);
}

void RejoinExpire(void)
{
    if (!isServer) return;
    if (!serverhost) {
        /* The host is gone (Vorlan_Exit): no slot outlives it, and nobody
           is told of a departure from a host that no longer exists. */
        for (int id = 1; id < CLIENT_ID_OVERFLOW; id++)
            if (RejoinSlots[id].state) ForgetSlot(id);
        return;
    }
    double now = timestamp();
    for (int id = 1; id < CLIENT_ID_OVERFLOW; id++) {
        RejoinSlot *s = &RejoinSlots[id];
        if (s->state != REJOIN_HELD) continue;
        /* Turning rejoin off lets every kept slot go at once. */
        if (nRejoinSeconds <= 0 || now >= s->tUntil) EndHold(id);
    }
}

/* The id a presented "%u:%s" names when its token is that id's, kept and
   in time; else 0.  The token is compared in constant time. */
static int PresentedId(const char *data)
{
    const char *colon = strchr(data, ':');
    if (!colon) return 0;
    long long id = 0;
    char idText[16];
    size_t idLength = (size_t)(colon - data);
    if (idLength == 0 || idLength >= sizeof idText) return 0;
    memcpy(idText, data, idLength);
    idText[idLength] = '\0';
    if (!CodecInt(idText, 1, CLIENT_ID_OVERFLOW - 1, &id, "RJN id")) return 0;
    RejoinSlot *s = &RejoinSlots[id];
    if (s->state != REJOIN_HELD || timestamp() >= s->tUntil) return 0;
    const char *hex = colon + 1;
    if (strlen(hex) != REJOIN_TOKEN_HEX) return 0;
    unsigned char got[REJOIN_TOKEN_BYTES];
    size_t gotLength = 0;
    int ok = sodium_hex2bin(got, sizeof got, hex, REJOIN_TOKEN_HEX, NULL, &gotLength, NULL) == 0 &&
             gotLength == sizeof got;
    ok = ok && sodium_memcmp(got, s->token, sizeof got) == 0;
    sodium_memzero(got, sizeof got);
    return ok ? (int)id : 0;
}

void HandleRJN(VorlanMessage *m)
{
    /* Only a connection that waits for its id presents a token, once. */
    if (!m->peer || !ServerAdmitPending(m->peer)) return;
    int id = PresentedId(m->data);
    sodium_memzero((void *)m->data, (size_t)m->length);
    if (id) {
        ForgetSlot(id);   /* used: no second rejoin with it */
        bugprintf(BUG_NEWS, "\nVorlan:Server: client %u rejoined its slot", (unsigned)id);
    } else {
        bugmessage(BUG_INIT, "\nVorlan:Server: a rejoin without a valid token; it joins as a new client");
    }
    char text[16];
    int n = CodecPrint(text, (int)sizeof text, "%u", (unsigned)id);
    enet_ServerSendPeerReliable(m->peer, 0, "RJA", text, n);
    ServerAdmitClient(m->peer, id);
}

/* ================================================================
   Client side
   ================================================================ */
static int SameServer(const ENetAddress *a)
{
    return a && nClientTokenId && a->host == ClientTokenServer.host && a->port == ClientTokenServer.port;
}

static int PresentHook(const ENetAddress *server)
{
    nPresenting = SameServer(server);
    nRejoined = 0;
    nAwaitingAnswer = 0;
    return nPresenting;
}

int RejoinPresenting(void)
{
    return nPresenting;
}

void RejoinClientStart(void)
{
    RejoinPresentHook = PresentHook;
}

void HandleRJT(VorlanMessage *m)
{
    if (isServer || !serverpeer) return;   /* a client-server's own client never rejoins */
    size_t n = 0;
    unsigned char token[REJOIN_TOKEN_BYTES];
    if (m->length == REJOIN_TOKEN_HEX && VorlanId > 0 &&
        sodium_hex2bin(token, sizeof token, m->data, REJOIN_TOKEN_HEX, NULL, &n, NULL) == 0 && n == sizeof token) {
        memcpy(cClientToken, token, sizeof token);
        nClientTokenId = VorlanId;
        ClientTokenServer = serverpeer->address;
    }
    sodium_memzero(token, sizeof token);
    sodium_memzero((void *)m->data, (size_t)m->length);
}

void HandleRJQ(VorlanMessage *m)
{
    (void)m;
    if (isServer || !serverpeer) return;
    char text[REJOIN_TEXT_SIZE];
    int n;
    if (nPresenting && SameServer(&serverpeer->address)) {
        n = CodecPrint(text, (int)sizeof text, "%u:", (unsigned)nClientTokenId);
        sodium_bin2hex(text + n, sizeof text - (size_t)n, cClientToken, sizeof cClientToken);
        n += REJOIN_TOKEN_HEX;
    } else {
        n = CodecPrint(text, (int)sizeof text, "0:");
    }
    /* Used once, whatever the answer. */
    ForgetClientToken();
    nAwaitingAnswer = 1;
    enet_ClientSendChosen(0, "RJN", text, n, ENET_PACKET_FLAG_RELIABLE);
    sodium_memzero(text, sizeof text);
}

/* The answer: the old id back, or a new join, whose table is then laid out
   afresh as at any new session. */
static void Answered(int rejoinedId)
{
    int presented = nPresenting;
    nPresenting = 0;
    nAwaitingAnswer = 0;
    nRejoined = presented && rejoinedId > 0;
    if (nRejoined) {
        /* What the others did meanwhile: the server's answer brings every
           entity's state, and its OWN the removals this client missed. */
        ResumeClientSession();
        Vorlan_Synchronize(0);
    } else if (presented) {
        EndClientSession();
    }
}

void HandleRJA(VorlanMessage *m)
{
    if (isServer || !nAwaitingAnswer) return;
    long long id = 0;
    if (!CodecInt(m->data, 0, CLIENT_ID_OVERFLOW, &id, "RJA id")) id = 0;
    Answered((int)id);
}

void RejoinBeforeSetId(void)
{
    /* A server that does not keep slots (an older one, or rejoin off)
       answers a presenting client with its SET ID alone: a new join. */
    if (!isServer && nPresenting) Answered(0);
}

extern "C" VORLAN_API var Vorlan_Rejoined(void)
{
    if (!serverpeer || serverpeer->state != ENET_PEER_STATE_CONNECTED) return 0;
    return nRejoined ? _VAR(1) : 0;
}

extern "C" VORLAN_API var Vorlan_GetRejoinToken(STRING *text)
{
    char out[REJOIN_TEXT_SIZE];
    out[0] = '\0';
    int n = 0;
    if (nClientTokenId) {
        n = CodecPrint(out, (int)sizeof out, "%u:", (unsigned)nClientTokenId);
        sodium_bin2hex(out + n, sizeof out - (size_t)n, cClientToken, sizeof cClientToken);
        n += REJOIN_TOKEN_HEX;
        n += CodecPrint(out + n, (int)(sizeof out - (size_t)n), ":%u:%u", (unsigned)ClientTokenServer.host,
                      (unsigned)ClientTokenServer.port);
    }
    if (text) str_cpy(text, out);
    sodium_memzero(out, sizeof out);
    return _VAR(n);
}

extern "C" VORLAN_API var Vorlan_SetRejoinToken(STRING *text)
{
    const char *t = TextOf(text);
    if (!t[0]) {
        ForgetClientToken();
        return _VAR(1);
    }
    /* "<id>:<32 hex digits>:<host number>:<port>", as Vorlan_GetRejoinToken wrote it. */
    char copy[REJOIN_TEXT_SIZE];
    if (strlen(t) >= sizeof copy || !SodiumOn()) return 0;
    strcpy(copy, t);
    char *fields[4];
    int k = 0;
    for (char *c = copy; k < 4;) {
        fields[k++] = c;
        c = strchr(c, ':');
        if (!c) break;
        *c++ = '\0';
    }
    long long id = 0, host = 0, port = 0;
    unsigned char token[REJOIN_TOKEN_BYTES];
    size_t n = 0;
    int ok = k == 4 && CodecInt(fields[0], 1, CLIENT_ID_OVERFLOW - 1, &id, "rejoin token id") &&
             CodecInt(fields[2], 0, UINT32_MAX, &host, "rejoin token host") &&
             CodecInt(fields[3], 1, PORT_MAX, &port, "rejoin token port") &&
             strlen(fields[1]) == REJOIN_TOKEN_HEX &&
             sodium_hex2bin(token, sizeof token, fields[1], REJOIN_TOKEN_HEX, NULL, &n, NULL) == 0 &&
             n == sizeof token;
    if (ok) {
        memcpy(cClientToken, token, sizeof token);
        nClientTokenId = (int)id;
        ClientTokenServer.host = (enet_uint32)host;
        ClientTokenServer.port = (enet_uint16)port;
    }
    sodium_memzero(token, sizeof token);
    sodium_memzero(copy, sizeof copy);
    return ok ? _VAR(1) : 0;
}
