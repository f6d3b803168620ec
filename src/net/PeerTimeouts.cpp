/* PeerTimeouts.cpp -- peer time-outs and the retry cap: what keeps a
 * connection alive on a bad link without flooding a busy one.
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
 */
#include "net/net.h"

#include <enet/list.h>
#include <enet/time.h>

int nPeerTimeoutMs = PEER_TIMEOUT_DEFAULT_MS;

/* ================================================================
   Time-outs and the retry cap
   ================================================================ */
void ApplyPeerTimeout(ENetPeer *p)
{
    if (!p) return;
    enet_peer_timeout(p, ENET_PEER_TIMEOUT_LIMIT, (enet_uint32)nPeerTimeoutMs, (enet_uint32)nPeerTimeoutMs);
}

void HoldPacketThrottle(ENetPeer *p)
{
    if (!p) return;
    p->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
    p->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    p->packetThrottleDeceleration = 0;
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

/* ================================================================
   Silent peers
   ================================================================
   A peer that vanished without a word stays connected until the detection
   time, and what the game sends meanwhile piles up in its outgoing queue
   behind a full send window: thousands of commands, which ENet walks whole
   for that peer in every pass of every service and flush (its walk goes on
   past a full window, for unreliable commands further on).  With a dozen
   such peers each service took 5-20 ms.  So around every service and flush
   of a host, the queue of a peer that has sent nothing at all (neither an
   acknowledgement nor a datagram) for SILENT_PEER_MS while it owes
   acknowledgements is set aside (in one
   splice) and put back behind whatever ENet queued meanwhile (its
   retransmissions, which are older): ENet still resends what is in flight,
   still detects the time-out, and hears the peer when it comes back, and
   from then on it is served as before.  A queue whose peer ENet reset
   meanwhile is released as ENet's reset releases one.

   Owner: this section, between SetAsideSilent and PutBackSilent only.
   Each node is an ENetOutgoingCommand ENet allocated, with the reference on
   its packet that ENet's queue held. */
static ENetList SilentQueue[RETRY_SLOTS];     /* slot: the set-aside outgoing commands, oldest first */
static enet_uint32 nSilentConnect[RETRY_SLOTS]; /* the connectID of the peer they were set aside from */
static unsigned char nSilentHeld[RETRY_SLOTS];  /* 1: SilentQueue[slot] holds commands */

static int SilentSlot(const ENetHost *h, size_t i)
{
    int slot = h == serverhost ? (int)i : SERVER_PEERS + (int)i;
    return slot < RETRY_SLOTS ? slot : -1;
}

static void ReleaseOutgoing(ENetList *q)
{
    while (!enet_list_empty(q)) {
        ENetOutgoingCommand *c = (ENetOutgoingCommand *)enet_list_remove(enet_list_begin(q));
        if (c->packet && --c->packet->referenceCount == 0) enet_packet_destroy(c->packet);
        enet_free(c);
    }
}

static void SetAsideSilent(ENetHost *h)
{
    if (!h) return;
    enet_uint32 now = enet_time_get();
    for (size_t i = 0; i < h->peerCount; i++) {
        ENetPeer *p = &h->peers[i];
        int slot = SilentSlot(h, i);
        if (slot < 0 || p->state != ENET_PEER_STATE_CONNECTED || enet_list_empty(&p->outgoingCommands) ||
            enet_list_empty(&p->sentReliableCommands) ||
            ENET_TIME_DIFFERENCE(now, p->lastReceiveTime) < (enet_uint32)SILENT_PEER_MS ||
            PollHeardWithin(p, (enet_uint32)SILENT_PEER_MS))
            continue;
        ENetList *q = &SilentQueue[slot];
        enet_list_clear(q);
        enet_list_move(enet_list_end(q), enet_list_begin(&p->outgoingCommands),
                       enet_list_previous(enet_list_end(&p->outgoingCommands)));
        nSilentConnect[slot] = p->connectID;
        nSilentHeld[slot] = 1;
    }
}

static void PutBackSilent(ENetHost *h)
{
    if (!h) return;
    for (size_t i = 0; i < h->peerCount; i++) {
        int slot = SilentSlot(h, i);
        if (slot < 0 || !nSilentHeld[slot]) continue;
        nSilentHeld[slot] = 0;
        ENetPeer *p = &h->peers[i];
        ENetList *q = &SilentQueue[slot];
        /* ENet keeps the queue of these states (a zombie's goes at its reset) */
        int kept = p->connectID == nSilentConnect[slot] &&
                   (p->state == ENET_PEER_STATE_CONNECTED || p->state == ENET_PEER_STATE_DISCONNECT_LATER ||
                    p->state == ENET_PEER_STATE_DISCONNECTING || p->state == ENET_PEER_STATE_ZOMBIE);
        if (kept)
            enet_list_move(enet_list_end(&p->outgoingCommands), enet_list_begin(q), enet_list_previous(enet_list_end(q)));
        else
            ReleaseOutgoing(q);
    }
}

int ServiceHost(ENetHost *h, ENetEvent *event)
{
    if (nLinkSimActive) LinkSimBeforeService(h);
    SessionFlush(h);
    SetAsideSilent(h);
    int r = enet_host_service(h, event, 0);
    PutBackSilent(h);
    return r;
}

void FlushHost(ENetHost *h)
{
    if (!h) return;
    if (nLinkSimActive) LinkSimBeforeService(h);
    SessionFlush(h);
    SetAsideSilent(h);
    enet_host_flush(h);
    PutBackSilent(h);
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

