/* PollBudget.cpp -- a poll inside its frame: the budget of events and time,
 * the queue of what ENet acknowledged but the poll has not yet handed out,
 * the datagram guard, and the waiting-data count set again after each
 * service.
 */
#include "net/net.h"

#include <enet/list.h>
#include <enet/time.h>
#include <stddef.h>
#include <string.h>
#include <time.h>

/* ================================================================
   The poll budget
   ================================================================ */
static double MonotonicMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* Monotonic ns: the poll's clock, read at every event, in integers. */
static long long MonotonicNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void PollBudgetBegin(PollBudget *b)
{
    b->events = 0;
    b->received = 0;
    b->read = 0;
    b->deadline = MonotonicNs() + (long long)POLL_TIME_BUDGET_MS * 1000000LL;
}

int PollBudgetLeft(PollBudget *b)
{
    if (b->events >= POLL_EVENT_BUDGET) return 0;
    if (b->events > 0 && MonotonicNs() >= b->deadline) return 0;
    b->events++;
    return 1;
}

/* ---- received commands held for the polls ----
   ENet acknowledges a command when it arrives, but it discards what it has
   queued for dispatch when that peer's DISCONNECT arrives, when the peer
   times out, or when it is reset.  A bounded poll leaves events queued, so
   its sender's departure would lose them.  Therefore, before ENet handles
   any datagram (the host's intercept) and before each event is taken, what
   ENet has queued for dispatch moves into the peer's HeldPeer queue, and
   the polls hand messages out from there, each peer's in arrival order and
   the peers in turn.  A departure that ENet reports while the peer still
   has held messages waits behind them.

   Owner: this section.  Each node is the ENetIncomingCommand that ENet
   allocated, with the one reference on its packet that ENet's queue held;
   handing one out or discarding it does what enet_peer_receive does.  The
   data held stays counted in the peer's totalWaitingData, so ENet's waiting
   limit bounds the queue under a flood. */
enum {
    HELD_HOSTS   = 2,            /* the server host and the client host */
    HELD_PEERS   = SERVER_PEERS, /* slots per host (the client host has one) */
    HELD_NONE    = 0,            /* departure: none owed */
    HELD_ZOMBIE  = 1,            /* the peer is a zombie taken off ENet's dispatch queue */
    HELD_STASHED = 2,            /* ENet already reset the peer; its event waits in HeldPeer.event */
    GONE_CONNECTIONS = 64        /* ended connections kept to answer their late datagrams */
};
/* A slot mask has one bit per held slot. */
typedef unsigned long long SlotMask;
typedef char HeldSlotsFitAMask[HELD_PEERS <= 64 ? 1 : -1];
typedef struct HeldPeer {
    ENetList commands; /* ENetIncomingCommands of this peer, oldest first */
    size_t bytes;      /* the data of their packets */
    int departure;     /* HELD_NONE, HELD_ZOMBIE or HELD_STASHED */
    ENetEvent event;   /* the stashed disconnect event */
    int refused;       /* 1: a refused command holds one of its reliable channels (see HeldIntercept) */
    enet_uint32 tHeard; /* the host's serviceTime at the peer's latest datagram (see HeldIntercept) */
    int heard;          /* 1: tHeard holds */
    int connectOwed;   /* 1: a read made the peer connected; its connect event is still to come */
    enet_uint32 connectData; /* that event's data */
    int flooding;      /* 1: it reached the waiting limit and has not been calm since (NoteFlooding) */
    double calmSince;  /* monotonic ms since which a flooder stayed below half its limit; 0 = not calm */
} HeldPeer;
/* A connection as the other end knows it, kept after it ends so that a
   datagram of it can be answered (see AnswerStrangers). */
typedef struct KnownConnection {
    int slot;                /* its peer slot; -1 = entry free */
    ENetAddress address;     /* its address */
    enet_uint16 peerID;      /* the other end's peer id of it */
    enet_uint8 session;      /* the session its datagrams carry */
    enet_uint8 answer;       /* the session the other end takes */
    enet_uint32 tAnswered;   /* enet_time_get() when it was last told it was dropped */
    int answered;            /* 1: tAnswered holds */
} KnownConnection;
typedef struct HeldHost {
    ENetHost *host;    /* the host of these slots; NULL = entry free */
    HeldPeer peers[HELD_PEERS];
    int next;          /* the slot the last held message came from (turns) */
    /* Slots that may hold something, so that a poll's search for the next
       event looks only there.  A bit is set wherever that becomes true and
       cleared by the search that finds it false; a clear bit means false. */
    SlotMask maybeHeld;     /* peers[k].commands may be non-empty */
    SlotMask maybeStashed;  /* peers[k].departure may be HELD_STASHED */
    SlotMask maybeOwed;     /* peers[k].connectOwed may be 1 */
    KnownConnection live[HELD_PEERS];  /* slot i: the connection a poll handed out there last */
    KnownConnection gone[GONE_CONNECTIONS]; /* ended connections, the oldest overwritten first */
    int nextGone;      /* the entry of gone that the next ended connection takes */
    double readStart;  /* monotonic ms at which the current read began */
} HeldHost;
/* One entry per live host that has been serviced; slot i is host->peers[i]. */
static HeldHost HeldHosts[HELD_HOSTS];

