/* PeerLinks.cpp -- what keeps a connection alive on a bad link and a poll
 * inside its frame: peer time-outs, the retry cap, the poll budget, and
 * tracked state sent with back-pressure.
 *
 * Time-outs.  ENet drops a peer when a reliable command has gone unanswered
 * for timeoutMinimum while its retries reached timeoutLimit, or for
 * timeoutMaximum in any case; any acknowledgement starts that clock again.
 * Its retry interval doubles with every retry, so at 20% loss and 200 ms of
 * round trip one command in a few hundred waited tens of seconds, and the
 * peer was dropped although it answered everything else.  Here both limits
 * are the one detection time (nPeerTimeoutMs, default 10 s), and the retry
 * interval of a command sent again is capped: its first RETRY_BACKOFF_AFTER
 * retries come at ENet's own first interval (the round trip plus four of its
 * variances, at least RETRY_CAP_MIN_MS), so a lost command is sent again
 * about once per round trip; later ones double from there, up to a quarter
 * of the detection time, so that a link that loses much is not flooded with
 * copies, and only a peer that answers nothing for the detection time is
 * dropped.  No retry comes before ENet's own first one would, nor before the
 * longest silence of the peer while it owed answers plus the host's own gap
 * between services: a busy peer answers in bursts, and a busy host reads the
 * answers only when it is serviced, so neither gets copies it did not need.
 *
 * ENet looks at a peer's commands only when its nextTimeout has come, and
 * sets it from the oldest command alone; a capped command may be due
 * earlier, so the peer's nextTimeout is kept at the earliest due retry.
 * Commands leave in send order and a retry is sent anew, so only the
 * commands sent since the last walk need a look: the list is walked from
 * its end, and whole only after a retry that it noted has come due.
 *
 * Back-pressure.  Tracked state (entity attributes and skills, tracked
 * variables and strings) is "newest wins".  A peer that still has commands
 * of an earlier pass waiting to leave is behind: state for it is not queued
 * but marked pending by the caller, which sends that state's newest form
 * once the peer has caught up.  Every other message is queued as before, so
 * nothing ordered is ever dropped or reordered.
 */
#include "net/net.h"

#include <enet/list.h>
#include <enet/time.h>
#include <string.h>
#include <time.h>

int nPeerTimeoutMs = PEER_TIMEOUT_DEFAULT_MS;
static PeerSet nBehindPeers = 0; /* peers found behind by the latest BeginStatePass */

/* ================================================================
   Time-outs and the retry cap
   ================================================================ */
void ApplyPeerTimeout(ENetPeer *p)
{
    if (!p) return;
    enet_peer_timeout(p, ENET_PEER_TIMEOUT_LIMIT, (enet_uint32)nPeerTimeoutMs, (enet_uint32)nPeerTimeoutMs);
}

enum {
    RETRY_HOSTS = 2,                            /* the server host, the client host */
    RETRY_SLOTS = SERVER_PEERS + 1              /* the server host's slots, then the client host's peer */
};
static enet_uint32 tRetryWalked[RETRY_HOSTS];  /* the host's serviceTime at its last walk */
static unsigned char nRetryWalked[RETRY_HOSTS];/* 1: tRetryWalked holds */
static enet_uint32 tServiceGap[RETRY_HOSTS];   /* the host's longest recent gap between walks (decaying), ms */
static enet_uint32 tRetryDue[RETRY_SLOTS];     /* a noted retry due before the peer's oldest command's */
static unsigned char nRetryDue[RETRY_SLOTS];   /* 1: tRetryDue holds */
static enet_uint32 tHeardAt[RETRY_SLOTS];      /* the peer's lastReceiveTime at the last walk */
static unsigned char nAwaiting[RETRY_SLOTS];   /* 1: commands were in flight at the last walk */
static enet_uint32 tAckGap[RETRY_SLOTS];       /* the longest recent silence of the peer while it owed answers (decaying), ms */

/* A gap estimate moves up at once and down by a sixteenth per sample. */
static enet_uint32 DecayingMax(enet_uint32 held, enet_uint32 sample)
{
    enet_uint32 decayed = held - held / 16;
    return sample > decayed ? sample : decayed;
}

