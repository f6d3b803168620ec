/* DatagramGuard.cpp -- what one source may make the server host hold.
 *
 * ENet 1.3.17 takes a fragment whose count does not fit its total length (a
 * million fragments of a one-byte packet keeps a 128 KiB map and counts one
 * byte against the peer's waiting limit), it refuses a connect only when
 * address, port and connect id all repeat, and a peer's time-outs are those
 * of the plug-in only from its connect event on.  Here:
 *   - every datagram of a connected peer is read before ENet handles it (the
 *     host's intercept); one with a fragment that no honest sender builds is
 *     dropped whole and its sender marked for a disconnect, and a fragment
 *     that would start another unfinished packet past
 *     FRAGMENTED_PACKETS_PER_PEER is dropped (the sender sends it again);
 *   - ENet's own count of peers per address (duplicatePeers) is set to
 *     nPeersPerAddress;
 *   - after each service the detection time is applied to peers that are
 *     still connecting, and a connected peer that has not identified itself
 *     within the detection time (nPeerTimeoutMs) is disconnected.
 */
#include "net/net.h"

#include <enet/list.h>
#include <enet/time.h>
#include <stddef.h>
#include <string.h>

int nPeersPerAddress = PEERS_PER_ADDRESS_DEFAULT;

/* The connection each server slot had when it was first seen connected, and
   when; the pair resets when another connection takes the slot. */
static enet_uint32 nGuardConnectId[SERVER_PEERS]; /* 0: none seen */
static enet_uint32 tGuardConnectedAt[SERVER_PEERS];
static unsigned char nGuardIdentified[SERVER_PEERS]; /* 1: identified, the deadline no longer applies */

/* The smallest fragment ENet sends: the minimum MTU less the protocol
   header with its sent time, a checksum and the fragment command. */
static size_t SmallestFragment(void)
{
    return ENET_PROTOCOL_MINIMUM_MTU - sizeof(ENetProtocolHeader) - sizeof(enet_uint32) -
           sizeof(ENetProtocolSendFragment);
}

/* Unfinished fragmented packets of p (reliable and unreliable, every
   channel), and whether one of them is the packet starting at `start` on
   `channel`. */
static int UnfinishedPackets(const ENetPeer *p, int channel, int reliable, enet_uint16 start, int *known)
{
    int n = 0;
    *known = 0;
    for (size_t k = 0; p->channels && k < p->channelCount; k++) {
        for (int r = 0; r < 2; r++) {
            ENetList *q = r ? &p->channels[k].incomingReliableCommands : &p->channels[k].incomingUnreliableCommands;
            for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it)) {
                const ENetIncomingCommand *c = (const ENetIncomingCommand *)it;
                if (c->fragmentsRemaining == 0) continue;
                n++;
                enet_uint16 seq = r ? c->reliableSequenceNumber : c->unreliableSequenceNumber;
                if ((int)k == channel && r == reliable && seq == start) *known = 1;
            }
        }
    }
    return n;
}

/* A fragment no honest ENet sender builds: more fragments than its total
   length can be cut into (ENet cuts at its MTU, never below the minimum),
   none, a number outside the count, a total over the host's packet limit,
   or a piece that does not lie inside the total. */
static int FragmentImpossible(const ENetHost *h, const ENetProtocolSendFragment *f, size_t length)
{
    enet_uint32 count = ENET_NET_TO_HOST_32(f->fragmentCount);
    enet_uint32 number = ENET_NET_TO_HOST_32(f->fragmentNumber);
    enet_uint32 offset = ENET_NET_TO_HOST_32(f->fragmentOffset);
    enet_uint32 total = ENET_NET_TO_HOST_32(f->totalLength);
    size_t piece = SmallestFragment();
    if (count == 0 || count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT || number >= count) return 1;
    if (total == 0 || total > h->maximumPacketSize || offset >= total || length > total - offset) return 1;
    return (size_t)count > ((size_t)total + piece - 1) / piece;
}

/* Level 2: a connect datagram gets a slot only with its cookie when it asks
   for a session, and only while fewer than SESSION_REFUSAL_SLOTS others are
   connecting when it does not (so that such a client can be told why it is
   refused, while a flood of them leaves the other slots free). */