static HeldHost *HeldOf(const ENetHost *h, int make)
{
    if (!h) return NULL;
    for (int i = 0; i < HELD_HOSTS; i++)
        if (HeldHosts[i].host == h) return &HeldHosts[i];
    if (!make) return NULL;
    for (int i = 0; i < HELD_HOSTS; i++)
        if (!HeldHosts[i].host) {
            HeldHost *hh = &HeldHosts[i];
            hh->host = (ENetHost *)h;
            hh->next = 0;
            hh->maybeHeld = hh->maybeStashed = hh->maybeOwed = 0;
            for (int k = 0; k < HELD_PEERS; k++) {
                enet_list_clear(&hh->peers[k].commands);
                hh->peers[k].bytes = 0;
                hh->peers[k].departure = HELD_NONE;
                hh->peers[k].refused = 0;
                hh->peers[k].flooding = 0;
                hh->peers[k].connectOwed = 0;
                hh->peers[k].heard = 0;
                hh->peers[k].calmSince = 0;
                hh->live[k].slot = -1;
            }
            for (int k = 0; k < GONE_CONNECTIONS; k++) hh->gone[k].slot = -1;
            hh->nextGone = 0;
            hh->readStart = 0;
            return hh;
        }
    return NULL;
}

static int HeldSlot(const ENetHost *h, const ENetPeer *p)
{
    if (!h || !p || p < h->peers || p >= h->peers + h->peerCount) return -1;
    int slot = (int)(p - h->peers);
    return slot < HELD_PEERS ? slot : -1;
}

/* The slots of h that are held: its peers, at most HELD_PEERS. */
static size_t HeldSlots(const ENetHost *h)
{
    return h->peerCount < (size_t)HELD_PEERS ? h->peerCount : (size_t)HELD_PEERS;
}

static void SubtractWaiting(ENetPeer *p, size_t n)
{
    /* A reset peer counts nothing any more. */
    p->totalWaitingData = p->totalWaitingData > n ? p->totalWaitingData - n : 0;
}

/* HoldDispatched with something queued. */
static void HoldQueued(HeldHost *hh)
{
    ENetHost *h = hh->host;
    size_t n = HeldSlots(h);
    /* Only the peers on that queue can have commands: the walk is as long
       as the queue, not as the host's slots. */
    for (ENetListIterator q = enet_list_begin(&h->dispatchQueue); q != enet_list_end(&h->dispatchQueue);
         q = enet_list_next(q)) {
        ENetPeer *p = (ENetPeer *)((char *)q - offsetof(ENetPeer, dispatchList));
        size_t i = (size_t)(p - h->peers);
        if (i >= n || enet_list_empty(&p->dispatchedCommands)) continue;
        HeldPeer *hp = &hh->peers[i];
        for (ENetListIterator it = enet_list_begin(&p->dispatchedCommands);
             it != enet_list_end(&p->dispatchedCommands); it = enet_list_next(it)) {
            ENetIncomingCommand *c = (ENetIncomingCommand *)it;
            if (c->packet) hp->bytes += c->packet->dataLength;
        }
        enet_list_move(enet_list_end(&hp->commands), enet_list_begin(&p->dispatchedCommands),
                       enet_list_previous(enet_list_end(&p->dispatchedCommands)));
        hh->maybeHeld |= 1ULL << i;
    }
}

/* Moves what ENet queued for dispatch on every peer of h into the held
   queues.  ENet puts every peer whose dispatchedCommands it fills on its
   dispatch queue (and nothing here takes one off with commands left), so
   an empty queue means that nothing waits: the test is made inline, at
   every event. */
static inline void HoldDispatched(HeldHost *hh)
{
    if (!enet_list_empty(&hh->host->dispatchQueue)) HoldQueued(hh);
}

/* A zombie with held messages leaves ENet's dispatch queue, so that ENet
   reports (and resets) it only after them. */