/* The least interval of any command to p: a busy peer answers in bursts,
   and a busy host reads answers only when it is serviced, so an answer can
   take the peer's silence (and a quarter for its jitter) plus the host's gap
   without anything being lost.  Never above the ceiling: a peer that
   answers nothing is still looked at often enough to be dropped in time. */
static enet_uint32 RetryFloor(int host, int slot, enet_uint32 ceiling)
{
    enet_uint32 silence = slot >= 0 ? tAckGap[slot] : 0;
    enet_uint32 floor = silence + silence / 4 + tServiceGap[host];
    return floor < ceiling ? floor : ceiling;
}

/* The capped retry interval of a command to p: ENet's own first interval,
   at least RETRY_CAP_MIN_MS and the floor. */
static enet_uint32 RetryBase(const ENetPeer *p, enet_uint32 floor)
{
    enet_uint32 base = p->roundTripTime + 4 * p->roundTripTimeVariance;
    if (base < (enet_uint32)RETRY_CAP_MIN_MS) base = RETRY_CAP_MIN_MS;
    return base < floor ? floor : base;
}

/* The interval of command c: a first send keeps ENet's own (raised to the
   floor); a retry gets the base for the first RETRY_BACKOFF_AFTER, then
   doubling, under the ceiling (but at least the base). */
static void CapCommand(ENetOutgoingCommand *c, enet_uint32 base, enet_uint32 floor, enet_uint32 ceiling,
                       enet_uint32 *earliest, int *any)
{
    int retries = (int)c->sendAttempts - 1;
    if (retries >= 1) {
        enet_uint32 limit = base;
        for (int k = RETRY_BACKOFF_AFTER; k < retries && limit < ceiling; k++) limit *= 2;
        if (limit > ceiling) limit = ceiling > base ? ceiling : base;
        if (c->roundTripTimeout > limit) c->roundTripTimeout = limit;
    }
    if (c->roundTripTimeout < floor) c->roundTripTimeout = floor;
    enet_uint32 due = c->sentTime + c->roundTripTimeout;
    if (!*any || ENET_TIME_LESS(due, *earliest)) *earliest = due;
    *any = 1;
}

void CapRetryTimeouts(ENetHost *h)
{
    if (!h) return;
    int host = h == serverhost ? 0 : 1;
    enet_uint32 now = h->serviceTime;
    /* the first walk, or ENet's clock was set back: every command is new */
    int fresh = !nRetryWalked[host] || ENET_TIME_LESS(now, tRetryWalked[host]);
    if (!fresh) {
        enet_uint32 gap = now - tRetryWalked[host];
        /* a gap past the detection time is a clock set forward, not a service */
        tServiceGap[host] = DecayingMax(tServiceGap[host], gap < (enet_uint32)nPeerTimeoutMs ? gap : 0);
    }
    enet_uint32 ceiling = (enet_uint32)nPeerTimeoutMs / RETRY_CEILING_PARTS;
    for (size_t i = 0; i < h->peerCount; i++) {
        ENetPeer *p = &h->peers[i];
        int slot = host == 0 ? (int)i : SERVER_PEERS + (int)i;
        if (slot >= RETRY_SLOTS) slot = -1;   /* untracked: walked whole every time */
        ENetList *sent = &p->sentReliableCommands;
        int live = p->state != ENET_PEER_STATE_DISCONNECTED && p->state != ENET_PEER_STATE_ZOMBIE;
        if (slot >= 0) {
            /* The peer's silence while it owed answers: how late its
               answers come when nothing is lost. */
            if (!live) {
                tAckGap[slot] = 0;
            } else if (nAwaiting[slot] && ENET_TIME_GREATER(p->lastReceiveTime, tHeardAt[slot])) {
                enet_uint32 gap = p->lastReceiveTime - tHeardAt[slot];
                tAckGap[slot] = DecayingMax(tAckGap[slot], gap < ceiling ? gap : ceiling);
            }
            nAwaiting[slot] = (unsigned char)(live && !enet_list_empty(sent));
            /* owed from its last word, or from the oldest command if later */
            tHeardAt[slot] = p->lastReceiveTime;
            if (nAwaiting[slot]) {
                enet_uint32 sentAt = ((const ENetOutgoingCommand *)enet_list_front(sent))->sentTime;
                if (ENET_TIME_GREATER(sentAt, tHeardAt[slot])) tHeardAt[slot] = sentAt;
            }
        }
        if (!live || enet_list_empty(sent)) {
            if (slot >= 0) nRetryDue[slot] = 0;
            continue;
        }
        /* A noted retry that has come due was sent again by this service
           (ENet looked at every command then): what else was noted is
           found by one whole walk. */
        int whole = fresh || slot < 0 || (nRetryDue[slot] && ENET_TIME_LESS_EQUAL(tRetryDue[slot], now));
        if (whole && slot >= 0) nRetryDue[slot] = 0;
        enet_uint32 floor = RetryFloor(host, slot, ceiling), base = RetryBase(p, floor), earliest = 0;
        int any = 0;
        if (whole) {
            for (ENetListIterator it = enet_list_begin(sent); it != enet_list_end(sent); it = enet_list_next(it))
                CapCommand((ENetOutgoingCommand *)it, base, floor, ceiling, &earliest, &any);
        } else {
            for (ENetListIterator it = enet_list_previous(enet_list_end(sent)); it != enet_list_end(sent);
                 it = enet_list_previous(it)) {
                ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
                if (ENET_TIME_LESS(c->sentTime, tRetryWalked[host])) break;
                CapCommand(c, base, floor, ceiling, &earliest, &any);
            }
        }
        const ENetOutgoingCommand *oldest = (const ENetOutgoingCommand *)enet_list_front(sent);
        enet_uint32 due = oldest->sentTime + oldest->roundTripTimeout;
        if (slot >= 0 && nRetryDue[slot] && ENET_TIME_LESS(tRetryDue[slot], due)) due = tRetryDue[slot];
        if (any && ENET_TIME_LESS(earliest, due)) {
            due = earliest;
            if (slot >= 0) {
                tRetryDue[slot] = earliest;
                nRetryDue[slot] = 1;
            }
        }
        p->nextTimeout = due;
    }
    tRetryWalked[host] = now;
    nRetryWalked[host] = 1;
}

