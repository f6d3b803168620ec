/* Traffic.cpp -- the traffic profile: messages and bytes sent and received
 * per message type and per peer, the server host's rate windows, and the
 * text of Vorlan_TrafficStats.
 *
 * Bytes are whole envelopes (ENet's headers and acknowledgements are not
 * counted); a message sent to several peers counts once per peer, as it
 * leaves once per peer.  Sends are counted where a send path hands a packet
 * to ENet, receipts where the dispatcher reads the envelope.  A count is a
 * tag lookup over at most TRAFFIC_TYPE_LIMIT integers and four additions.
 *
 * Text of Vorlan_TrafficStats (one JSON object, numbers only, no spaces):
 *   {"types":{"EUT":{"sent":[messages,bytes],"recv":[messages,bytes]},...},
 *    "peers":[{"host":"server","id":1,"rtt":ms,"loss":ratio,"queue":commands,
 *              "inflight":commands,"sent":[messages,bytes],"recv":[messages,bytes],
 *              "refused":{"entity":n,"shared":n,"create":n,"limit":n}},...]}
 * Types in order of first use; "?" is every envelope that is not one or has
 * a tag no row takes.  Peers: the server host's connected peers by client
 * id (0 while the peer has none), then the client host's server ("host":
 * "client", id 0).  "refused" counts what authority mode dropped from
 * that peer, by kind (REFUSED_*); only server host peers have it.
 * Once a host has started, the text ends in
 *   ,"counts":{"entities":n,"vars":n,"strings":n}
 * (TrafficObjectCounts), the objects this node replicates now.
 */
#include "net/net.h"

#include <enet/list.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

TrafficType TrafficTypes[TRAFFIC_TYPE_LIMIT];
int nTrafficTypes = 1; /* slot 0 is "?" */
TrafficCount TrafficPeerSent[TRAFFIC_PEER_SLOTS];
TrafficCount TrafficPeerRecv[TRAFFIC_PEER_SLOTS];
uint64_t TrafficPeerRefused[TRAFFIC_PEER_SLOTS][REFUSED_KINDS];

/* The server host's rate windows, as ClientHost.cpp keeps the client's. */
static uint32_t sendBytesServer = 0, recvBytesServer = 0;     /* bytes in the current window */
static uint32_t sendPerSecServer = 0, recvPerSecServer = 0;   /* bytes/s of the last closed window */
static uint32_t sendAllServer = 0, recvAllServer = 0;         /* totals in whole KiB */
static double tServerLast = 0.0, fServerIntervall = 0.0;

static char cTrafficText[TRAFFIC_TEXT_SIZE]; /* the latest Vorlan_TrafficStats text */

void (*TrafficObjectCounts)(int counts[TRAFFIC_COUNT_KINDS]) = NULL;

/* The tag of type (up to its first ':', at most 8 characters) as one number. */
static uint64_t TagKey(const char *type)
{
    uint64_t key = 0;
    for (int i = 0; i < 8 && type[i] != '\0' && type[i] != ':'; i++) key |= (uint64_t)(unsigned char)type[i] << (8 * i);
    return key;
}

int TrafficTypeSlot(const char *type)
{
    if (!type || !type[0] || type[0] == ':') return 0;
    uint64_t key = TagKey(type);
    for (int i = 1; i < nTrafficTypes; i++)
        if (TrafficTypes[i].key == key) return i;
    if (nTrafficTypes == TRAFFIC_TYPE_LIMIT) return 0;
    TrafficType *t = &TrafficTypes[nTrafficTypes];
    t->key = key;
    for (int i = 0; i < TRAFFIC_TAG_SIZE - 1 && (key >> (8 * i) & 0xff); i++) {
        char c = (char)(key >> (8 * i) & 0xff);
        /* the text goes into JSON as it is: only plain characters */
        t->tag[i] = ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') ? c : '_';
    }
    return nTrafficTypes++;
}

/* The counting slot of p: its server host slot, TRAFFIC_CLIENT_SLOT for the
   client host's server, -1 for anything else. */