static int ConnectGuard(ENetHost *h, enet_uint16 flags)
{
    size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof(enet_uint16);
    if (h->checksum) header += sizeof(enet_uint32);
    if (h->receivedDataLength < header + sizeof(ENetProtocolConnect)) return GUARD_PASS;   /* ENet drops it */
    ENetProtocolConnect c;
    memcpy(&c, h->receivedData + header, sizeof c);
    if ((c.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return GUARD_PASS;
    if (SessionAnnounced(ENET_NET_TO_HOST_32(c.data)))
        return SessionCookieCheck(h, ENET_NET_TO_HOST_32(c.connectID), h->receivedDataLength) ? GUARD_PASS : GUARD_DROP;
    int others = 0;
    for (size_t i = 0; i < h->peerCount; i++) {
        const ENetPeer *p = &h->peers[i];
        if (p->state >= ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && p->state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED &&
            !SessionAnnounced(p->eventData)) {
            /* A connect sent again by a peer that has its slot already. */
            if (p->address.host == h->receivedAddress.host && p->address.port == h->receivedAddress.port &&
                p->connectID == c.connectID)
                return GUARD_PASS;
            others++;
        }
    }
    return others < SESSION_REFUSAL_SLOTS ? GUARD_PASS : GUARD_DROP;
}

int DatagramGuard(ENetHost *h, int *slot)
{
    *slot = -1;
    if (h && h == clienthost) return SessionClientCookie(h) ? GUARD_DROP : GUARD_PASS;
    if (!h || h != serverhost) return GUARD_PASS;
    h->duplicatePeers = (size_t)nPeersPerAddress;
    const enet_uint8 *data = h->receivedData, *end = data + h->receivedDataLength;
    enet_uint16 word;
    if (h->receivedDataLength < sizeof word) return GUARD_PASS;
    memcpy(&word, data, sizeof word);
    word = ENET_NET_TO_HOST_16(word);
    enet_uint16 flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
    enet_uint16 peerID = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if (peerID == ENET_PROTOCOL_MAXIMUM_PEER_ID && nSecurityLevel >= 2 && !(flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED))
        return ConnectGuard(h, flags);
    /* A compressed datagram is not read here; this host has no compressor,
       so ENet drops it itself. */
    if ((flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) || peerID >= h->peerCount || peerID >= SERVER_PEERS)
        return GUARD_PASS;
    ENetPeer *p = &h->peers[peerID];
    if (p->state != ENET_PEER_STATE_CONNECTED || h->receivedAddress.host != p->address.host ||
        h->receivedAddress.port != p->address.port)
        return GUARD_PASS;
    size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof word;
    if (h->checksum) header += sizeof(enet_uint32);
    const enet_uint8 *cur = data + header;
    int verdict = GUARD_PASS;
    while (cur < end) {
        enet_uint8 number = cur[0] & ENET_PROTOCOL_COMMAND_MASK;
        if (number >= ENET_PROTOCOL_COMMAND_COUNT) break;
        size_t size = DatagramCommandSize(cur[0]);
        if (size == 0 || (size_t)(end - cur) < size) break;
        size_t length = DatagramCommandDataLength(cur, number);
        ENetProtocol c;
        /* only a fragment is read whole: the rest need their length alone */
        int fragment = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT ||
                       number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
        if (fragment) memcpy(&c, cur, sizeof c.sendFragment);
        cur += size;
        if (fragment) {
            if (FragmentImpossible(h, &c.sendFragment, length)) {
                *slot = peerID;
                return GUARD_DROP_PEER;
            }
            int reliableFragment = number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT, known = 0;
            enet_uint16 start = ENET_NET_TO_HOST_16(c.sendFragment.startSequenceNumber);
            if (ENET_NET_TO_HOST_32(c.sendFragment.fragmentCount) > 1 &&
                UnfinishedPackets(p, c.header.channelID, reliableFragment, start, &known) >= FRAGMENTED_PACKETS_PER_PEER &&
                !known)
                verdict = GUARD_DROP;
        }
        if ((size_t)(end - cur) < length) break;
        cur += length;
    }
    return verdict;
}

void DatagramGuardAfterService(ENetHost *h)
{
    if (!h || h != serverhost) return;
    enet_uint32 now = h->serviceTime;
    size_t n = h->peerCount < (size_t)SERVER_PEERS ? h->peerCount : (size_t)SERVER_PEERS;
    for (size_t i = 0; i < n; i++) {
        ENetPeer *p = &h->peers[i];
        if (p->state >= ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && p->state <= ENET_PEER_STATE_CONNECTION_SUCCEEDED) {
            /* Not yet connected: ENet's own time-outs would hold the slot
               for half a minute. */
            if (p->timeoutMaximum != (enet_uint32)nPeerTimeoutMs) ApplyPeerTimeout(p);
            continue;
        }
        if (p->state != ENET_PEER_STATE_CONNECTED) continue;
        if (nGuardConnectId[i] != p->connectID || !nGuardConnectId[i]) {
            nGuardConnectId[i] = p->connectID ? p->connectID : 1;
            tGuardConnectedAt[i] = now;
            nGuardIdentified[i] = 0;
        }
        if (nGuardIdentified[i]) continue;
        if (PeerIdentified(p)) {
            nGuardIdentified[i] = 1;
            continue;
        }
        if (ENET_TIME_DIFFERENCE(now, tGuardConnectedAt[i]) >= (enet_uint32)nPeerTimeoutMs) {
            bugprintf(BUG_NEWS, "\nVorlan: peer %u:%u did not identify itself within %d ms; disconnected",
                      (unsigned)p->address.host, (unsigned)p->address.port, nPeerTimeoutMs);
            nGuardIdentified[i] = 1;
            enet_peer_disconnect(p, DISCONNECT_NOT_IDENTIFIED);
        }
    }
}

/* A peer has identified itself once a message of its own arrived (a client
   sends CAP as soon as it has its id), or, for a peer that announced a
   session, once its session is ready. */
int PeerIdentified(const ENetPeer *p)
{
    int session = SessionIdentified(p);
    if (session >= 0) return session;
    for (size_t k = 0; p->channels && k < p->channelCount; k++)
        if (p->channels[k].incomingReliableSequenceNumber || p->channels[k].incomingUnreliableSequenceNumber) return 1;
    return 0;
}

extern "C" VORLAN_API var Vorlan_SetPeersPerAddress(var count)
{
    int previous = nPeersPerAddress;
    int n = _INT(count);
    if (n == 0) {
        nPeersPerAddress = PEERS_PER_ADDRESS_DEFAULT;
    } else if (n >= 1 && n <= SERVER_PEERS) {
        nPeersPerAddress = n;
    } else {
        bugprintf(BUG_NEWS, "\nVorlan: SetPeersPerAddress: %d is outside 1..%d; kept %d", n, SERVER_PEERS, previous);
    }
    return _VAR(previous);
}
