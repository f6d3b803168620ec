/* SendPaths.cpp -- the five send paths and the send mode.
 *
 *   path                 addressing word             ENet call, channel
 *   enet_ClientSend      VorlanId * 64 + receiver    peer_send(serverpeer, low byte of reliable)
 *   enet_ServerSendPeer  0 * 64 + receiver           peer_send(peer, 1)
 *   enet_ServerSendAll   sender * 64 + receiver      host_broadcast(serverhost, 1)
 *   enet_ServerSendId    sender * 64 + receiver      peer_send(Clients[receiver], 1)
 *   enet_Send            routes by role and receiver
 *
 * Every packet is reliable when `reliable` is not 0, unreliable otherwise.
 * A message larger than ENet's packet limit is never dropped silently: the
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

size_t MaxPacketSize(ENetHost *h)
{
    (void)h;
    return (size_t)SEND_PACKET_LIMIT;
}

ENetPacket *MakePacket(ENetHost *limitHost, int word, const char *type, const void *data,
                       int length, size_t *imageSize, int *tooLarge)
{
    *tooLarge = 0;
    size_t size = 0;
    void *image = PackEnvelope(word, type, data, length, &size);
    if (!image) return NULL;
    *imageSize = size;
    if (size > MaxPacketSize(limitHost)) {
        *tooLarge = 1;
        bugprintf(BUG_NEWS, "\nVorlan: message %s of %lu bytes is over the packet limit of %lu bytes; not sent.",
                  type ? type : "", (unsigned long)size, (unsigned long)MaxPacketSize(limitHost));
        free(image);
        return NULL;
    }
    ENetPacket *packet = enet_packet_create(image, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    free(image);
    return packet;
}

/* ENet checks a packet against its host's maximumPacketSize both when it
   is sent and when it arrives.  The server host keeps the small limit of
   what peers may send it, and opens it to the send limit only while it
   queues a packet of its own. */
static size_t OpenSendLimit(ENetHost *h)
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
    int sent = enet_peer_send(p, (enet_uint8)channel, packet) == 0;
    p->host->maximumPacketSize = was;
    if (sent) return 0;
    enet_packet_destroy(packet);
    return SEND_REFUSED;
}

int enet_ClientSend(int receiver, const char *type, const void *data, int length)
{
    if (!serverpeer) return 0;
    if (ReceiverRefused(receiver, 0, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacket(clienthost, AddressingWord(VorlanId, receiver), type, data,
                                    length, &size, &tooLarge);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    sendBytesClient += (uint32_t)size;
    return SendToPeer(serverpeer, reliable & 0xff, packet);
}

int enet_ServerSendPeer(ENetPeer *p, int receiver, const char *type, const void *data, int length)
{
    if (!p) return 0;
    if (ReceiverRefused(receiver, 1, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacket(p->host, AddressingWord(0, receiver), type, data, length,
                                    &size, &tooLarge);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    return SendToPeer(p, SERVER_CHANNEL, packet);
}

int enet_ServerSendAll(int sender, int receiver, const char *type, const void *data, int length)
{
    if (!serverhost) return 0;
    if (ReceiverRefused(receiver, 0, type)) return 1;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacket(serverhost, AddressingWord(sender, receiver), type, data, length,
                                    &size, &tooLarge);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    size_t was = OpenSendLimit(serverhost);
    enet_host_broadcast(serverhost, SERVER_CHANNEL, packet); /* releases it when no peer took it */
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

int enet_ServerSendId(int sender, int receiver, const char *type, const void *data, int length)
{
    if (receiver < 0 || receiver >= CLIENT_TABLE_SIZE || !Clients[receiver]) return 1;
    ENetPeer *p = Clients[receiver];
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacket(p->host, AddressingWord(sender, receiver), type, data, length,
                                    &size, &tooLarge);
    if (!packet) return tooLarge ? SEND_TOO_LARGE : 0;
    return SendToPeer(p, SERVER_CHANNEL, packet);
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