extern "C" VORLAN_API var Vorlan_SetTimeout(var seconds)
{
    int previous = nPeerTimeoutMs / 1000;
    double s = _FLOAT(seconds);
    if (s == 0) {
        nPeerTimeoutMs = PEER_TIMEOUT_DEFAULT_MS;
    } else if (s >= PEER_TIMEOUT_MIN_MS / 1000.0 && s <= PEER_TIMEOUT_MAX_MS / 1000.0) {
        nPeerTimeoutMs = (int)(s * 1000);
    } else {
        bugprintf(BUG_NEWS, "\nVorlan: SetTimeout: %.3f s is outside %d..%d s; kept %d s", s,
                  PEER_TIMEOUT_MIN_MS / 1000, PEER_TIMEOUT_MAX_MS / 1000, previous);
        return _VAR(previous);
    }
    /* Peers already connected take the new time at once. */
    ENetHost *hosts[2] = {serverhost, clienthost};
    for (ENetHost *h : hosts)
        if (h)
            for (size_t i = 0; i < h->peerCount; i++)
                if (h->peers[i].state != ENET_PEER_STATE_DISCONNECTED) ApplyPeerTimeout(&h->peers[i]);
    return _VAR(previous);
}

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
            for (int k = 0; k < HELD_PEERS; k++) {
                enet_list_clear(&hh->peers[k].commands);
                hh->peers[k].bytes = 0;
                hh->peers[k].departure = HELD_NONE;
                hh->peers[k].refused = 0;
            }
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

/* Moves what ENet queued for dispatch on every peer of h into the held
   queues. */
static void HoldDispatched(HeldHost *hh)
{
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
    }
}

/* A zombie with held messages leaves ENet's dispatch queue, so that ENet
   reports (and resets) it only after them. */
