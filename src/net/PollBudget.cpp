/* PollBudget.cpp -- a poll inside its frame: the budget of events and time,
 * the queue of what ENet acknowledged but the poll has not yet handed out,
 * the datagram guard, and the waiting-data count set again after each
 * service.
 */
#include "net/net.h"

#include <enet/list.h>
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

void PollBudgetBegin(PollBudget *b)
{
    b->events = 0;
    b->received = 0;
    b->read = 0;
    b->started = MonotonicMs();
}

int PollBudgetLeft(PollBudget *b)
{
    if (b->events >= POLL_EVENT_BUDGET) return 0;
    if (b->events > 0 && MonotonicMs() - b->started >= POLL_TIME_BUDGET_MS) return 0;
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
    HELD_STASHED = 2             /* ENet already reset the peer; its event waits in HeldPeer.event */
};
typedef struct HeldPeer {
    ENetList commands; /* ENetIncomingCommands of this peer, oldest first */
    size_t bytes;      /* the data of their packets */
    int departure;     /* HELD_NONE, HELD_ZOMBIE or HELD_STASHED */
    ENetEvent event;   /* the stashed disconnect event */
    int refused;       /* 1: a refused command holds one of its reliable channels (see HeldIntercept) */
} HeldPeer;
typedef struct HeldHost {
    ENetHost *host;    /* the host of these slots; NULL = entry free */
    HeldPeer peers[HELD_PEERS];
    int next;          /* the slot the last held message came from (turns) */
    uint64_t holding;  /* bit k set exactly when slot k holds commands */
    uint64_t stashed;  /* bit k set exactly when slot k's departure is HELD_STASHED */
    int unheld;        /* 1: ENet may have queued commands for dispatch since the last HoldDispatched */
} HeldHost;
/* The masks keep a poll from walking every slot at every event. */
static_assert(HELD_PEERS <= 64, "a slot mask is one 64-bit word");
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
            hh->holding = 0;
            hh->stashed = 0;
            hh->unheld = 1;
            for (int k = 0; k < HELD_PEERS; k++) {
                enet_list_clear(&hh->peers[k].commands);
                hh->peers[k].bytes = 0;
                hh->peers[k].departure = HELD_NONE;   /* the masks were cleared above */
                hh->peers[k].refused = 0;
            }
            return hh;
        }
    return NULL;
}

static uint64_t SlotBit(int slot) { return (uint64_t)1 << slot; }

/* Sets slot's holding bit again after its commands changed. */
static void NoteHolding(HeldHost *hh, int slot)
{
    if (enet_list_empty(&hh->peers[slot].commands)) hh->holding &= ~SlotBit(slot);
    else hh->holding |= SlotBit(slot);
}

/* Every change of a slot's departure goes here, so the stashed mask holds. */
static void SetDeparture(HeldHost *hh, int slot, int departure)
{
    hh->peers[slot].departure = departure;
    if (departure == HELD_STASHED) hh->stashed |= SlotBit(slot);
    else hh->stashed &= ~SlotBit(slot);
}

/* The lowest slot of a mask that is not 0. */
static int LowestSlot(uint64_t mask) { return __builtin_ctzll(mask); }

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

/* Moves what ENet queued for dispatch on every peer of h into the held
   queues. */
static void HoldDispatched(HeldHost *hh)
{
    /* ENet queues commands for dispatch only while it handles datagrams, in
       enet_host_service: after one, and at the start of each poll, every
       peer is looked at; between them nothing new can be queued. */
    if (!hh->unheld) return;
    hh->unheld = 0;
    ENetHost *h = hh->host;
    size_t n = HeldSlots(h);
    for (size_t i = 0; i < n; i++) {
        ENetPeer *p = &h->peers[i];
        if (enet_list_empty(&p->dispatchedCommands)) continue;
        HeldPeer *hp = &hh->peers[i];
        for (ENetListIterator it = enet_list_begin(&p->dispatchedCommands);
             it != enet_list_end(&p->dispatchedCommands); it = enet_list_next(it)) {
            ENetIncomingCommand *c = (ENetIncomingCommand *)it;
            if (c->packet) hp->bytes += c->packet->dataLength;
        }
        enet_list_move(enet_list_end(&hp->commands), enet_list_begin(&p->dispatchedCommands),
                       enet_list_previous(enet_list_end(&p->dispatchedCommands)));
        NoteHolding(hh, (int)i);
    }
}

/* A zombie with held messages leaves ENet's dispatch queue, so that ENet
   reports (and resets) it only after them. */
static void DeferDepartures(HeldHost *hh)
{
    ENetHost *h = hh->host;
    size_t n = HeldSlots(h);
    /* only slots that hold commands can be deferred */
    for (uint64_t left = hh->holding; left; left &= left - 1) {
        size_t i = (size_t)LowestSlot(left);
        if (i >= n) break;
        ENetPeer *p = &h->peers[i];
        HeldPeer *hp = &hh->peers[i];
        if (p->state != ENET_PEER_STATE_ZOMBIE || enet_list_empty(&hp->commands)) continue;
        if (p->flags & ENET_PEER_FLAG_NEEDS_DISPATCH) {
            enet_list_remove(&p->dispatchList);
            p->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;
        }
        SetDeparture(hh, (int)i, HELD_ZOMBIE);
    }
}

/* The slot's messages are all out: a deferred zombie goes back on ENet's
   dispatch queue, as ENet itself queues one. */
