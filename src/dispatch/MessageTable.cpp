/* MessageTable.cpp -- every message type in one table, and the dispatcher.
 *
 * A message is matched by its whole tag (the type text up to its first
 * colon) and, for GET and SET, by what its data begins with, in the table's
 * order; unknown tags are dropped.  Before any row is consulted:
 *   - a client keeps only messages addressed to 0 or to itself;
 *   - at the server host a sender id other than 0 must be the id recorded
 *     for the delivering peer, so no client can speak for another;
 *   - at the server host a sender 0 from a peer that has an id is that
 *     client: no client speaks as the server.  Only the rows marked
 *     unidentified keep sender 0, the id exchange and the requests answered
 *     to the delivering peer alone: a client that does not know its id yet
 *     sends them, and takes their answers only with receiver 0.  A peer
 *     without an id is heard on those rows only.
 * Then the row decides: which nodes take it (role), at which host (at),
 * which of the node's own messages are dropped (own), and whether the server
 * answers it to its sender (answered): such a request is dropped, with a
 * trace, while the answers queued toward that client are at its budget.
 * Last, authority mode (Authority.cpp) may refuse what a client writes.
 */
#include "dispatch/dispatch.h"
#include "entities/entities.h"
#include "shared/shared.h"
#include "ItemLists/ItemLists.h"
#include "transfer/transfer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Every message type, in the order the rows are tested; a tag's sub-message
   rows come before nothing else of that tag, and the first match wins. */
