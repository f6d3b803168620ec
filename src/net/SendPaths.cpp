/* SendPaths.cpp -- the five send paths and the send mode.
 *
 *   path                 addressing word             ENet call, channel
 *   enet_ClientSend      VorlanId * 64 + receiver    peer_send(serverpeer, low byte of reliable)
 *   enet_ServerSendPeer  0 * 64 + receiver           peer_send(peer, 1)
 *   enet_ServerSendAll   sender * 64 + receiver      host_broadcast(serverhost, 1)
 *   enet_ServerSendId    sender * 64 + receiver      peer_send(Clients[receiver], 1)
 *   enet_Send            routes by role and receiver
 *
 * Every packet is reliable when `reliable` is not 0, unreliable otherwise;
 * the messages a session cannot do without (MustArrive) are reliable in
 * every mode, and a client sends them on channel 1, so that channel 0 of
 * send mode 0 carries unreliable commands only.
 * A message larger than the receiver takes (ENet's packet limit; from a
 * client, the server's SERVER_PACKET_LIMIT) is never dropped silently: the
 * sender writes a diagnostic and the path answers SEND_TOO_LARGE.
 */
#include "net/net.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The addressing word; unsigned arithmetic so that no value can overflow
   it into undefined behaviour.  The receiver must already be one the word
   can carry (see ReceiverRefused); the overflow id 64 travels as 0, which is
   sound only on the paths that deliver to that one peer. */
int AddressingWord(int sender, int receiver)
{
    return (int)((unsigned)sender * RECEIVER_LIMIT + ((unsigned)receiver % RECEIVER_LIMIT));
}

/* 1 (after a level-1 diagnostic) when receiver does not fit the word's six
   bits: a receiver of 64 or more would spill into the sender id, and one
   that is cut would reach other clients.  onePeer: the packet goes to one
   peer only, so the overflow id 64 may stand there (as receiver 0). */
static int ReceiverRefused(int receiver, int onePeer, const char *type)
{
    if (receiver >= 0 && (receiver < RECEIVER_LIMIT || (onePeer && receiver == CLIENT_ID_OVERFLOW)))
        return 0;
    bugprintf(BUG_INIT, "\nVorlan: receiver %d is outside 0..63; %s not sent", receiver,
              type ? type : "");
    return 1;
}

/* What a session cannot do without: ids and the login state (SET), the
   forms (CAP), creations, removals and morphs, the synchronisation with its
   whole answer and the state requests, the login and player rows (PLV, GET
   MAQ).  A lost one is never sent again, so it is never sent unreliably. */
static const char *const cMustArrive[] = {"SET", "CAP", "ECR", "ERM", "EMO", "SYNC", "SYNCENT",
                                          "SYD", "OWN", "ESY", "SSY", "PLV"};
enum { MUST_ARRIVE_TYPES = (int)(sizeof cMustArrive / sizeof cMustArrive[0]) };

int MustArrive(const char *type, const void *data, int length)
{
    if (!type) return 0;
    for (int i = 0; i < MUST_ARRIVE_TYPES; i++)
        if (strcmp(type, cMustArrive[i]) == 0) return 1;
    return strcmp(type, "GET") == 0 && data && length >= 3 && memcmp(data, "MAQ", 3) == 0;
}

enet_uint32 SendModeFlags(const char *type, const void *data, int length)
{
    return reliable || MustArrive(type, data, length) ? ENET_PACKET_FLAG_RELIABLE : 0;
}

/* The client's channel for a packet of these flags: the send mode's, and
   channel 1 for what goes reliably in send mode 0. */
static int ClientChannel(enet_uint32 flags)
{
    if (reliable == 0 && (flags & ENET_PACKET_FLAG_RELIABLE)) return SERVER_CHANNEL;
    return reliable & 0xff;
}

/* A client talks only to its server, which takes SERVER_PACKET_LIMIT: a
   larger packet would be refused there and hold the client's channel, so it
   is refused here, at the sender. */
size_t MaxPacketSize(ENetHost *h)
{
    if (h && h == clienthost) return (size_t)SERVER_PACKET_LIMIT;
    return (size_t)SEND_PACKET_LIMIT;
}