static void ReleaseDeparture(HeldHost *hh, int slot)
{
    HeldPeer *hp = &hh->peers[slot];
    if (hp->departure != HELD_ZOMBIE) return;
    ENetPeer *p = &hh->host->peers[slot];
    SetDeparture(hh, slot, HELD_NONE);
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
    NoteHolding(hh, slot);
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
    NoteHolding(hh, slot);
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
    NoteHolding(hh, slot);
    SubtractWaiting(p, hp->bytes);
    hp->bytes = 0;
    SetDeparture(hh, slot, HELD_NONE);
    hp->refused = 0;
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
        size_t size = enet_protocol_command_size(cur[0]);
        if (size == 0 || (size_t)(end - cur) < size) return;
        ENetProtocol c;
        memcpy(&c, cur, size);
        cur += size;
        size_t length = 0;
        switch (number) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: length = ENET_NET_TO_HOST_16(c.sendReliable.dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE: length = ENET_NET_TO_HOST_16(c.sendUnreliable.dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED: length = ENET_NET_TO_HOST_16(c.sendUnsequenced.dataLength); break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: length = ENET_NET_TO_HOST_16(c.sendFragment.dataLength); break;
        default: break;
        }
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

/* ENet calls this with every datagram before it handles it: what is queued
   for dispatch is held first, so that a DISCONNECT in this datagram cannot
   discard it.  0: ENet goes on as usual. */
static int ENET_CALLBACK HeldIntercept(ENetHost *h, ENetEvent *event)
{
    (void)event;
    HeldHost *hh = HeldOf(h, 1);
    if (hh) {
        HoldDispatched(hh);
        hh->unheld = 1;   /* ENet handles this datagram next */
        NoteRefusedFragments(hh);
    }
    int slot = -1, verdict = DatagramGuard(h, &slot);
    if (verdict == GUARD_DROP_PEER && hh && slot >= 0 && slot < HELD_PEERS) hh->peers[slot].refused = 1;
    return verdict == GUARD_PASS ? 0 : 1;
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
/* 1 while a peer of h is between its first connect command and its connect
   event.  Taking in without handing out moves such a peer to a pending state
   in which ENet drops the messages that arrive with its connection (they
   come again only after a resend), so the poll then takes in the ordinary
   way. */
static int HostHasConnectingPeer(const ENetHost *h)
{
    for (size_t i = 0; i < h->peerCount; i++) {
        ENetPeerState st = h->peers[i].state;
        if (st >= ENET_PEER_STATE_CONNECTING && st <= ENET_PEER_STATE_CONNECTION_SUCCEEDED) return 1;
    }
    return 0;
}

/* 1 and *event: the next held event of hh, a stashed departure first (its
   peer was reset already and must not wait for a new connection there),
   then held messages in turn from the slot after the last one. */
static int NextHeld(HeldHost *hh, ENetEvent *event)
{
    if (hh->stashed) {
        int k = LowestSlot(hh->stashed);
        HeldPeer *hp = &hh->peers[k];
        if (!enet_list_empty(&hp->commands)) {
            TakeHeld(hh, k, event);
            return 1;
        }
        *event = hp->event;
        SetDeparture(hh, k, HELD_NONE);
        return 1;
    }
    if (!hh->holding) return 0;
    /* the first holding slot after the last one, in turn */
    int next = hh->next;
    uint64_t after = next + 1 < HELD_PEERS ? hh->holding & ~((SlotBit(next) << 1) - 1) : 0;
    int k = LowestSlot(after ? after : hh->holding);
    hh->next = k;
    TakeHeld(hh, k, event);
    return 1;
}

static int HasStashed(const HeldHost *hh)
{
    return hh->stashed != 0;
}

/* An event ENet handed out from a service: a message or a departure of a
   peer with held messages waits behind them; 1 when *event is to be taken
   now. */
static int TakeServiceEvent(HeldHost *hh, ENetEvent *event)
{
    int slot = HeldSlot(hh->host, event->peer);
    if (slot < 0 || enet_list_empty(&hh->peers[slot].commands)) return 1;
    if (event->type == ENET_EVENT_TYPE_RECEIVE) {
        if (HoldEvent(hh, slot, event)) return 0;
        return 1;
    }
    if (event->type == ENET_EVENT_TYPE_DISCONNECT) {
        hh->peers[slot].event = *event;
        SetDeparture(hh, slot, HELD_STASHED);
        return 0;
    }
    return 1;
}

int PollNextEvent(ENetHost *h, ENetEvent *event, PollBudget *b)
{
    if (!h) return 0;
    HeldHost *hh = HeldOf(h, 1);
    if (!hh) {
        /* No entry left (never with one server and one client host): ENet's
           own queue, as it is. */
        if (!PollBudgetLeft(b)) return 0;
        return enet_host_service(h, event, 0) > 0;
    }
    if (b->events == 0 && !b->received) {
        b->received = 1;
        hh->unheld = 1;   /* whatever ran since the last poll */
        HoldDispatched(hh);
        if (!HostHasConnectingPeer(h) && !HasStashed(hh)) {
            enet_host_service(h, NULL, 0);
            hh->unheld = 1;
            b->read = 1;
            HoldDispatched(hh);
            PollAfterService(h);
        }
    }
    if (!PollBudgetLeft(b)) return 0;
    for (;;) {
        HoldDispatched(hh);
        DeferDepartures(hh);
        if (HasStashed(hh)) return NextHeld(hh, event);
        /* Connects and departures; every message is held by now. */
        if (enet_host_check_events(h, event) > 0) {
            if (TakeServiceEvent(hh, event)) return 1;
            continue;
        }
        if (NextHeld(hh, event)) return 1;
        if (b->read) return 0;
        int r = enet_host_service(h, event, 0);
        hh->unheld = 1;
        PollAfterService(h);
        if (r <= 0) return 0;
        if (TakeServiceEvent(hh, event)) return 1;
    }
}