static const MessageType MessageTypes[] = {
    /* tag       sub                 handler                     role         at              unidentified own answered */
    {"USR",     NULL,               HandleUSR,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_SERVER_ZERO, 0},
    {"GET",     "ID",               HandleGetID,                ROLE_SERVER, AT_ANY_HOST,    1, OWN_KEEP, 1},
    {"GET",     "CLIENTSCONNECTED", HandleGetCLIENTSCONNECTED,  ROLE_SERVER, AT_ANY_HOST,    1, OWN_KEEP, 1},
    {"GET",     "PLV",              HandleGetPLV,               ROLE_SERVER, AT_SERVER_HOST, 1, OWN_KEEP, 1},
    {"GET",     "GLV",              HandleGetGLV,               ROLE_SERVER, AT_SERVER_HOST, 1, OWN_KEEP, 1},
    {"GET",     "MAQ",              HandleGetMAQ,               ROLE_ANY,    AT_ANY_HOST,    1, OWN_KEEP, 0},
    {"SET",     "ID",               HandleSetID,                ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"SET",     "CLIENTSCONNECTED", HandleSetCLIENTSCONNECTED,  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"SET",     "LOGGED",           HandleSetLOGGED,            ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"SET",     "PLV",              HandleSetPLV,               ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"STR",     NULL,               HandleSTR,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"VAR",     NULL,               HandleVAR,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"SYNC",    NULL,               HandleSYNC,                 ROLE_SERVER, AT_ANY_HOST,    0, OWN_DROP, 1},
    {"UPD",     NULL,               HandleUPD,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"ECR",     NULL,               HandleECR,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"ERM",     NULL,               HandleERM,                  ROLE_CLIENT,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"EUT",     NULL,               HandleEUT,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EUS",     NULL,               HandleEUS,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EUA",     NULL,               HandleEUA,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EMO",     NULL,               HandleEMO,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"EFF",     NULL,               HandleEFF,                  ROLE_CLIENT, AT_ANY_HOST,    0, OWN_DROP, 0},
    {"SYNCENT", NULL,               HandleSYNCENT,              ROLE_CLIENT, AT_ANY_HOST,    0, OWN_DROP, 0},
    {"OWN",     NULL,               HandleOWN,                  ROLE_CLIENT, AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"ESY",     NULL,               HandleESY,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 1},
    {"SSY",     NULL,               HandleSSY,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 1},
    {"SYD",     NULL,               HandleSYD,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"FIL",     NULL,               HandleFIL,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"GLO",     NULL,               HandleGLO,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_DROP, 0},
    {"PLV",     NULL,               HandlePLV,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"DIS",     NULL,               HandleDIS,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"CAP",     NULL,               HandleCAP,                  ROLE_ANY,    AT_ANY_HOST,    1, OWN_KEEP, 1},
    {"EUB",     NULL,               HandleEUB,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EUD",     NULL,               HandleEUD,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EUP",     NULL,               HandleEUP,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EUK",     NULL,               HandleEUK,                  ROLE_ANY,    AT_ANY_HOST,    0, OWN_DROP, 0},
    {"EOW",     NULL,               HandleEOW,                  ROLE_CLIENT, AT_ANY_HOST,    0, OWN_KEEP, 0},
    {"ERV",     NULL,               HandleERV,                  ROLE_CLIENT, AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"RJN",     NULL,               HandleRJN,                  ROLE_SERVER, AT_SERVER_HOST, 1, OWN_KEEP, 0},
    {"RJQ",     NULL,               HandleRJQ,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"RJT",     NULL,               HandleRJT,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
    {"RJA",     NULL,               HandleRJA,                  ROLE_ANY,    AT_CLIENT_HOST, 0, OWN_KEEP, 0},
};
enum { MESSAGE_TYPE_COUNT = (int)(sizeof MessageTypes / sizeof MessageTypes[0]) };

/* The trace of a message never shows a verification key: SET ID is cut
   after its id, GET MAQ after its tag; nor a rejoin token: RJT and RJN
   show no data. */
static void TraceMessage(const VorlanMessage *m)
{
    if (verbose < BUG_TRACE) return;
    const char *data = m->data;
    int shown = m->length;
    if (strcmp(m->type, "SET") == 0 && strncmp(data, "ID", 2) == 0) {
        const char *first = strchr(data, ':');
        const char *second = first ? strchr(first + 1, ':') : NULL;
        if (second) shown = (int)(second - data) + 1;
    } else if (strcmp(m->type, "GET") == 0 && strncmp(data, "MAQ", 3) == 0) {
        shown = 3;
    } else if (strcmp(m->type, "RJT") == 0 || strcmp(m->type, "RJN") == 0) {
        shown = 0;
    }
    bugprintf(BUG_TRACE, "\nMyId: %u  SenderId: %u  ReceiverId: %u  Type:%s  Data:%.*s",
              (unsigned)VorlanId, (unsigned)m->sender, (unsigned)m->receiver, m->type, shown, data);
}

enum { ROW_TAG_LIMIT = 8 };   /* the longest tag a row has, in characters: its key holds it whole */

/* The characters of a tag of at most ROW_TAG_LIMIT as one number. */
static uint64_t TagKeyOf(const char *tag, size_t length)
{
    uint64_t key = 0;
    for (size_t i = 0; i < length; i++) key |= (uint64_t)(unsigned char)tag[i] << (8 * i);
    return key;
}

/* Row i's tag as TagKeyOf gives it, filled at the first message. */
static uint64_t RowKeys[MESSAGE_TYPE_COUNT];
static int nRowKeysFilled;
/* Row i's traffic slot (TrafficTypeSlot of its tag), taken when the row is
   first matched, as the profile orders its types; 0 while not taken. */
static int RowTrafficSlots[MESSAGE_TYPE_COUNT];
/* The user message's row and its type text: see ParseUserMessage. */
static int nUserRow = -1;         /* the USR row of MessageTypes, found with the row keys */
static const char cUserTag[] = "USR";   /* the type text of a message on that path */

/* RowKeys and nUserRow, at the first message. */
static void FillRowKeys(void)
{
    for (int i = 0; i < MESSAGE_TYPE_COUNT; i++) {
        size_t n = strlen(MessageTypes[i].tag);
        RowKeys[i] = n <= ROW_TAG_LIMIT ? TagKeyOf(MessageTypes[i].tag, n) : 0;
        if (nUserRow < 0 && MessageTypes[i].handler == HandleUSR) nUserRow = i;
    }
    nRowKeysFilled = 1;
}

/* The first row for m: its tag (compared as one number), then for rows with
   a sub-message the beginning of the data; -1 when no row matches. */
static int MessageRowOf(const VorlanMessage *m)
{
    if (!nRowKeysFilled) FillRowKeys();
    /* the tag: up to the first ':' or the end; a longer one than any row's
       matches none */
    size_t tagLength = 0;
    while (tagLength <= ROW_TAG_LIMIT && m->type[tagLength] != '\0' && m->type[tagLength] != ':') tagLength++;
    if (tagLength == 0 || tagLength > ROW_TAG_LIMIT) return -1;
    uint64_t key = TagKeyOf(m->type, tagLength);
    for (int i = 0; i < MESSAGE_TYPE_COUNT; i++) {
        const MessageType *t = &MessageTypes[i];
        if (RowKeys[i] != key) continue;
        if (t->sub && strncmp(m->data, t->sub, strlen(t->sub)) != 0) continue;
        return i;
    }
    return -1;
}

/* 1 when the row lets this node take m. */
static int RowTakes(const MessageType *t, VorlanMessage *m)
{
    if (t->role == ROLE_SERVER && !isServer) return 0;
    if (t->role == ROLE_CLIENT && isServer) {
        bugprintf(BUG_TRACE, "\n%s dropped: only clients take it", t->tag);
        return 0;
    }
    if (t->at == AT_SERVER_HOST && m->origin != ORIGIN_SERVER_HOST) return 0;
    if (t->at == AT_CLIENT_HOST && m->origin != ORIGIN_CLIENT_HOST) return 0;
    if (t->own == OWN_DROP && m->sender == VorlanId) return 0;
    if (t->own == OWN_SERVER_ZERO && isServer && m->sender == 0) return 0;
    if (t->answered && isServer && m->origin == ORIGIN_SERVER_HOST && !AnswerBudgetLeft(m->peer)) {
        bugprintf(BUG_TRACE, "\n%s from client %d dropped: the answers queued toward it are at the budget", t->tag,
                  m->sender);
        return 0;
    }
    return 1;
}

/* The copies a message's handler reads: the type and the data, each with a
   NUL.  Kept between packets so that a message costs no allocation; a
   message too large for them, or one dispatched while another is (a script
   polling from inside an event), gets its own. */
static char cMessageType[MESSAGE_TYPE_TEXT_SIZE];
static char cMessageData[MESSAGE_DATA_TEXT_SIZE];
static int nDispatchDepth;   /* ClientParsePacket calls in progress */

/* A NUL-terminated copy of bytes[0..n): into the buffer when it fits and is
   free, else malloc'd (*owned set); NULL when no memory. */
static char *MessageCopy(char *buffer, size_t size, const void *bytes, size_t n, char **owned)
{
    char *copy = buffer;
    *owned = NULL;
    if (n >= size || nDispatchDepth > 1) {
        copy = *owned = (char *)malloc(n + 1);
        if (!copy) return NULL;
    }
    if (n) memcpy(copy, bytes, n);
    copy[n] = '\0';
    return copy;
}

/* ---- the user message's own path ----
   Most of what a node receives in a game is user messages, and their row
   needs little of the general dispatch: its tag is known, its type text is
   never read (the row's tag stands for it), and it is taken by every role
   at every host.  So a message whose tag is exactly "USR" goes straight to
   its handler from here, in its place among the other messages (the same
   call, so no message overtakes another), with the same checks the general
   path makes for that row: the receiver at a client, the sender against
   the delivering peer at the server, sender 0 made the peer's own id or
   dropped, the server's own messages dropped, and authority mode.  A
   message dispatched inside another's event, or larger than the kept data
   copy, takes the general path. */

static int IsUserEnvelope(const CodecEnvelope *env)
{
    return env->typeLength == 3 && env->type[0] == 'U' && env->type[1] == 'S' && env->type[2] == 'R';
}

static void ParseUserMessage(STRING *sData, ENetEvent *event, int origin, const CodecEnvelope *env)
{
    nDispatchDepth++;
    if (env->length) memcpy(cMessageData, env->data, env->length);
    cMessageData[env->length] = '\0';
    VorlanMessage m;
    m.sender = (int)((unsigned)env->word / RECEIVER_LIMIT);
    m.receiver = (int)((unsigned)env->word % RECEIVER_LIMIT);
    m.vSender = _VAR(m.sender);
    m.vReceiver = _VAR(m.receiver);
    m.type = cUserTag;
    m.data = cMessageData;
    m.length = (int)env->length;
    m.sData = sData;
    m.peer = event->peer;
    m.origin = origin;
    m.packet = event->packet;
    m.envelope = env;
    m.relayWord = -1;
    m.relayFlags = 0;
    TraceMessage(&m);

    int keep = 1;
    if (!isServer && m.receiver != 0 && m.receiver != VorlanId) keep = 0;
    if (keep && origin == ORIGIN_SERVER_HOST) {
        if (m.sender != 0) {
            /* the word takes no negative number: sender is 1 or more here */
            if (m.sender >= CLIENT_TABLE_SIZE || Clients[m.sender] != m.peer) {
                bugprintf(BUG_TRACE, "\nVorlan: message from peer of client %u claiming sender %d dropped",
                          (unsigned)ClientIdOfPeer(m.peer), m.sender);
                keep = 0;
            }
        } else {
            /* The server speaks with sender 0; a client never does. */
            int c = ClientIdOfPeer(m.peer);
            if (c != 0) {
                m.sender = c;
                m.vSender = _VAR(c);
            } else {
                bugprintf(BUG_TRACE, "\nVorlan: USR from a peer without an id dropped");
                keep = 0;
            }
        }
    }
    if (RowTrafficSlots[nUserRow] == 0) RowTrafficSlots[nUserRow] = TrafficTypeSlot(cUserTag);
    TrafficReceivedSlot(event->peer, RowTrafficSlots[nUserRow], event->packet->dataLength);
    /* the row's own rule (OWN_SERVER_ZERO): the server drops what it sent itself */
    if (keep && !(isServer && m.sender == 0) && (!nAuthority || AuthorityAdmits(cUserTag, &m))) HandleUSR(&m);
    nDispatchDepth--;
}

void ClientParsePacket(STRING *sData, ENetEvent *event, int origin)
{
    if (!event || !event->packet) return;
    CodecEnvelope env;
    if (!ReadEnvelopeInPlace(event->packet->data, event->packet->dataLength, &env)) {
        TrafficReceived(event->peer, NULL, event->packet->dataLength);
        return;
    }
    if (IsUserEnvelope(&env) && nDispatchDepth == 0 && env.length < sizeof cMessageData) {
        if (nUserRow < 0) FillRowKeys();
        ParseUserMessage(sData, event, origin, &env);
        return;
    }
    nDispatchDepth++;
    char *ownType = NULL, *ownData = NULL;
    char *type = MessageCopy(cMessageType, sizeof cMessageType, env.type, env.typeLength, &ownType);
    char *data = type ? MessageCopy(cMessageData, sizeof cMessageData, env.data, env.length, &ownData) : NULL;
    if (!data) {
        free(ownType);
        nDispatchDepth--;
        return;
    }
    VorlanMessage m;
    /* ReadEnvelopeInPlace takes no negative word: unsigned division is the same */
    m.sender = (int)((unsigned)env.word / RECEIVER_LIMIT);
    m.receiver = (int)((unsigned)env.word % RECEIVER_LIMIT);
    m.vSender = _VAR(m.sender);
    m.vReceiver = _VAR(m.receiver);
    m.type = type;
    m.data = data;
    m.length = (int)env.length;
    m.sData = sData;
    m.peer = event->peer;
    m.origin = origin;
    m.packet = event->packet;
    m.envelope = &env;
    m.relayWord = -1;
    m.relayFlags = 0;
    TraceMessage(&m);

    int keep = 1;
    if (!isServer && m.receiver != 0 && m.receiver != VorlanId) keep = 0;
    if (keep && origin == ORIGIN_SERVER_HOST && m.sender != 0 &&
        (m.sender < 1 || m.sender >= CLIENT_TABLE_SIZE || Clients[m.sender] != m.peer)) {
        bugprintf(BUG_TRACE, "\nVorlan: message from peer of client %u claiming sender %d dropped",
                  (unsigned)ClientIdOfPeer(m.peer), m.sender);
        keep = 0;
    }
    int row = MessageRowOf(&m);
    const MessageType *t = row >= 0 ? &MessageTypes[row] : NULL;
    if (keep && origin == ORIGIN_SERVER_HOST && m.sender == 0 && t && !t->unidentified) {
        /* The server speaks with sender 0; a client never does. */
        int c = ClientIdOfPeer(m.peer);
        if (c != 0) {
            m.sender = c;
            m.vSender = _VAR(c);
        } else {
            bugprintf(BUG_TRACE, "\nVorlan: %s from a peer without an id dropped", t->tag);
            keep = 0;
        }
    }
    if (row >= 0 && RowTrafficSlots[row] == 0) RowTrafficSlots[row] = TrafficTypeSlot(t->tag);
    TrafficReceivedSlot(event->peer, row >= 0 ? RowTrafficSlots[row] : 0, event->packet->dataLength);
    if (keep && t && RowTakes(t, &m) && AuthorityAdmits(t->tag, &m)) {
        /* Only the user message's handler writes sData before it reads it. */
        if (t->handler != HandleUSR) DataSettle();
        t->handler(&m);
    }
    if (ownType) free(ownType);
    if (ownData) free(ownData);
    nDispatchDepth--;
}
