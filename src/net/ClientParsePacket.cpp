/* ClientParsePacket.cpp -- the one dispatcher and the control messages.
 *
 *   USR  "%u:%s"               user type, text (colons allowed in the text)
 *   GET  "ID"                  answered with SET "ID:%u:" (no key)
 *   GET  "CLIENTSCONNECTED"    answered with SET "CLIENTSCONNECTED:%u"
 *   SET  "ID:%u:%s"            client id, verification key (may be missing)
 *   SET  "CLIENTSCONNECTED:%u" the server's count
 *   DIS  free text             the sender asks to be cut off
 *
 * Messages are matched by their whole tag (the type text up to its first
 * colon) in the table's order; unknown tags are ignored.  A server keeps
 * every message; a client only those addressed to 0 or to itself.  At the
 * server host a sender id other than 0 must be the id recorded for the
 * delivering peer, so no client can speak for another.
 */
#include "net/net.h"
#include "entities/entities.h"
#include "shared/shared.h"
#include "ItemLists/ItemLists.h"
#include "transfer/transfer.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char cDispatchScratch[DISPATCH_SCRATCH_SIZE]; /* replies and traces, cut to fit */

/* ================================================================
   USR and the user message exports
   ================================================================ */
static void HandleUSR(VorlanMessage *m)
{
    if (isServer && m->sender == 0) return; /* the server's own message at its local client host */
    int type = atoi(m->data);
    const char *colon = strchr(m->data, ':');
    CopyCut(cDispatchScratch, USR_TEXT_SIZE, colon ? colon + 1 : "");
    SetData(m->sData, cDispatchScratch);
    if (EventRegistered(type)) {
        bugmessage(BUG_TRACE, "\nUSREVENT");
        snprintf(cDispatchScratch, sizeof cDispatchScratch, "xx:%u:%u", (unsigned)m->sender,
                 (unsigned)m->receiver);
        bugmessage(BUG_TRACE, cDispatchScratch);
        RaiseEvent(type, _VAR(type), m->sData, m->vSender, m->vReceiver, 0);
        SetData(m->sData, "");
    }
    bugprintf(BUG_TRACE, "\nSRV:RCV:%s", cDispatchScratch);
}

/* Formats "%u:%s" with the user type and the text, cut to the buffer. */
static int FormatUserMessage(char *buffer, int size, var type, STRING *text)
{
    int n = snprintf(buffer, (size_t)size, "%u:%s", (unsigned)_INT(type),
                     TextOf(text));
    if (n < 0) return 0;
    return n >= size ? size - 1 : n;
}

extern "C" VORLAN_API var Vorlan_ClientSend(var receiver, var type, STRING *text)
{
    static char cClientSendText[USR_TEXT_SIZE];
    int n = FormatUserMessage(cClientSendText, sizeof cClientSendText, type, text);
    enet_ClientSend(_INT(receiver), "USR", cClientSendText, n);
    return 0;
}

extern "C" VORLAN_API var Vorlan_ServerSend(var receiver, var type, STRING *text)
{
    static char cServerSendText[USR_TEXT_SIZE];
    if (!isServer) return 0;
    int n = FormatUserMessage(cServerSendText, sizeof cServerSendText, type, text);
    int r = _INT(receiver);
    if (r != 0)
        enet_ServerSendId(0, r, "USR", cServerSendText, n);
    else
        enet_ServerSendAll(0, 0, "USR", cServerSendText, n);
    return 0;
}

/* ================================================================
   GET and SET control messages
   ================================================================ */
static void HandleGetID(VorlanMessage *m)
{
    if (!isServer) return;
    int n = snprintf(cDispatchScratch, sizeof cDispatchScratch, "%s:%u:", m->data,
                     (unsigned)ClientIdOfPeer(m->peer));
    if (n >= (int)sizeof cDispatchScratch) n = (int)sizeof cDispatchScratch - 1;
    bugprintf(BUG_TRACE, "\nGET:ID:%s", cDispatchScratch);
    enet_ServerSendPeer(m->peer, m->sender, "SET", cDispatchScratch, n);
}

static void HandleGetCLIENTSCONNECTED(VorlanMessage *m)
{
    if (!isServer) return;
    int n = snprintf(cDispatchScratch, sizeof cDispatchScratch, "%s:%u", m->data,
                     (unsigned)ClientsConnected);
    if (n >= (int)sizeof cDispatchScratch) n = (int)sizeof cDispatchScratch - 1;
    enet_ServerSendPeer(m->peer, m->sender, "SET", cDispatchScratch, n);
    bugprintf(BUG_TRACE, "\nGet:CLIENTSCONNECTED:%s", cDispatchScratch);
}

/* "ID:<id>:<key>": the id must be a number; a SET ID without one is
   ignored and the client stays unidentified. */
static void HandleSetID(VorlanMessage *m)
{
    if (m->origin != ORIGIN_CLIENT_HOST) return;
    const char *field = strchr(m->data, ':');
    if (!field) return;
    field++;
    const char *p = field;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit((unsigned char)*p)) return;
    VorlanId = atoi(field);
    const char *second = strchr(field, ':');
    const char *rest = second ? second + 1 : NULL;
    if (!VerifyKeyCheck(rest)) {
        Vorlan_Disconnect(_VAR(VorlanId));
        VorlanId = 0;
    }
}

static void HandleSetCLIENTSCONNECTED(VorlanMessage *m)
{
    if (m->origin != ORIGIN_CLIENT_HOST) return;
    const char *colon = strchr(m->data, ':');
    ClientsConnected = colon ? atoi(colon + 1) : 0;
}