ENetPacket *MakePacket(ENetHost *limitHost, int word, const char *type, const void *data,
                       int length, size_t *imageSize, int *tooLarge)
{
    return MakePacketFlags(limitHost, word, type, data, length, imageSize, tooLarge,
                           SendModeFlags(type, data, length));
}

ENetPacket *MakePacketFlags(ENetHost *limitHost, int word, const char *type, const void *data,
                            int length, size_t *imageSize, int *tooLarge, enet_uint32 flags)
{
    *tooLarge = 0;
    if (length < 0) return NULL;
    if (!data) length = 0;
    /* The envelope is written straight into the packet: no image between. */
    size_t size = CodecEnvelopeSize(type, (uint32_t)length);
    *imageSize = size;
    if (size > MaxPacketSize(limitHost)) {
        *tooLarge = 1;
        bugprintf(BUG_NEWS, "\nVorlan: message %s of %lu bytes is over the packet limit of %lu bytes; not sent.",
                  type ? type : "", (unsigned long)size, (unsigned long)MaxPacketSize(limitHost));
        return NULL;
    }
    ENetPacket *packet = enet_packet_create(NULL, size, flags);
    if (!packet) return NULL;
    if (CodecWriteEnvelope(packet->data, size, word, type, data, (uint32_t)length) != size) {
        enet_packet_destroy(packet);
        return NULL;
    }
    return packet;
}

size_t OpenSendLimit(ENetHost *h)
{
    size_t was = h->maximumPacketSize;
    h->maximumPacketSize = (size_t)SEND_PACKET_LIMIT;
    return was;
}

/* Hands the packet to a peer; a packet ENet refuses (a peer no longer
   connected) is released.  0 queued, SEND_REFUSED refused. */
static int SendToPeer(ENetPeer *p, int channel, ENetPacket *packet)
{
    size_t was = OpenSendLimit(p->host);
    int sent = SessionPeerSend(p, (enet_uint8)channel, packet) == 0;
    p->host->maximumPacketSize = was;
    if (sent) {
        if (packet->referenceCount == 0) enet_packet_destroy(packet); /* a sealed copy went */
        return 0;
    }
    enet_packet_destroy(packet);
    return SEND_REFUSED;
}

/* The channel of one message whose reliability the caller chose: channel 1
   for reliable, USER_UNRELIABLE_CHANNEL for unreliable, which no node sends
   reliable commands on (a client's reliable messages take channel 1 in every
   send mode, the server sends only on 1 and state on 2). */
static int ChosenChannel(enet_uint32 flags)
{
    return (flags & ENET_PACKET_FLAG_RELIABLE) ? SERVER_CHANNEL : USER_UNRELIABLE_CHANNEL;
}