static int PeerSlot(const ENetPeer *p)
{
    if (!p) return -1;
    if (serverhost && p >= serverhost->peers && p < serverhost->peers + serverhost->peerCount) {
        int slot = (int)(p - serverhost->peers);
        return slot < SERVER_PEERS ? slot : -1;
    }
    if (clienthost && p >= clienthost->peers && p < clienthost->peers + clienthost->peerCount)
        return TRAFFIC_CLIENT_SLOT;
    return -1;
}

/* Counts a message of type slot t sent to p. */
static void TrafficSentSlot(const ENetPeer *p, TrafficType *t, size_t bytes)
{
    t->sent.messages++;
    t->sent.bytes += bytes;
    int slot = PeerSlot(p);
    if (slot < 0) return;
    TrafficPeerSent[slot].messages++;
    TrafficPeerSent[slot].bytes += bytes;
    if (slot != TRAFFIC_CLIENT_SLOT) sendBytesServer += (uint32_t)bytes;
}

void TrafficSent(const ENetPeer *p, const char *type, size_t bytes)
{
    TrafficSentSlot(p, &TrafficTypes[TrafficTypeSlot(type)], bytes);
}

void TrafficSentAll(ENetHost *h, const char *type, size_t bytes)
{
    if (!h) return;
    TrafficType *t = &TrafficTypes[TrafficTypeSlot(type)];   /* looked up once, not per peer */
    /* ENet counts its CONNECTED and DISCONNECT_LATER peers in connectedPeers:
       past the last of them no peer is connected. */
    size_t left = h->connectedPeers;
    for (size_t i = 0; i < h->peerCount && left > 0; i++) {
        ENetPeerState st = h->peers[i].state;
        if (st == ENET_PEER_STATE_CONNECTED || st == ENET_PEER_STATE_DISCONNECT_LATER) left--;
        if (st == ENET_PEER_STATE_CONNECTED) TrafficSentSlot(&h->peers[i], t, bytes);
    }
}

void TrafficReceived(const ENetPeer *p, const char *type, size_t bytes)
{
    TrafficType *t = &TrafficTypes[type ? TrafficTypeSlot(type) : 0];
    t->recv.messages++;
    t->recv.bytes += bytes;
    int slot = PeerSlot(p);
    if (slot < 0) return;
    TrafficPeerRecv[slot].messages++;
    TrafficPeerRecv[slot].bytes += bytes;
    if (slot != TRAFFIC_CLIENT_SLOT) recvBytesServer += (uint32_t)bytes;
}

void TrafficRefused(const ENetPeer *p, int kind)
{
    int slot = PeerSlot(p);
    if (slot < 0 || slot == TRAFFIC_CLIENT_SLOT || kind < 0 || kind >= REFUSED_KINDS) return;
    TrafficPeerRefused[slot][kind]++;
}

void TrafficServerWindow(void)
{
    double now = timestamp();
    fServerIntervall = now - tServerLast;
    if (fServerIntervall > 1.0) {
        sendPerSecServer = (uint32_t)(sendBytesServer / fServerIntervall);
        recvPerSecServer = (uint32_t)(recvBytesServer / fServerIntervall);
        sendAllServer += sendBytesServer / 1024;
        recvAllServer += recvBytesServer / 1024;
        sendBytesServer = recvBytesServer = 0;
        tServerLast = now;
    }
}

var TrafficServerStats(int which)
{
    switch (which) {
    case 1: return _VAR(fServerIntervall);
    case 2: return _VAR((int)recvAllServer);
    case 3: return _VAR((int)recvPerSecServer);
    case 4: return _VAR((int)sendAllServer);
    case 5: return _VAR((int)sendPerSecServer);
    default: return 0;
    }
}

var TrafficServerPing(void)
{
    if (!serverhost) return 0;
    uint64_t sum = 0;
    int n = 0;
    for (size_t i = 0; i < serverhost->peerCount; i++) {
        ENetPeer *p = &serverhost->peers[i];
        if (p->state != ENET_PEER_STATE_CONNECTED) continue;
        enet_peer_ping(p);
        sum += p->roundTripTime;
        n++;
    }
    return n ? _VAR((int)((sum + n / 2) / (uint64_t)n)) : 0;
}

/* ================================================================
   The text
   ================================================================ */

/* Appends to cTrafficText at *used; the text is sized for every type and
   peer, so a cut never happens in practice, and a cut leaves the text as
   far as it got (still NUL-terminated). */