typedef struct SubMessage {
    const char *prefix; /* what the data begins with */
    MessageHandler handler;
} SubMessage;

/* GET and SET sub-messages, tested in this order; the first prefix wins. */
static const SubMessage GetMessages[] = {
    {"ID", HandleGetID},
    {"CLIENTSCONNECTED", HandleGetCLIENTSCONNECTED},
    {"PLV", HandleGetPLV},
    {"GLV", HandleGetGLV},
    {"MAQ", HandleGetMAQ},
};
static const SubMessage SetMessages[] = {
    {"ID", HandleSetID},
    {"CLIENTSCONNECTED", HandleSetCLIENTSCONNECTED},
    {"LOGGED", HandleSetLOGGED},
    {"PLV", HandleSetPLV},
};

static void DispatchSub(VorlanMessage *m, const SubMessage *table, int count)
{
    for (int i = 0; i < count; i++)
        if (strncmp(m->data, table[i].prefix, strlen(table[i].prefix)) == 0) {
            table[i].handler(m);
            return;
        }
}

static void HandleGET(VorlanMessage *m)
{
    DispatchSub(m, GetMessages, (int)(sizeof GetMessages / sizeof GetMessages[0]));
}

static void HandleSET(VorlanMessage *m)
{
    DispatchSub(m, SetMessages, (int)(sizeof SetMessages / sizeof SetMessages[0]));
}

/* ================================================================
   DIS: a peer asks to be cut off; the script may keep it
   ================================================================ */
static void HandleDIS(VorlanMessage *m)
{
    SetData(m->sData, m->data);
    bugprintf(BUG_NEWS, "\nVorlan:SRV: Disconnecting %u client: %s", (unsigned)EVENT_DIS, m->data);
    if (EventRegistered(EVENT_DIS)) {
        bugmessage(BUG_TRACE, "\nDISEVENT");
        RaiseEvent(EVENT_DIS, _VAR(EVENT_DIS), m->sData, m->vSender, m->vReceiver, 1);
        SetData(m->sData, "");
        return;
    }
    if (EventRegistered(EVENT_SERVER)) {
        bugmessage(BUG_TRACE, "\nSERVEREVENT");
        RaiseEvent(EVENT_SERVER, _VAR(EVENT_DIS), m->sData, m->vSender, m->vReceiver, 1);
    }
    if (m->peer) enet_peer_reset(m->peer);
}

/* ================================================================
   The dispatcher
   ================================================================ */
typedef struct MessageType {
    const char *tag;
    MessageHandler handler;
} MessageType;

/* Every message type, in the order the tags are tested. */
static const MessageType MessageTypes[] = {
    {"USR", HandleUSR},         {"GET", HandleGET},   {"SET", HandleSET},
    {"STR", HandleSTR},         {"VAR", HandleVAR},   {"SYNC", HandleSYNC},
    {"UPD", HandleUPD},         {"ECR", HandleECR},   {"ERM", HandleERM},
    {"EUT", HandleEUT},         {"EUS", HandleEUS},   {"EUA", HandleEUA},
    {"EMO", HandleEMO},         {"EFF", HandleEFF},   {"SYNCENT", HandleSYNCENT},
    {"ESY", HandleESY},         {"SSY", HandleSSY},   {"FIL", HandleFIL},
    {"GLO", HandleGLO},         {"PLV", HandlePLV},   {"DIS", HandleDIS},
};

/* The trace of a message never shows a verification key: SET ID is cut
   after its id, GET MAQ after its tag. */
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
    }
    bugprintf(BUG_TRACE, "\nMyId: %u  SenderId: %u  ReceiverId: %u  Type:%s  Data:%.*s",
              (unsigned)VorlanId, (unsigned)m->sender, (unsigned)m->receiver, m->type, shown, data);
}

void ClientParsePacket(STRING *sData, ENetEvent *event, int origin)
{
    if (!event || !event->packet) return;
    VorlanMessage m;
    char *type = NULL, *data = NULL;
    if (!ReadEnvelope(event->packet->data, event->packet->dataLength, &m.sender, &m.receiver,
                      &type, &data, &m.length))
        return;
    m.vSender = _VAR(m.sender);
    m.vReceiver = _VAR(m.receiver);
    m.type = type;
    m.data = data;
    m.sData = sData;
    m.peer = event->peer;
    m.origin = origin;
    TraceMessage(&m);

    int keep = 1;
    if (!isServer && m.receiver != 0 && m.receiver != VorlanId) keep = 0;
    if (keep && origin == ORIGIN_SERVER_HOST && m.sender != 0 &&
        (m.sender < 1 || m.sender >= CLIENT_TABLE_SIZE || Clients[m.sender] != m.peer)) {
        bugprintf(BUG_TRACE, "\nVorlan: message from peer of client %u claiming sender %d dropped",
                  (unsigned)ClientIdOfPeer(m.peer), m.sender);
        keep = 0;
    }

    if (keep) {
        size_t tagLength = strcspn(type, ":");
        for (size_t i = 0; i < sizeof MessageTypes / sizeof MessageTypes[0]; i++) {
            const char *tag = MessageTypes[i].tag;
            if (strlen(tag) == tagLength && strncmp(type, tag, tagLength) == 0) {
                MessageTypes[i].handler(&m);
                break;
            }
        }
    }
    free(type);
    free(data);
}