static void DeferDepartures(HeldHost *hh)
{
    ENetHost *h = hh->host;
    for (SlotMask m = hh->maybeHeld; m; m &= m - 1) {
        int i = __builtin_ctzll(m);
        ENetPeer *p = &h->peers[i];
        HeldPeer *hp = &hh->peers[i];
        if (p->state != ENET_PEER_STATE_ZOMBIE || enet_list_empty(&hp->commands)) continue;
        if (p->flags & ENET_PEER_FLAG_NEEDS_DISPATCH) {
            enet_list_remove(&p->dispatchList);
            p->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;
        }
        hp->departure = HELD_ZOMBIE;
    }
}

/* The slot's messages are all out: a deferred zombie goes back on ENet's
   dispatch queue, as ENet itself queues one. */
static void ReleaseDeparture(HeldHost *hh, int slot)
{
    HeldPeer *hp = &hh->peers[slot];
    if (hp->departure != HELD_ZOMBIE) return;
    ENetPeer *p = &hh->host->peers[slot];
    hp->departure = HELD_NONE;
    if (p->state == ENET_PEER_STATE_ZOMBIE && !(p->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
        enet_list_insert(enet_list_end(&hh->host->dispatchQueue), &p->dispatchList);
        p->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
    }
}

/* Hands out the oldest held message of slot as a receive event. */
static void TakeHeld(HeldHost *hh, int slot, ENetEvent *event)
{
    HeldPeer *hp = &hh->peers[slot];
    ENetPeer *p = &hh->host->peers[slot];
    ENetIncomingCommand *c = (ENetIncomingCommand *)enet_list_remove(enet_list_begin(&hp->commands));
    ENetPacket *packet = c->packet;
    event->type = ENET_EVENT_TYPE_RECEIVE;
    event->peer = p;
    event->channelID = c->command.header.channelID;
    event->data = 0;
    event->packet = packet;
    --packet->referenceCount;
    hp->bytes -= packet->dataLength;
    SubtractWaiting(p, packet->dataLength);
    if (c->fragments) enet_free(c->fragments);
    enet_free(c);
    if (enet_list_empty(&hp->commands)) ReleaseDeparture(hh, slot);
}

/* Puts a receive event that ENet handed out itself behind the peer's held
   messages (they are older). */
static int HoldEvent(HeldHost *hh, int slot, const ENetEvent *event)
{
    ENetIncomingCommand *c = (ENetIncomingCommand *)enet_malloc(sizeof *c);
    if (!c) return 0;
    memset(c, 0, sizeof *c);
    c->command.header.channelID = event->channelID;
    c->packet = event->packet;
    ++c->packet->referenceCount;
    hh->peers[slot].bytes += c->packet->dataLength;
    hh->host->peers[slot].totalWaitingData += c->packet->dataLength;
    enet_list_insert(enet_list_end(&hh->peers[slot].commands), c);
    hh->maybeHeld |= 1ULL << slot;
    return 1;
}

static void DiscardSlot(HeldHost *hh, int slot)
{
    HeldPeer *hp = &hh->peers[slot];
    ENetPeer *p = &hh->host->peers[slot];
    while (!enet_list_empty(&hp->commands)) {
        ENetIncomingCommand *c = (ENetIncomingCommand *)enet_list_remove(enet_list_begin(&hp->commands));
        if (c->packet && --c->packet->referenceCount == 0) enet_packet_destroy(c->packet);
        if (c->fragments) enet_free(c->fragments);
        enet_free(c);
    }
    SubtractWaiting(p, hp->bytes);
    hp->bytes = 0;
    hp->departure = HELD_NONE;
    hp->refused = 0;
    hp->flooding = 0;
    hp->calmSince = 0;
    hp->connectOwed = 0;
}

void PollDiscardHeld(ENetPeer *p)
{
    if (!p) return;
    HeldHost *hh = HeldOf(p->host, 0);
    int slot = hh ? HeldSlot(hh->host, p) : -1;
    if (slot >= 0) DiscardSlot(hh, slot);
}

void PollDiscardHost(ENetHost *h)
{
    if (nLinkSimActive) LinkSimDiscardHost(h);
    HeldHost *hh = HeldOf(h, 0);
    if (!hh) return;
    for (size_t k = 0; k < HeldSlots(h); k++) DiscardSlot(hh, (int)k);
    hh->host = NULL;
}

/* A reliable fragment that ENet refuses (larger in total than the host's
   packet limit, or malformed) is never acknowledged, so everything after it
   on its channel waits forever while the sender still answers pings.  The
   datagram ENet is about to handle is read the way ENet reads it, and a
   connected peer that sent such a fragment is marked; PollAfterService
   disconnects it. */
static void NoteRefusedFragments(HeldHost *hh)
{
    ENetHost *h = hh->host;
    const enet_uint8 *data = h->receivedData, *end = data + h->receivedDataLength;
    enet_uint16 word;
    if (h->receivedDataLength < sizeof word) return;
    memcpy(&word, data, sizeof word);
    word = ENET_NET_TO_HOST_16(word);
    enet_uint16 flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
    enet_uint8 session = (enet_uint8)((word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    enet_uint16 peerID = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if ((flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) || peerID >= h->peerCount || peerID >= HELD_PEERS) return;
    ENetPeer *p = &h->peers[peerID];
    if (p->state != ENET_PEER_STATE_CONNECTED || h->receivedAddress.host != p->address.host ||
        h->receivedAddress.port != p->address.port ||
        (p->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session != p->incomingSessionID))
        return;
    size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof word;
    if (h->checksum) header += sizeof(enet_uint32);
    const enet_uint8 *cur = data + header;
    while (cur < end) {
        enet_uint8 number = cur[0] & ENET_PROTOCOL_COMMAND_MASK;
        if (number >= ENET_PROTOCOL_COMMAND_COUNT) return;
        size_t size = DatagramCommandSize(cur[0]);
        if (size == 0 || (size_t)(end - cur) < size) return;
        size_t length = DatagramCommandDataLength(cur, number);
        ENetProtocol c;
        /* only a reliable fragment is read whole */
        if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT) memcpy(&c, cur, sizeof c.sendFragment);
        cur += size;
        if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT && c.header.channelID < p->channelCount) {
            enet_uint32 count = ENET_NET_TO_HOST_32(c.sendFragment.fragmentCount);
            enet_uint32 index = ENET_NET_TO_HOST_32(c.sendFragment.fragmentNumber);
            enet_uint32 offset = ENET_NET_TO_HOST_32(c.sendFragment.fragmentOffset);
            enet_uint32 total = ENET_NET_TO_HOST_32(c.sendFragment.totalLength);
            if (count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT || index >= count || total > h->maximumPacketSize ||
                offset >= total || length > total - offset)
                hh->peers[peerID].refused = 1;
        }
        if ((size_t)(end - cur) < length) return;
        cur += length;
    }
}

/* ---- datagrams ENet ignores without a word ----
   ENet drops a CONNECT when every peer is taken, and a datagram for a peer
   slot whose connection it dropped (a client that stalled past the
   time-out), so such a client learns nothing until its own time-out.  The
   server host answers both with a bare DISCONNECT (an unsequenced command,
   which the other end's ENet takes at once) whose data tells why:
   DISCONNECT_REASON_FULL or DISCONNECT_REASON_DROPPED.  A refusal is sent
   only for a request at least as large as itself; a dropped peer is told
   only at the address of that connection, at most every
   RESET_ANSWER_GAP_MS. */
enum {
    ANSWER_HEADER_SIZE = 2,                                            /* peer id and session, no sent time */
    ANSWER_SIZE        = ANSWER_HEADER_SIZE + sizeof(ENetProtocolDisconnect)
};

static void SendDisconnectAnswer(ENetHost *h, enet_uint16 peerID, enet_uint8 session, enet_uint32 reason)
{
    enet_uint8 datagram[ANSWER_SIZE];
    enet_uint16 word = ENET_HOST_TO_NET_16((enet_uint16)(peerID | (session << ENET_PROTOCOL_HEADER_SESSION_SHIFT)));
    ENetProtocolDisconnect d;
    memset(&d, 0, sizeof d);
    d.header.command = ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
    d.header.channelID = 0xFF;
    d.data = ENET_HOST_TO_NET_32(reason);
    memcpy(datagram, &word, sizeof word);
    memcpy(datagram + ANSWER_HEADER_SIZE, &d, sizeof d);
    ENetBuffer buffer;
    buffer.data = datagram;
    buffer.dataLength = sizeof datagram;
    enet_socket_send(h->socket, &h->receivedAddress, &buffer, 1);
}

/* 1 when ENet would refuse CONNECT command c for want of a free peer (not a
   repeat of a connect it has taken). */
static int ConnectFindsNoPeer(const ENetHost *h, const ENetProtocolConnect *c)
{
    for (size_t i = 0; i < h->peerCount; i++) {
        const ENetPeer *p = &h->peers[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED) return 0;
        if (p->address.host == h->receivedAddress.host && p->address.port == h->receivedAddress.port &&
            p->connectID == c->connectID)
            return 0;
    }
    return 1;
}

static void AnswerStrangers(HeldHost *hh)
{
    ENetHost *h = hh->host;
    if (h != serverhost || h->checksum) return;
    const enet_uint8 *data = h->receivedData;
    size_t length = h->receivedDataLength;
    enet_uint16 word;
    if (length < sizeof word) return;
    memcpy(&word, data, sizeof word);
    word = ENET_NET_TO_HOST_16(word);
    enet_uint16 flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
    enet_uint8 session = (enet_uint8)((word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    enet_uint16 peerID = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return;
    size_t header = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? sizeof(ENetProtocolHeader) : sizeof word;

    if (peerID == ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        ENetProtocolConnect c;
        if (length < header + sizeof c || length < (size_t)ANSWER_SIZE) return;
        memcpy(&c, data + header, sizeof c);
        if ((c.header.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_CONNECT) return;
        if (!ConnectFindsNoPeer(h, &c)) return;
        bugprintf(BUG_NEWS, "\nVorlan: a connect from %u:%u refused: all %lu peers are taken",
                  (unsigned)h->receivedAddress.host, (unsigned)h->receivedAddress.port,
                  (unsigned long)h->peerCount);
        SendDisconnectAnswer(h, ENET_NET_TO_HOST_16(c.outgoingPeerID), 0, DISCONNECT_REASON_FULL);
        return;
    }
    if (peerID >= h->peerCount || peerID >= HELD_PEERS) return;
    const ENetPeer *p = &h->peers[peerID];
    /* ENet takes it when it is of the slot's connection */
    int live = p->state != ENET_PEER_STATE_DISCONNECTED && p->state != ENET_PEER_STATE_ZOMBIE &&
               p->address.host == h->receivedAddress.host && p->address.port == h->receivedAddress.port &&
               (p->outgoingPeerID >= ENET_PROTOCOL_MAXIMUM_PEER_ID || p->incomingSessionID == session);
    if (live) return;
    for (int k = 0; k < GONE_CONNECTIONS; k++) {
        KnownConnection *g = &hh->gone[k];
        if (g->slot != (int)peerID || g->session != session || g->address.host != h->receivedAddress.host ||
            g->address.port != h->receivedAddress.port)
            continue;
        enet_uint32 now = enet_time_get();
        if (g->answered && ENET_TIME_DIFFERENCE(now, g->tAnswered) < (enet_uint32)RESET_ANSWER_GAP_MS) return;
        g->answered = 1;
        g->tAnswered = now;
        bugprintf(BUG_NEWS, "\nVorlan: a datagram from %u:%u of a connection this server dropped; told so",
                  (unsigned)h->receivedAddress.host, (unsigned)h->receivedAddress.port);
        SendDisconnectAnswer(h, g->peerID, g->answer, DISCONNECT_REASON_DROPPED);
        return;
    }
}

/* A connection or departure handed out by a poll: a connection is kept as
   its slot's, and an ended one moves to the gone entries. */
static void NoteConnectionChange(HeldHost *hh, const ENetEvent *event)
{
    /* a message changes no connection: most events end here */
    if (event->type != ENET_EVENT_TYPE_CONNECT && event->type != ENET_EVENT_TYPE_DISCONNECT) return;
    int slot = HeldSlot(hh->host, event->peer);
    if (slot < 0) return;
    KnownConnection *c = &hh->live[slot];
    const ENetPeer *p = event->peer;
    if (event->type == ENET_EVENT_TYPE_CONNECT) {
        c->slot = slot;
        c->address = p->address;
        c->peerID = p->outgoingPeerID;
        c->session = p->incomingSessionID;
        c->answer = p->outgoingSessionID;
        c->answered = 0;
    } else if (event->type == ENET_EVENT_TYPE_DISCONNECT && c->slot >= 0) {
        hh->gone[hh->nextGone] = *c;
        hh->nextGone = (hh->nextGone + 1) % GONE_CONNECTIONS;
        c->slot = -1;
    }
}

/* ---- the socket read ----
   One read handles up to 256 datagrams, and a datagram of reliable commands
   that arrive out of order costs ENet a walk of the peer's queue for each:
   a peer that keeps its send window full against the waiting limit made a
   single read take tens of milliseconds.  Once a read has run
   READ_BUDGET_US, the further datagrams of a peer that floods (see
   NoteFlooding) are dropped in it, as a lossy link would drop them (their
   reliable commands come again): ENet refuses most of what such a peer
   sends anyway.  The read stays bounded, and the other peers are still
   heard in full. */
/* The datagram's peer slot when it comes from that peer's address, else -1. */
static int DatagramSlot(const ENetHost *h)
{
    enet_uint16 word;
    if (h->receivedDataLength < sizeof word) return -1;
    memcpy(&word, h->receivedData, sizeof word);
    word = ENET_NET_TO_HOST_16(word);
    enet_uint16 peerID = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if (peerID >= h->peerCount || peerID >= HELD_PEERS) return -1;
    const ENetPeer *p = &h->peers[peerID];
    if (p->address.host != h->receivedAddress.host || p->address.port != h->receivedAddress.port) return -1;
    return peerID;
}

int PollHeardWithin(const ENetPeer *p, enet_uint32 ms)
{
    HeldHost *hh = p ? HeldOf(p->host, 0) : NULL;
    int slot = hh ? HeldSlot(hh->host, p) : -1;
    if (slot < 0 || !hh->peers[slot].heard) return 0;
    return ENET_TIME_DIFFERENCE(enet_time_get(), hh->peers[slot].tHeard) < ms;
}

static void ReadBegin(HeldHost *hh)
{
    hh->readStart = MonotonicMs();
}

/* 1: the datagram ENet just read is dropped. */
static int ReadSlice(HeldHost *hh)
{
    int slot = DatagramSlot(hh->host);
    if (slot < 0) return 0;
    HeldPeer *hp = &hh->peers[slot];
    hp->tHeard = hh->host->serviceTime;
    hp->heard = 1;
    if (!hp->flooding) return 0;
    return (MonotonicMs() - hh->readStart) * 1000.0 >= READ_BUDGET_US;
}

static void PromoteConnects(HeldHost *hh);

/* ENet calls this with every datagram before it handles it: what is queued
   for dispatch is held first, so that a DISCONNECT in this datagram cannot
   discard it; then the datagram's checks.  0: ENet goes on as usual; 1: the
   datagram is dropped. */
static int ENET_CALLBACK HeldIntercept(ENetHost *h, ENetEvent *event)
{
    (void)event;
    if (nLinkSimActive && LinkSimReceive(h)) return 1;
    HeldHost *hh = HeldOf(h, 1);
    if (hh) {
        HoldDispatched(hh);
        PromoteConnects(hh);
        if (ReadSlice(hh)) return 1;   /* a flooding peer's datagram past the read's budget */
        /* At the server host the guard below reads every datagram of a
           connected peer too: it drops one with such a fragment (or any
           other no sender builds) and marks its peer, so one walk does. */
        if (h != serverhost) NoteRefusedFragments(hh);
    }
    /* The guard first: a datagram it refuses is answered by nobody. */
    int slot = -1, verdict = DatagramGuard(h, &slot);
    if (verdict == GUARD_DROP_PEER && hh && slot >= 0 && slot < HELD_PEERS) hh->peers[slot].refused = 1;
    if (verdict != GUARD_PASS) return 1;
    if (hh) AnswerStrangers(hh);
    return 0;
}

/* The data of the incoming commands on list q. */
static size_t QueuedBytes(ENetList *q)
{
    size_t n = 0;
    for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it)) {
        ENetIncomingCommand *c = (ENetIncomingCommand *)it;
        if (c->packet) n += c->packet->dataLength;
    }
    return n;
}

/* A peer whose waiting data reached the host's waiting limit floods: its
   datagrams have a bounded share of each socket read (see ReadSlice).
   Below half the limit for FLOOD_CALM_MS, it is an ordinary peer again. */
static void NoteFlooding(const ENetHost *h, const ENetPeer *p, HeldPeer *hp)
{
    size_t limit = h->maximumWaitingData, waiting = p->totalWaitingData;
    if (p->state != ENET_PEER_STATE_CONNECTED) return;
    if (waiting >= limit) {
        if (!hp->flooding)
            bugprintf(BUG_NEWS, "\nVorlan: peer %u:%u (client %d) keeps %lu bytes waiting for the polls, the limit; "
                      "its datagrams past %d us of a socket read are dropped", (unsigned)p->address.host,
                      (unsigned)p->address.port, ClientIdOfPeer((ENetPeer *)p), (unsigned long)waiting,
                      (int)READ_BUDGET_US);
        hp->flooding = 1;
        hp->calmSince = 0;
        return;
    }
    if (!hp->flooding) return;
    double now = MonotonicMs();
    if (waiting >= limit / 2) {
        hp->calmSince = 0;
    } else if (hp->calmSince == 0) {
        hp->calmSince = now;
    } else if (now - hp->calmSince >= FLOOD_CALM_MS) {
        hp->flooding = 0;
        hp->calmSince = 0;
    }
}

void PollAfterService(ENetHost *h)
{
    DatagramGuardAfterService(h);
    HeldHost *hh = HeldOf(h, 0);
    if (!hh) return;
    HoldDispatched(hh);
    size_t n = HeldSlots(h);
    for (size_t i = 0; i < n; i++) {
        ENetPeer *p = &h->peers[i];
        HeldPeer *hp = &hh->peers[i];
        if (hp->refused) {
            hp->refused = 0;
            if (p->state == ENET_PEER_STATE_CONNECTED) {
                int id = ClientIdOfPeer(p);
                bugprintf(BUG_NEWS, "\nVorlan: peer %u:%u (client %d) sent a packet this host refuses (over its %lu-byte "
                          "limit or malformed), which would hold its channel forever; disconnected",
                          (unsigned)p->address.host, (unsigned)p->address.port, id,
                          (unsigned long)h->maximumPacketSize);
                if (h == serverhost) ServerCutPeers[p - h->peers] = 1;
                enet_peer_disconnect(p, 0);
            }
        }
        if (p->state == ENET_PEER_STATE_DISCONNECTED) continue;
        /* ENet 1.3.17 adds every queued incoming command to totalWaitingData
           (enet_peer_queue_incoming_command) but subtracts only what is
           dispatched (enet_peer_receive): the unreliable commands that
           enet_peer_dispatch_incoming_unreliable_commands drops (one that
           arrived after a later reliable command was dispatched, an
           incomplete fragment a later command overtook) stay counted, and
           the count creeps up to the waiting limit, which then refuses
           everything of that peer.  The count is set again to what is truly
           waiting: the incoming queues of every channel, what ENet has
           queued for dispatch, and what the polls hold. */
        size_t waiting = hp->bytes + QueuedBytes(&p->dispatchedCommands);
        for (size_t k = 0; p->channels && k < p->channelCount; k++)
            waiting += QueuedBytes(&p->channels[k].incomingReliableCommands) +
                       QueuedBytes(&p->channels[k].incomingUnreliableCommands);
        p->totalWaitingData = waiting;
        NoteFlooding(h, p, hp);
    }
}

void PollAttachHost(ENetHost *h)
{
    if (h) h->intercept = HeldIntercept;
}

/* ENet hands out queued events before it reads its socket again, so a
   queue that a flood filled would hold back what the other peers sent
   since.  The poll therefore first takes in what has arrived (one read of
   at most 256 datagrams, queued in turn with every peer's earlier events),
   then hands the queue out within its budget.  It reads no more: a read
   under a flood takes milliseconds, and what arrives meanwhile waits for
   the next poll. */

/* A read that takes in without handing out leaves a peer whose connection
   it completed in a pending state, in which ENet refuses every message of
   that peer until the connect event is handed out (they come again only
   after a resend).  So before each datagram, and after each read, such a
   peer is made connected here, as ENet's own dispatch does, and its
   connect event is owed by the polls, ahead of its messages.  A slot that
   still holds messages or the departure of its previous connection is
   left to ENet's dispatch: its connect must come after them. */
static void PromoteConnects(HeldHost *hh)
{
    ENetHost *h = hh->host;
    ENetListIterator it = enet_list_begin(&h->dispatchQueue);
    while (it != enet_list_end(&h->dispatchQueue)) {
        ENetPeer *p = (ENetPeer *)((char *)it - offsetof(ENetPeer, dispatchList));
        it = enet_list_next(it);
        if (p->state != ENET_PEER_STATE_CONNECTION_PENDING && p->state != ENET_PEER_STATE_CONNECTION_SUCCEEDED)
            continue;
        int slot = HeldSlot(h, p);
        if (slot < 0) continue;
        HeldPeer *hp = &hh->peers[slot];
        if (!enet_list_empty(&hp->commands) || hp->departure != HELD_NONE || hp->connectOwed) continue;
        enet_list_remove(&p->dispatchList);
        p->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;
        enet_peer_on_connect(p);
        p->state = ENET_PEER_STATE_CONNECTED;
        hp->connectOwed = 1;
        hh->maybeOwed |= 1ULL << slot;
        hp->connectData = p->eventData;
    }
}

/* 1 and *event: an owed connect event (see PromoteConnects). */
static int TakeOwedConnect(HeldHost *hh, ENetEvent *event)
{
    while (hh->maybeOwed) {
        int k = __builtin_ctzll(hh->maybeOwed);
        hh->maybeOwed &= hh->maybeOwed - 1;
        HeldPeer *hp = &hh->peers[k];
        if (!hp->connectOwed) continue;
        hp->connectOwed = 0;
        ENetPeer *p = &hh->host->peers[k];
        if (p->state != ENET_PEER_STATE_CONNECTED && p->state != ENET_PEER_STATE_DISCONNECT_LATER &&
            p->state != ENET_PEER_STATE_DISCONNECTING && p->state != ENET_PEER_STATE_ZOMBIE)
            continue;   /* reset before its event: ENet would have said nothing either */
        event->type = ENET_EVENT_TYPE_CONNECT;
        event->peer = p;
        event->channelID = 0;
        event->data = hp->connectData;
        event->packet = NULL;
        return 1;
    }
    return 0;
}

/* 1 and *event: the next held event of hh, a stashed departure first (its
   peer was reset already and must not wait for a new connection there),
   then held messages in turn from the slot after the last one. */
static int NextHeld(HeldHost *hh, ENetEvent *event)
{
    while (hh->maybeStashed) {
        int k = __builtin_ctzll(hh->maybeStashed);
        HeldPeer *hp = &hh->peers[k];
        if (hp->departure != HELD_STASHED) {
            hh->maybeStashed &= ~(1ULL << k);
            continue;
        }
        if (!enet_list_empty(&hp->commands)) {
            TakeHeld(hh, k, event);
            return 1;
        }
        *event = hp->event;
        hp->departure = HELD_NONE;
        hh->maybeStashed &= ~(1ULL << k);
        return 1;
    }
    /* in turn from the slot after the last one: the slots above it, then
       those up to it */
    while (hh->maybeHeld) {
        SlotMask above = hh->next >= 63 ? 0 : hh->maybeHeld & (~0ULL << (hh->next + 1));
        int k = __builtin_ctzll(above ? above : hh->maybeHeld);
        if (enet_list_empty(&hh->peers[k].commands)) {
            hh->maybeHeld &= ~(1ULL << k);
            continue;
        }
        hh->next = k;
        TakeHeld(hh, k, event);
        return 1;
    }
    return 0;
}

static int HasStashed(HeldHost *hh)
{
    while (hh->maybeStashed) {
        int k = __builtin_ctzll(hh->maybeStashed);
        if (hh->peers[k].departure == HELD_STASHED) return 1;
        hh->maybeStashed &= ~(1ULL << k);
    }
    return 0;
}

/* An event ENet handed out from a service: a message or a departure of a
   peer with held messages waits behind them; 1 when *event is to be taken
   now. */
static int TakeServiceEvent(HeldHost *hh, ENetEvent *event)
{
    int slot = HeldSlot(hh->host, event->peer);
    /* nothing of an earlier connection there speaks for the newcomer */
    if (event->type == ENET_EVENT_TYPE_CONNECT && slot >= 0) DiscardSlot(hh, slot);
    if (slot < 0 || enet_list_empty(&hh->peers[slot].commands)) return 1;
    if (event->type == ENET_EVENT_TYPE_RECEIVE) {
        if (HoldEvent(hh, slot, event)) return 0;
        return 1;
    }
    if (event->type == ENET_EVENT_TYPE_DISCONNECT) {
        hh->peers[slot].event = *event;
        hh->peers[slot].departure = HELD_STASHED;
        hh->maybeStashed |= 1ULL << slot;
        return 0;
    }
    return 1;
}

static int NextEvent(ENetHost *h, HeldHost *hh, ENetEvent *event, PollBudget *b);

int PollNextEvent(ENetHost *h, ENetEvent *event, PollBudget *b)
{
    if (!h) return 0;
    HeldHost *hh = HeldOf(h, 1);
    int r = NextEvent(h, hh, event, b);
    if (r && hh) NoteConnectionChange(hh, event);
    return r;
}

static int NextEvent(ENetHost *h, HeldHost *hh, ENetEvent *event, PollBudget *b)
{
    if (!hh) {
        /* No entry left (never with one server and one client host): ENet's
           own queue, as it is. */
        if (!PollBudgetLeft(b)) return 0;
        return ServiceHost(h, event) > 0;
    }
    if (b->events == 0 && !b->received) {
        b->received = 1;
        HoldDispatched(hh);
        /* A departure ENet already reset waits for its messages: its slot
           may take a new connection in a read, so none is taken in before
           it is out. */
        if (!HasStashed(hh)) {
            ReadBegin(hh);
            ServiceHost(h, NULL);
            b->read = 1;
            HoldDispatched(hh);
            PromoteConnects(hh);
            PollAfterService(h);
        }
    }
    if (!PollBudgetLeft(b)) return 0;
    for (;;) {
        HoldDispatched(hh);
        DeferDepartures(hh);
        if (HasStashed(hh)) return NextHeld(hh, event);
        if (TakeOwedConnect(hh, event)) return 1;
        /* Connects and departures; every message is held by now.  ENet
           hands out events only from its dispatch queue. */
        if (!enet_list_empty(&h->dispatchQueue) && enet_host_check_events(h, event) > 0) {
            if (TakeServiceEvent(hh, event)) return 1;
            continue;
        }
        if (NextHeld(hh, event)) return 1;
        if (b->read) return 0;
        ReadBegin(hh);
        int r = ServiceHost(h, event);
        PollAfterService(h);
        if (r <= 0) return 0;
        if (TakeServiceEvent(hh, event)) return 1;
    }
}