static void Append(int *used, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void Append(int *used, const char *format, ...)
{
    if (*used >= TRAFFIC_TEXT_SIZE - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(cTrafficText + *used, (size_t)(TRAFFIC_TEXT_SIZE - *used), format, args);
    va_end(args);
    if (n > 0) *used = *used + n < TRAFFIC_TEXT_SIZE - 1 ? *used + n : TRAFFIC_TEXT_SIZE - 1;
}

static void AppendPeer(int *used, int *first, const char *host, int id, const ENetPeer *p, int slot)
{
    /* The loss goes through the codec: a comma locale must not break the JSON. */
    char loss[TRAFFIC_NUMBER_SIZE];
    CodecPrint(loss, sizeof loss, "%.4f", (double)p->packetLoss / ENET_PEER_PACKET_LOSS_SCALE);
    Append(used, "%s{\"host\":\"%s\",\"id\":%d,\"rtt\":%u,\"loss\":%s,\"queue\":%u,\"inflight\":%u,"
                 "\"sent\":[%llu,%llu],\"recv\":[%llu,%llu]",
           *first ? "" : ",", host, id, (unsigned)p->roundTripTime, loss,
           (unsigned)enet_list_size((ENetList *)&p->outgoingCommands),
           (unsigned)enet_list_size((ENetList *)&p->sentReliableCommands),
           (unsigned long long)TrafficPeerSent[slot].messages, (unsigned long long)TrafficPeerSent[slot].bytes,
           (unsigned long long)TrafficPeerRecv[slot].messages, (unsigned long long)TrafficPeerRecv[slot].bytes);
    if (slot != TRAFFIC_CLIENT_SLOT) {
        const uint64_t *r = TrafficPeerRefused[slot];
        Append(used, ",\"refused\":{\"entity\":%llu,\"shared\":%llu,\"create\":%llu,\"limit\":%llu}",
               (unsigned long long)r[REFUSED_ENTITY], (unsigned long long)r[REFUSED_SHARED],
               (unsigned long long)r[REFUSED_CREATE], (unsigned long long)r[REFUSED_LIMIT]);
    }
    Append(used, "}");
    *first = 0;
}

const char *TrafficText(void)
{
    int used = 0;
    Append(&used, "{\"types\":{");
    int first = 1;
    for (int i = 0; i < nTrafficTypes; i++) {
        const TrafficType *t = &TrafficTypes[i];
        if (t->sent.messages == 0 && t->recv.messages == 0) continue;
        Append(&used, "%s\"%s\":{\"sent\":[%llu,%llu],\"recv\":[%llu,%llu]}", first ? "" : ",",
               i == 0 ? "?" : t->tag, (unsigned long long)t->sent.messages, (unsigned long long)t->sent.bytes,
               (unsigned long long)t->recv.messages, (unsigned long long)t->recv.bytes);
        first = 0;
    }
    Append(&used, "},\"peers\":[");
    first = 1;
    if (serverhost)
        for (size_t i = 0; i < serverhost->peerCount && i < SERVER_PEERS; i++) {
            ENetPeer *p = &serverhost->peers[i];
            if (p->state == ENET_PEER_STATE_CONNECTED) AppendPeer(&used, &first, "server", ClientIdOfPeer(p), p, (int)i);
        }
    if (clienthost && serverpeer && serverpeer->state == ENET_PEER_STATE_CONNECTED)
        AppendPeer(&used, &first, "client", 0, serverpeer, TRAFFIC_CLIENT_SLOT);
    Append(&used, "]");
    if (TrafficObjectCounts) {
        int counts[TRAFFIC_COUNT_KINDS] = {0, 0, 0};
        TrafficObjectCounts(counts);
        Append(&used, ",\"counts\":{\"entities\":%d,\"vars\":%d,\"strings\":%d}", counts[TRAFFIC_COUNT_ENTITIES],
               counts[TRAFFIC_COUNT_VARS], counts[TRAFFIC_COUNT_STRINGS]);
    }
    Append(&used, "}");
    return cTrafficText;
}

extern "C" VORLAN_API var Vorlan_TrafficStats(STRING *text)
{
    const char *t = TrafficText();
    if (text) str_cpy(text, t);
    return _VAR((int)strlen(t));
}