static void DeferDepartures(HeldHost *hh)
{
    ENetHost *h = hh->host;
    size_t n = HeldSlots(h);
    for (size_t i = 0; i < n; i++) {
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
        NoteRefusedFragments(hh);
    }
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

void PollAfterService(ENetHost *h)
{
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
    for (int k = 0; k < HELD_PEERS; k++) {
        HeldPeer *hp = &hh->peers[k];
        if (hp->departure != HELD_STASHED) continue;
        if (!enet_list_empty(&hp->commands)) {
            TakeHeld(hh, k, event);
            return 1;
        }
        *event = hp->event;
        hp->departure = HELD_NONE;
        return 1;
    }
    for (int step = 1; step <= HELD_PEERS; step++) {
        int k = (hh->next + step) % HELD_PEERS;
        if (enet_list_empty(&hh->peers[k].commands)) continue;
        hh->next = k;
        TakeHeld(hh, k, event);
        return 1;
    }
    return 0;
}

static int HasStashed(const HeldHost *hh)
{
    for (int k = 0; k < HELD_PEERS; k++)
        if (hh->peers[k].departure == HELD_STASHED) return 1;
    return 0;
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
        hh->peers[slot].departure = HELD_STASHED;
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
        HoldDispatched(hh);
        if (!HostHasConnectingPeer(h) && !HasStashed(hh)) {
            enet_host_service(h, NULL, 0);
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
        PollAfterService(h);
        if (r <= 0) return 0;
        if (TakeServiceEvent(hh, event)) return 1;
    }
}

/* ================================================================
   Tracked state with back-pressure
   ================================================================ */

/* 1 when p still has commands waiting to leave. */
static int PeerBehind(const ENetPeer *p)
{
    return !enet_list_empty(&((ENetPeer *)p)->outgoingCommands);
}

/* The peers tracked state goes to: on the server every connected peer of
   the server host (as a broadcast reaches them), by slot; on a client the
   server, as bit 0. */
static PeerSet StatePeers(void)
{
    PeerSet set = 0;
    if (isServer) {
        if (!serverhost) return 0;
        for (size_t i = 0; i < serverhost->peerCount && i < STATE_PEER_LIMIT; i++)
            if (serverhost->peers[i].state == ENET_PEER_STATE_CONNECTED) set |= (PeerSet)1 << i;
    } else if (serverpeer && serverpeer->state == ENET_PEER_STATE_CONNECTED) {
        set = 1;
    }
    return set;
}

static ENetPeer *StatePeer(int bit)
{
    if (isServer) return serverhost && (size_t)bit < serverhost->peerCount ? &serverhost->peers[bit] : NULL;
    return bit == 0 ? serverpeer : NULL;
}

void BeginStatePass(void)
{
    nBehindPeers = 0;
    PeerSet peers = StatePeers();
    for (int bit = 0; bit < STATE_PEER_LIMIT; bit++)
        if ((peers >> bit & 1) && PeerBehind(StatePeer(bit))) nBehindPeers |= (PeerSet)1 << bit;
}

PeerSet StateAllPeers(void)
{
    return StatePeers();
}

void RefreshAfterChange(StateRefresh *s, double now)
{
    if (reliable) {
        s->tNext = 0;
        return;
    }
    s->fGap = REFRESH_FIRST_SECONDS;
    s->tNext = now + s->fGap;
}

int RefreshDue(StateRefresh *s, double now)
{
    if (reliable || s->tNext == 0 || now < s->tNext) return 0;
    s->fGap *= 2;
    if (s->fGap > REFRESH_MAX_SECONDS) s->fGap = REFRESH_MAX_SECONDS;
    s->tNext = now + s->fGap;
    return 1;
}

/* ================================================================
   Answers in flight
   ================================================================ */

/* 1 while the last packet of an answer to the peer in that server slot has
   not been delivered (acknowledged; sent, when unreliable) nor dropped with
   its peer: ENet releases the packet then and calls AnswerDelivered. */
static unsigned char nAnswerInFlight[SERVER_PEERS];

static void AnswerDelivered(ENetPacket *packet)
{
    intptr_t slot = (intptr_t)packet->userData;
    if (slot >= 0 && slot < SERVER_PEERS) nAnswerInFlight[slot] = 0;
}

static int ServerSlot(const ENetPeer *p)
{
    if (!p || !serverhost || p < serverhost->peers || p >= serverhost->peers + serverhost->peerCount)
        return -1;
    int slot = (int)(p - serverhost->peers);
    return slot < SERVER_PEERS ? slot : -1;
}

int AnswerInFlight(const ENetPeer *p)
{
    int slot = ServerSlot(p);
    return slot >= 0 && nAnswerInFlight[slot];
}

/* The serviceTime of the server host at which the queue toward the peer in
   that slot was last found at the budget: within the same service nothing
   can have been acknowledged, so a flood of requests costs one measure. */
static enet_uint32 tAnswerBudgetFull[SERVER_PEERS];
static unsigned char nAnswerBudgetFull[SERVER_PEERS]; /* 1: tAnswerBudgetFull holds */

/* Counts what waits toward p and its reliable data in transit, stopping at
   the budget, so that a full queue costs at most the budget's commands. */
static int AnswerQueueFull(ENetPeer *p)
{
    size_t bytes = p->reliableDataInTransit, commands = 0;
    for (ENetListIterator it = enet_list_begin(&p->sentReliableCommands);
         it != enet_list_end(&p->sentReliableCommands) && commands < ANSWER_BUDGET_COMMANDS;
         it = enet_list_next(it))
        commands++;
    for (ENetListIterator it = enet_list_begin(&p->outgoingCommands);
         it != enet_list_end(&p->outgoingCommands); it = enet_list_next(it)) {
        if (commands >= ANSWER_BUDGET_COMMANDS || bytes >= ANSWER_BUDGET_BYTES) break;
        ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
        commands++;
        if (c->packet) bytes += c->fragmentLength;
    }
    return commands >= ANSWER_BUDGET_COMMANDS || bytes >= ANSWER_BUDGET_BYTES;
}

int AnswerBudgetLeft(const ENetPeer *p)
{
    int slot = ServerSlot(p);
    if (slot < 0) return 1;
    enet_uint32 now = serverhost->serviceTime;
    if (nAnswerBudgetFull[slot] && tAnswerBudgetFull[slot] == now) return 0;
    nAnswerBudgetFull[slot] = (unsigned char)AnswerQueueFull((ENetPeer *)p);
    tAnswerBudgetFull[slot] = now;
    return !nAnswerBudgetFull[slot];
}

int enet_ServerSendAnswerEnd(ENetPeer *p, int receiver, const char *type, const void *data, int length)
{
    int slot = ServerSlot(p);
    if (slot < 0 || receiver < 0 || receiver >= RECEIVER_LIMIT) return 0;
    size_t size = 0;
    int tooLarge = 0;
    ENetPacket *packet = MakePacket(serverhost, AddressingWord(0, receiver), type, data, length, &size, &tooLarge);
    if (!packet) return 0;
    packet->freeCallback = AnswerDelivered;
    packet->userData = (void *)(intptr_t)slot;
    nAnswerInFlight[slot] = 1;
    if (enet_peer_send(p, SERVER_CHANNEL, packet) < 0) {
        enet_packet_destroy(packet); /* clears the flag again */
        return 0;
    }
    TrafficSent(p, type, size);
    return 1;
}

void FlushHosts(void)
{
    if (serverhost) enet_host_flush(serverhost);
    if (clienthost) enet_host_flush(clienthost);
}

/* ================================================================
   State forms a peer announced
   ================================================================ */
static PeerSet nBatchPeers = 0;     /* server side: slots of peers that announced FORM_BATCH */
static PeerSet nQuantisedPeers = 0; /* server side: those that announced FORM_QUANTISED as well */
/* Client side: the forms the server announced.  Kept apart from the slot
   sets: on a client-server bit 0 of those is a client's slot. */
static unsigned nServerForms = 0;

/* The PeerSet bit of p: its server slot on the server, bit 0 for the
   server on a client; -1 for none. */
static int PeerBit(const ENetPeer *p)
{
    if (!p) return -1;
    if (serverhost && p >= serverhost->peers && p < serverhost->peers + serverhost->peerCount) {
        int slot = (int)(p - serverhost->peers);
        return slot < STATE_PEER_LIMIT ? slot : -1;
    }
    return p == serverpeer ? 0 : -1;
}

/* The forms that count: a quantised item is a batch item. */
static unsigned UsableForms(unsigned forms)
{
    return (forms & FORM_BATCH) ? forms & (FORM_BATCH | FORM_QUANTISED) : 0;
}

void SetPeerForms(ENetPeer *p, unsigned forms)
{
    if (p && p == serverpeer) {
        nServerForms = UsableForms(forms);
        return;
    }
    int bit = PeerBit(p);
    if (bit < 0) return;
    PeerSet b = (PeerSet)1 << bit;
    forms = UsableForms(forms);
    nBatchPeers = (forms & FORM_BATCH) ? nBatchPeers | b : nBatchPeers & ~b;
    nQuantisedPeers = (forms & FORM_QUANTISED) ? nQuantisedPeers | b : nQuantisedPeers & ~b;
}

void ForgetPeerForms(ENetPeer *p)
{
    SetPeerForms(p, 0);
}

/* The peers of StatePeers() whose forms include form. */
static PeerSet PeersWithForm(PeerSet slots, unsigned form)
{
    if (isServer) return slots & StatePeers();
    return (nServerForms & form) ? StatePeers() : 0;
}

PeerSet BatchPeers(void)
{
    return PeersWithForm(nBatchPeers, FORM_BATCH);
}

PeerSet QuantisedPeers(void)
{
    return PeersWithForm(nQuantisedPeers, FORM_QUANTISED);
}

PeerSet PeerSetOfClient(int id)
{
    if (!isServer || id < 1 || id >= CLIENT_TABLE_SIZE) return 0;
    int bit = PeerBit(Clients[id]);
    return bit < 0 ? 0 : (PeerSet)1 << bit;
}

PeerSet BatchPeersReady(void)
{
    PeerSet ready = 0, peers = BatchPeers();
    for (int bit = 0; bit < STATE_PEER_LIMIT; bit++)
        if ((peers >> bit & 1) && !PeerBehind(StatePeer(bit))) ready |= (PeerSet)1 << bit;
    return ready;
}

/* ================================================================
   Tracked state sends
   ================================================================ */
PeerSet BehindPeers(void)
{
    return nBehindPeers;
}

PeerSet enet_SendToPeers(VorlanMessage *m, int sender, const char *type, const void *data, int length, PeerSet to,
                         enet_uint32 flags)
{
    PeerSet now = StatePeers() & to, sent = 0;
    if (!now) return 0;
    if (isServer) {
        int word = AddressingWord(sender, 0);
        int tooLarge = 0;
        size_t size = 0;
        ENetPacket *packet = m ? RelayPacket(m, type, sender, 0, flags) : NULL;
        if (!packet) packet = MakePacketFlags(serverhost, word, type, data, length, &size, &tooLarge, flags);
        if (!packet) return 0;
        size_t was = serverhost->maximumPacketSize;
        serverhost->maximumPacketSize = (size_t)SEND_PACKET_LIMIT;
        int received = m && packet == m->packet;
        if (received) packet->referenceCount++;   /* the received packet stays the service's */
        for (int bit = 0; bit < STATE_PEER_LIMIT; bit++)
            if ((now >> bit & 1) && enet_peer_send(StatePeer(bit), SERVER_CHANNEL, packet) == 0) {
                TrafficSent(StatePeer(bit), type, packet->dataLength);
                sent |= (PeerSet)1 << bit;
            }
        if (received) packet->referenceCount--;
        else if (packet->referenceCount == 0) enet_packet_destroy(packet); /* no peer took it */
        serverhost->maximumPacketSize = was;
    } else if (flags != (reliable ? (enet_uint32)ENET_PACKET_FLAG_RELIABLE : 0u)) {
        /* Flags other than the send mode's (unreliable state in a reliable
           mode, unreliable fragments), on the send mode's channel. */
        int tooLarge = 0;
        size_t size = 0;
        ENetPacket *packet = MakePacketFlags(clienthost, AddressingWord(VorlanId, 0), type, data, length, &size,
                                             &tooLarge, flags);
        if (packet && enet_peer_send(serverpeer, (enet_uint8)(reliable & 0xff), packet) != 0) {
            enet_packet_destroy(packet);
        } else if (packet) {
            sendBytesClient += (uint32_t)size;
            TrafficSent(serverpeer, type, size);
            sent = 1;
        }
    } else if (enet_ClientSend(0, type, data, length) == 0) {
        sent = 1;
    }
    return sent;
}

PeerSet enet_SendState(int sender, const char *type, const void *data, int length, PeerSet to)
{
    PeerSet peers = StatePeers() & to;
    PeerSet behind = peers & nBehindPeers;
    enet_SendToPeers(NULL, sender, type, data, length, peers & ~behind, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    return behind;
}