/* A client's send with the flags given; channel < 0: the send mode's. */
static int ClientSendFlags(int receiver, const char *type, const void *data, int length, enet_uint32 flags,
                           int chosen)
{
    if (!serverpeer) return 0;
    if (ReceiverRefused(receiver, 0, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacketFlags(clienthost, AddressingWord(VorlanId, receiver), type, data,
                                         length, &size, &tooLarge, flags);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    int channel = chosen >= 0 ? chosen : ClientChannel(packet->flags);
    if (channel >= SEND_MODE_CHANNELS) {
        /* Only channels 0 and 1 belong to the send modes. */
        enet_packet_destroy(packet);
        return SEND_REFUSED;
    }
    sendBytesClient += (uint32_t)size;
    int sent = SendToPeer(serverpeer, channel, packet);
    if (sent == 0) TrafficSent(serverpeer, type, size);
    return sent;
}

int enet_ClientSend(int receiver, const char *type, const void *data, int length)
{
    return ClientSendFlags(receiver, type, data, length, SendModeFlags(type, data, length), -1);
}

int enet_ClientSendChosen(int receiver, const char *type, const void *data, int length, enet_uint32 flags)
{
    return ClientSendFlags(receiver, type, data, length, flags, ChosenChannel(flags));
}

static int SendPeerFlags(ENetPeer *p, int receiver, const char *type, const void *data, int length,
                         enet_uint32 flags)
{
    if (!p) return 0;
    if (ReceiverRefused(receiver, 1, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacketFlags(p->host, AddressingWord(0, receiver), type, data, length,
                                         &size, &tooLarge, flags);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    int sent = SendToPeer(p, SERVER_CHANNEL, packet);
    if (sent == 0) TrafficSent(p, type, size);
    return sent;
}

int enet_ServerSendPeer(ENetPeer *p, int receiver, const char *type, const void *data, int length)
{
    return SendPeerFlags(p, receiver, type, data, length, SendModeFlags(type, data, length));
}

int enet_ServerSendPeerReliable(ENetPeer *p, int receiver, const char *type, const void *data, int length)
{
    return SendPeerFlags(p, receiver, type, data, length, ENET_PACKET_FLAG_RELIABLE);
}

static int ServerSendAllFlags(int sender, int receiver, const char *type, const void *data, int length,
                              enet_uint32 flags, int channel)
{
    if (!serverhost) return 0;
    if (ReceiverRefused(receiver, 0, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacketFlags(serverhost, AddressingWord(sender, receiver), type, data, length,
                                         &size, &tooLarge, flags);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    size_t was = OpenSendLimit(serverhost);
    TrafficSentAll(serverhost, type, size);
    SessionBroadcast(serverhost, (enet_uint8)channel, packet); /* releases it when no peer took it */
    serverhost->maximumPacketSize = was;
    if (verbose >= BUG_TRACE) {
        static char trace[TRACE_SCRATCH_SIZE];
        snprintf(trace, sizeof trace, "\nServersendAll:%u:%u:%s:%.*s:%u", (unsigned)sender,
                 (unsigned)receiver, type ? type : "", data ? length : 0,
                 data ? (const char *)data : "", (unsigned)size);
        bugmessage(BUG_TRACE, trace);
    }
    return 0;
}

int enet_ServerSendAll(int sender, int receiver, const char *type, const void *data, int length)
{
    return ServerSendAllFlags(sender, receiver, type, data, length, SendModeFlags(type, data, length),
                              SERVER_CHANNEL);
}

static int ServerSendIdFlags(int sender, int receiver, const char *type, const void *data, int length,
                             enet_uint32 flags, int channel)
{
    if (receiver < 0 || receiver >= CLIENT_TABLE_SIZE || !Clients[receiver]) return 1;
    ENetPeer *p = Clients[receiver];
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacketFlags(p->host, AddressingWord(sender, receiver), type, data, length,
                                         &size, &tooLarge, flags);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    int sent = SendToPeer(p, channel, packet);
    if (sent == 0) TrafficSent(p, type, size);
    return sent;
}

int enet_ServerSendId(int sender, int receiver, const char *type, const void *data, int length)
{
    return ServerSendIdFlags(sender, receiver, type, data, length, SendModeFlags(type, data, length),
                             SERVER_CHANNEL);
}

int enet_ServerSendChosen(int sender, int receiver, const char *type, const void *data, int length,
                          enet_uint32 flags)
{
    if (receiver == 0) return ServerSendAllFlags(sender, 0, type, data, length, flags, ChosenChannel(flags));
    return ServerSendIdFlags(sender, receiver, type, data, length, flags, ChosenChannel(flags));
}

/* ================================================================
   Relays of received bytes
   ================================================================ */
ENetPacket *RelayPacket(VorlanMessage *m, const char *type, int sender, int receiver, enet_uint32 flags)
{
    if (!m || !m->packet || !m->envelope || m->envelope->swap) return NULL;
    /* Only a type of exactly the text a new envelope would carry. */
    size_t typeLength = strlen(type);
    if (m->envelope->typeLength != typeLength || memcmp(m->envelope->type, type, typeLength) != 0) return NULL;
    int word = AddressingWord(sender, receiver);
    ENetPacket *p = m->packet;
    if (p == pServerDispatchPacket && m->origin == ORIGIN_SERVER_HOST) {
        /* The received packet goes out itself.  It is rewritten only while
           the service's reference is the only one; once queued it is never
           changed, so a relay with another word gets a copy. */
        if (p->referenceCount == 1) {
            SetEnvelopeWord(p->data, m->envelope, word);
            p->flags = flags;
            m->relayWord = word;
            m->relayFlags = flags;
            return p;
        }
        if (m->relayWord == word && m->relayFlags == flags) return p;
    }
    ENetPacket *copy = enet_packet_create(p->data, p->dataLength, flags);
    if (copy) SetEnvelopeWord(copy->data, m->envelope, word);
    return copy;
}

int enet_RelayAll(VorlanMessage *m, const char *type, int sender, int receiver)
{
    if (!serverhost) return 0;
    if (ReceiverRefused(receiver, 0, type)) return 1;
    ENetPacket *packet = RelayPacket(m, type, sender, receiver, SendModeFlags(type, m->data, m->length));
    if (!packet) return enet_ServerSendAll(sender, receiver, type, m->data, m->length);
    size_t size = packet->dataLength;
    size_t was = OpenSendLimit(serverhost);
    TrafficSentAll(serverhost, type, size);
    /* The broadcast releases a packet no peer took; the received one keeps
       the service's reference, so it never goes here. */
    SessionBroadcast(serverhost, SERVER_CHANNEL, packet);
    serverhost->maximumPacketSize = was;
    if (verbose >= BUG_TRACE) {
        static char trace[TRACE_SCRATCH_SIZE];
        snprintf(trace, sizeof trace, "\nServersendAll:%u:%u:%s:%.*s:%u", (unsigned)sender,
                 (unsigned)receiver, type, m->length, m->data, (unsigned)size);
        bugmessage(BUG_TRACE, trace);
    }
    return 0;
}

int enet_RelayId(VorlanMessage *m, const char *type, int sender, int receiver)
{
    if (receiver < 0 || receiver >= CLIENT_TABLE_SIZE || !Clients[receiver]) return 1;
    ENetPacket *packet = RelayPacket(m, type, sender, receiver, SendModeFlags(type, m->data, m->length));
    if (!packet) return enet_ServerSendId(sender, receiver, type, m->data, m->length);
    ENetPeer *p = Clients[receiver];
    size_t size = packet->dataLength;
    if (packet != m->packet) {
        int result = SendToPeer(p, SERVER_CHANNEL, packet);
        if (result == 0) TrafficSent(p, type, size);
        return result;
    }
    size_t was = OpenSendLimit(p->host);
    int sent = SessionPeerSend(p, SERVER_CHANNEL, packet) == 0;   /* refused: it stays the service's */
    p->host->maximumPacketSize = was;
    if (sent) TrafficSent(p, type, size);
    return sent ? 0 : SEND_REFUSED;
}

int enet_Relay(VorlanMessage *m, const char *type, int sender, int receiver)
{
    if (m->length == 0) return 1;
    int result;
    if (!isServer)
        result = enet_ClientSend(receiver, type, m->data, m->length);
    else if (receiver == 0)
        result = enet_RelayAll(m, type, sender, 0);
    else if (receiver != VorlanId)
        result = enet_RelayId(m, type, sender, receiver);
    else
        result = 0; /* the server's own id: nothing to send */
    return result == SEND_TOO_LARGE ? SEND_TOO_LARGE : 0;
}

int enet_Send(int sender, int receiver, const char *type, const void *data, int length)
{
    if (length == 0) return 1;
    int result;
    if (!isServer)
        result = enet_ClientSend(receiver, type, data, length);
    else if (receiver == 0)
        result = enet_ServerSendAll(sender, 0, type, data, length);
    else if (receiver != VorlanId)
        result = enet_ServerSendId(sender, receiver, type, data, length);
    else
        result = 0; /* the server's own id: nothing to send */
    return result == SEND_TOO_LARGE ? SEND_TOO_LARGE : 0;
}

extern "C" VORLAN_API var Vorlan_SetSendMode(var mode)
{
    int previous = reliable;
    reliable = _INT(mode);
    return _VAR(previous);
}

extern "C" VORLAN_API var Vorlan_GetSendMode(void)
{
    return _VAR(reliable);
}
