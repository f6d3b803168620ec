/* LinkSimulator.cpp -- a bad link between this node and its peers, made
 * inside the plug-in for tests: loss, delay with jitter, and duplicates, per
 * peer, drawn from seeded sequences.
 *
 * What this node receives is simulated per datagram, in the hosts' intercept
 * before anything else looks at it: a lost datagram is never seen (ENet
 * repairs reliable commands as on a real link); a delayed or duplicated one
 * is copied into HeldDatagrams.  When a held datagram is due, the service
 * sends a small wake datagram to its own socket; the intercept, seeing the
 * wake, puts the held datagram in its place (ENet's receive buffer, length
 * and source address) and ENet handles it as if it had just arrived.
 *
 * What this node sends is simulated per packet, where every send path hands
 * a packet to ENet (SessionPeerSend, before any sealing): an unreliable
 * packet that is lost is dropped; a reliable one is only late, by one resend
 * interval of its peer for each time it is lost (held for as long as the
 * loss is 100%); a delayed packet waits in HeldPackets.  What this node sends
 * a peer leaves in the order it was sent.  A packet-level duplicate would be
 * a second message, which a duplicated datagram never is (ENet drops the
 * copy), so duplicates are simulated on the receive side only.
 *
 * Off (every setting 0 and nothing held) the hooks cost one branch each.
 */
#include "net/net.h"

#include <enet/time.h>
#include <math.h>
#include <string.h>

int nLinkSimActive = 0;

/* ---- settings ---- */
enum {
    LINK_DELAY_MAX_MS  = 10000,  /* delay and jitter are 0..this */
    LINK_EVERY_PEER    = 0       /* the entry of every peer, and of a client's server link */
};
typedef struct LinkSetting {
    double fLoss;      /* percent of datagrams / packets lost, 0..100 */
    double fDuplicate; /* percent of received datagrams that arrive twice, 0..100 */
    int nDelayMs;      /* added to each datagram / packet */
    int nJitterMs;     /* the delay varies by up to this either way, never below 0 */
    int set;           /* per client id: 1 when it overrides LINK_EVERY_PEER's entry */
} LinkSetting;
/* [LINK_EVERY_PEER]: every peer without a setting of its own; [id]: client id's own when set. */
static LinkSetting LinkSettings[CLIENT_TABLE_SIZE];

/* ---- seeded draws: one sequence per client id (0: the server link and
   unknown sources) and side, so that one peer's traffic never moves
   another's draws.  splitmix64: a simulation, not cryptography. ---- */
enum { STREAM_SEND = 0, STREAM_RECEIVE = 1, LINK_STREAMS = 2 };
#define LINK_SEED_DEFAULT 0x564C4E4B53494D31ull /* the draws of a run that set no seed */
static uint64_t nLinkSeed = LINK_SEED_DEFAULT;
static uint64_t nStreams[CLIENT_TABLE_SIZE][LINK_STREAMS]; /* each sequence's state; 0 = not started */

static uint64_t NextDraw(uint64_t *s)
{
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static uint64_t *Stream(int id, int side)
{
    uint64_t *s = &nStreams[id][side];
    if (*s == 0) {
        uint64_t start = nLinkSeed ^ ((uint64_t)(id * LINK_STREAMS + side + 1) * 0xD1B54A32D192ED03ull);
        *s = NextDraw(&start) | 1;
    }
    return s;
}

/* A uniform percentage in [0, 100). */
static double DrawPercent(uint64_t *s)
{
    return (double)(NextDraw(s) >> 11) * (100.0 / 9007199254740992.0);
}

/* The setting's delay with its jitter: uniform in delay +- jitter, at least 0. */
static int DrawDelay(uint64_t *s, const LinkSetting *ls)
{
    uint64_t r = NextDraw(s);
    long d = ls->nDelayMs;
    if (ls->nJitterMs > 0) d += (long)(r % (uint64_t)(2 * ls->nJitterMs + 1)) - ls->nJitterMs;
    return d < 0 ? 0 : (int)d;
}

static int SettingOn(const LinkSetting *ls)
{
    return ls->fLoss > 0 || ls->fDuplicate > 0 || ls->nDelayMs > 0 || ls->nJitterMs > 0;
}

/* The client id of p on the server host; 0 for the server link or none. */
static int LinkId(const ENetPeer *p)
{
    if (!p || !serverhost || p->host != serverhost) return 0;
    int id = ClientIdOfPeer((ENetPeer *)p);
    return id > 0 && id < CLIENT_TABLE_SIZE ? id : 0;
}

static const LinkSetting *SettingOf(int id)
{
    return id > 0 && LinkSettings[id].set ? &LinkSettings[id] : &LinkSettings[LINK_EVERY_PEER];
}

/* ---- what the simulator did, for Vorlan_SimulateLinkStats ---- */
enum {
    SIM_RECEIVE_LOST = 0,  /* received datagrams dropped */
    SIM_RECEIVE_DELAYED,   /* received datagrams held for later */
    SIM_RECEIVE_DUPLICATED,/* received datagrams that will arrive a second time */
    SIM_SEND_LOST,         /* unreliable packets dropped */
    SIM_SEND_DELAYED,      /* packets held for later */
    SIM_SEND_LATE,         /* reliable packets lost, held for their resends */
    SIM_OVERFLOW,          /* a table was full: a datagram handled at once, a packet sent early */
    SIM_SEND_DISCARDED,    /* held packets whose connection ended before they were due */
    SIM_COUNTS
};
static uint64_t nSimCounts[SIM_COUNTS]; /* only grow */
enum { SIM_OVERFLOW_TRACE_EVERY = 1000 }; /* an overflow is traced the first time and every this many */

static void NoteOverflow(const char *table, int size, const char *outcome)
{
    if (nSimCounts[SIM_OVERFLOW]++ % SIM_OVERFLOW_TRACE_EVERY == 0)
        bugprintf(BUG_NEWS, "\nVorlan: link simulator: all %d %s are taken (%llu times so far); %s", size, table,
                  (unsigned long long)nSimCounts[SIM_OVERFLOW], outcome);
}

/* ================================================================
   Received datagrams
   ================================================================ */
enum {
    HELD_DATAGRAMS    = 512,                        /* received datagrams held at once, every host */
    HELD_DATAGRAM_SIZE = ENET_PROTOCOL_MAXIMUM_MTU, /* what ENet reads at most */
    WAKE_SIZE         = 8,                          /* a wake datagram */
    REWAKE_MS         = 100                         /* a wake that did not come back is sent again after this */
};
/* The wake's bytes: a peer id ENet ignores, then a mark. */
static const enet_uint8 cWake[WAKE_SIZE] = {0xFF, 0xFF, 'V', 'L', 'W', 'A', 'K', 'E'};
typedef struct HeldDatagram {
    const ENetHost *pHost;  /* the host it arrived at (matched, never dereferenced); NULL = entry free */
    ENetAddress from;       /* its source */
    enet_uint32 tDue;       /* enet_time_get() when it is to be handled */
    enet_uint32 tWoken;     /* when its wake went */
    int woken;              /* 1: tWoken holds */
    enet_uint32 nOrder;     /* order held in, for datagrams due together */
    size_t length;
    enet_uint8 bytes[HELD_DATAGRAM_SIZE];
} HeldDatagram;
/* Copies of datagrams waiting to be handled; owner: this table (plain bytes). */
static HeldDatagram HeldDatagrams[HELD_DATAGRAMS];
static int nHeldDatagrams = 0;   /* entries with pHost set */
static enet_uint32 nDatagramOrder = 0;

static void UpdateActive(void);

/* Where h's socket hears itself: loopback at its port; 0 when unknown. */
static int SelfAddress(ENetHost *h, ENetAddress *self)
{
    ENetAddress bound;
    if (enet_socket_get_address(h->socket, &bound) < 0 || bound.port == 0) return 0;
    self->host = ENET_HOST_TO_NET_32(0x7F000001u);
    self->port = bound.port;
    return 1;
}

static int IsWake(ENetHost *h)
{
    if (h->receivedDataLength != WAKE_SIZE || memcmp(h->receivedData, cWake, WAKE_SIZE) != 0) return 0;
    ENetAddress self;
    return SelfAddress(h, &self) && h->receivedAddress.host == self.host && h->receivedAddress.port == self.port;
}

static void SendWake(ENetHost *h)
{
    ENetAddress self;
    if (!SelfAddress(h, &self)) return;
    ENetBuffer b;
    b.data = (void *)cWake;
    b.dataLength = WAKE_SIZE;
    enet_socket_send(h->socket, &self, &b, 1);
}

/* The client id of the datagram h just read: by its peer id and source,
   as ENet will match it. */
static int DatagramId(const ENetHost *h)
{
    enet_uint16 word;
    if (h != serverhost || h->receivedDataLength < sizeof word) return 0;
    memcpy(&word, h->receivedData, sizeof word);
    word = ENET_NET_TO_HOST_16(word);
    enet_uint16 peerID = word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    if (peerID >= h->peerCount) return 0;
    const ENetPeer *p = &h->peers[peerID];
    if (p->address.host != h->receivedAddress.host || p->address.port != h->receivedAddress.port) return 0;
    return LinkId(p);
}

static int HoldDatagram(ENetHost *h, int delayMs)
{
    for (int k = 0; k < HELD_DATAGRAMS; k++) {
        HeldDatagram *d = &HeldDatagrams[k];
        if (d->pHost) continue;
        d->pHost = h;
        d->from = h->receivedAddress;
        d->tDue = enet_time_get() + (enet_uint32)delayMs;
        d->woken = 0;
        d->nOrder = nDatagramOrder++;
        d->length = h->receivedDataLength;
        memcpy(d->bytes, h->receivedData, d->length);
        nHeldDatagrams++;
        return 1;
    }
    NoteOverflow("received-datagram slots", HELD_DATAGRAMS, "the datagram is handled at once, no copy kept");
    return 0;
}

/* A wake: the oldest due datagram of h takes its place (0), or the wake is
   dropped (1) when none is due. */
static int DeliverHeld(ENetHost *h)
{
    /* A wake is not traffic. */
    h->totalReceivedData -= WAKE_SIZE;
    h->totalReceivedPackets--;
    enet_uint32 now = enet_time_get();
    HeldDatagram *best = NULL;
    for (int k = 0; k < HELD_DATAGRAMS; k++) {
        HeldDatagram *d = &HeldDatagrams[k];
        if (d->pHost != h || ENET_TIME_LESS(now, d->tDue)) continue;
        if (!best || ENET_TIME_LESS(d->tDue, best->tDue) ||
            (d->tDue == best->tDue && (int32_t)(d->nOrder - best->nOrder) < 0))
            best = d;
    }
    if (!best) return 1;
    memcpy(h->packetData[0], best->bytes, best->length);
    h->receivedData = h->packetData[0];
    h->receivedDataLength = best->length;
    h->receivedAddress = best->from;
    best->pHost = NULL;
    nHeldDatagrams--;
    UpdateActive();
    return 0;
}

int LinkSimReceive(ENetHost *h)
{
    if (IsWake(h)) return DeliverHeld(h);
    int id = DatagramId(h);
    const LinkSetting *ls = SettingOf(id);
    if (!SettingOn(ls)) return 0;
    /* The same four draws for every datagram, whatever happens to it. */
    uint64_t *s = Stream(id, STREAM_RECEIVE);
    double lossDraw = DrawPercent(s);
    int delay = DrawDelay(s, ls);
    double duplicateDraw = DrawPercent(s);
    int duplicateDelay = DrawDelay(s, ls);
    if (lossDraw < ls->fLoss) {
        nSimCounts[SIM_RECEIVE_LOST]++;
        return 1;
    }
    if (duplicateDraw < ls->fDuplicate && HoldDatagram(h, duplicateDelay)) {
        nSimCounts[SIM_RECEIVE_DUPLICATED]++;
        UpdateActive();
    }
    if (delay == 0 || !HoldDatagram(h, delay)) return 0;   /* now (also when every slot is taken) */
    nSimCounts[SIM_RECEIVE_DELAYED]++;
    UpdateActive();
    return 1;
}

/* Wakes h for each held datagram that is due and has no wake on its way. */
static void WakeDue(ENetHost *h, enet_uint32 now)
{
    for (int k = 0; k < HELD_DATAGRAMS && nHeldDatagrams > 0; k++) {
        HeldDatagram *d = &HeldDatagrams[k];
        if (d->pHost != h || ENET_TIME_LESS(now, d->tDue)) continue;
        if (d->woken && ENET_TIME_DIFFERENCE(now, d->tWoken) < (enet_uint32)REWAKE_MS) continue;
        d->woken = 1;
        d->tWoken = now;
        SendWake(h);
    }
}

/* ================================================================
   Sent packets
   ================================================================ */
enum {
    HELD_PACKETS      = 4096,             /* sent packets held at once, every peer of every host */
    LINK_PEER_SLOTS   = SERVER_PEERS + 1, /* server host slots, then the client host's server */
    LINK_CLIENT_SLOT  = SERVER_PEERS,
    LATE_TRIES_MAX    = 32,               /* resends a lost reliable packet waits for at most (loss < 100%) */
    RESEND_MIN_MS     = 1                 /* a resend interval is at least this */
};
typedef struct HeldPacket {
    ENetPacket *pPacket;    /* owner: this entry holds one reference; NULL = entry free */
    ENetPeer *pPeer;        /* its peer; valid while its host lives (LinkSimDiscardHost) */
    enet_uint32 connectID;  /* the connection it was sent on */
    enet_uint32 tDue;       /* enet_time_get() when it may leave */
    enet_uint8 channel;
    int cut;                /* 1: lost at a loss of 100%, held while the loss stays 100% */
} HeldPacket;
/* A ring in the order held: entries [nRingHead, nRingHead + nRingSpan) of
   it, some already free; everything outside is free. */
static HeldPacket HeldPackets[HELD_PACKETS];
static int nRingHead = 0, nRingSpan = 0;
static int nHeldPackets = 0;               /* entries with pPacket set */
static int nHeldOfSlot[LINK_PEER_SLOTS];   /* held packets per peer slot (LinkSlot) */
static int nReleasing = 0;                 /* 1 while a held packet goes to SessionPeerSend */

/* The slot of p in nHeldOfSlot, -1 for a peer of neither host. */
static int LinkSlot(const ENetPeer *p)
{
    if (serverhost && p->host == serverhost && p >= serverhost->peers && p < serverhost->peers + serverhost->peerCount) {
        int slot = (int)(p - serverhost->peers);
        return slot < (int)SERVER_PEERS ? slot : -1;
    }
    if (clienthost && p->host == clienthost) return LINK_CLIENT_SLOT;
    return -1;
}

/* ENet's first resend interval toward p. */
static enet_uint32 ResendInterval(const ENetPeer *p)
{
    enet_uint32 ms = p->roundTripTime + 4 * p->roundTripTimeVariance;
    return ms < (enet_uint32)RESEND_MIN_MS ? (enet_uint32)RESEND_MIN_MS : ms;
}

/* Gives up entry e: its packet goes to ENet now (send) or is released. */
static void FreeHeld(HeldPacket *e, int send)
{
    ENetPacket *packet = e->pPacket;
    ENetPeer *p = e->pPeer;
    int slot = LinkSlot(p);
    e->pPacket = NULL;
    e->pPeer = NULL;
    nHeldPackets--;
    if (slot >= 0) nHeldOfSlot[slot]--;
    if (send) {
        size_t was = p->host->maximumPacketSize;   /* as the send paths open it for their own packets */
        p->host->maximumPacketSize = (size_t)SEND_PACKET_LIMIT;
        nReleasing = 1;
        SessionPeerSend(p, e->channel, packet);
        nReleasing = 0;
        p->host->maximumPacketSize = was;
    }
    if (--packet->referenceCount == 0) enet_packet_destroy(packet);
}

static int ConnectionLives(const HeldPacket *e)
{
    return e->pPeer->state == ENET_PEER_STATE_CONNECTED && e->pPeer->connectID == e->connectID;
}

/* Moves the ring's head past free entries. */
static void TrimRing(void)
{
    while (nRingSpan > 0 && !HeldPackets[nRingHead].pPacket) {
        nRingHead = (nRingHead + 1) % HELD_PACKETS;
        nRingSpan--;
    }
}

/* The ring is full: its oldest packet goes now. */
static void ReleaseOldest(void)
{
    TrimRing();
    if (nRingSpan == 0) return;
    HeldPacket *e = &HeldPackets[nRingHead];
    NoteOverflow("sent-packet slots", HELD_PACKETS, "the oldest packet goes now");
    FreeHeld(e, ConnectionLives(e));
    TrimRing();
}

/* Sends the held packets of h's peers that are due, each peer's in order:
   one that is not yet due holds back the later ones of its peer. */
static void ReleaseDue(ENetHost *h, enet_uint32 now)
{
    unsigned char blocked[LINK_PEER_SLOTS];
    memset(blocked, 0, sizeof blocked);
    for (int i = 0; i < nRingSpan && nHeldPackets > 0; i++) {
        HeldPacket *e = &HeldPackets[(nRingHead + i) % HELD_PACKETS];
        if (!e->pPacket || e->pPeer->host != h) continue;
        int slot = LinkSlot(e->pPeer);
        if (slot >= 0 && blocked[slot]) continue;
        if (!ConnectionLives(e)) {
            nSimCounts[SIM_SEND_DISCARDED]++;
            FreeHeld(e, 0);
            continue;
        }
        if (e->cut && SettingOf(LinkId(e->pPeer))->fLoss >= 100) {
            e->tDue = now + ResendInterval(e->pPeer);   /* every resend is lost too */
        } else if (ENET_TIME_GREATER_EQUAL(now, e->tDue)) {
            FreeHeld(e, 1);
            continue;
        }
        if (slot >= 0) blocked[slot] = 1;
    }
    TrimRing();
}

int LinkSimSend(ENetPeer *p, enet_uint8 channel, ENetPacket *packet)
{
    if (nReleasing || !p || p->state != ENET_PEER_STATE_CONNECTED) return 0;
    int slot = LinkSlot(p);
    if (slot < 0) return 0;
    int id = LinkId(p);
    const LinkSetting *ls = SettingOf(id);
    if (!SettingOn(ls) && nHeldOfSlot[slot] == 0) return 0;
    /* The same two draws for every packet, whatever happens to it. */
    uint64_t *s = Stream(id, STREAM_SEND);
    double lossDraw = DrawPercent(s);
    int delay = DrawDelay(s, ls);
    int lost = lossDraw < ls->fLoss, cut = 0;
    enet_uint32 late = 0;
    if (lost && !(packet->flags & ENET_PACKET_FLAG_RELIABLE)) {
        nSimCounts[SIM_SEND_LOST]++;
        return 1;   /* the caller releases a packet nobody holds */
    }
    if (lost) {
        /* A lost reliable packet comes with a later resend: each try is lost
           again with the same chance, so the tries follow from one draw. */
        int tries = LATE_TRIES_MAX;
        if (ls->fLoss >= 100) {
            cut = 1;   /* due at its first resend, and then at each one while the loss stays 100% */
            tries = 1;
        } else if (lossDraw > 0) {
            double t = log(lossDraw / 100.0) / log(ls->fLoss / 100.0);
            if (t < LATE_TRIES_MAX) tries = (int)t;
        }
        if (tries < 1) tries = 1;
        late = (enet_uint32)tries * ResendInterval(p);
        nSimCounts[SIM_SEND_LATE]++;
    }
    if (!lost && delay == 0 && nHeldOfSlot[slot] == 0) return 0;   /* nothing to wait for */
    if (nRingSpan == HELD_PACKETS) ReleaseOldest();
    if (nRingSpan == HELD_PACKETS) return 0;   /* nothing could be freed: it goes now */
    HeldPacket *e = &HeldPackets[(nRingHead + nRingSpan) % HELD_PACKETS];
    nRingSpan++;
    e->pPacket = packet;
    packet->referenceCount++;
    e->pPeer = p;
    e->connectID = p->connectID;
    e->tDue = enet_time_get() + (enet_uint32)delay + late;
    e->channel = channel;
    e->cut = cut;
    nHeldPackets++;
    nHeldOfSlot[slot]++;
    if (!lost) nSimCounts[SIM_SEND_DELAYED]++;
    UpdateActive();
    return 1;
}

/* ================================================================
   Hooks of the services
   ================================================================ */
void LinkSimBeforeService(ENetHost *h)
{
    if (!h) return;
    enet_uint32 now = enet_time_get();
    if (nHeldPackets > 0) ReleaseDue(h, now);
    if (nHeldDatagrams > 0) WakeDue(h, now);
    UpdateActive();
}

void LinkSimDiscardHost(ENetHost *h)
{
    for (int k = 0; k < HELD_DATAGRAMS && nHeldDatagrams > 0; k++)
        if (HeldDatagrams[k].pHost == h) {
            HeldDatagrams[k].pHost = NULL;
            nHeldDatagrams--;
        }
    for (int i = 0; i < nRingSpan && nHeldPackets > 0; i++) {
        HeldPacket *e = &HeldPackets[(nRingHead + i) % HELD_PACKETS];
        if (e->pPacket && e->pPeer->host == h) {
            nSimCounts[SIM_SEND_DISCARDED]++;
            FreeHeld(e, 0);
        }
    }
    TrimRing();
    UpdateActive();
}

static void UpdateActive(void)
{
    int on = nHeldPackets > 0 || nHeldDatagrams > 0;
    for (int id = 0; id < CLIENT_TABLE_SIZE && !on; id++) on = SettingOn(&LinkSettings[id]);
    nLinkSimActive = on;
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SimulateLink(var peer, var loss, var delay, var jitter, var duplicate)
{
    int id = _INT(peer);
    double fLoss = _FLOAT(loss), fDuplicate = _FLOAT(duplicate), fDelay = _FLOAT(delay), fJitter = _FLOAT(jitter);
    if (id < 0 || id >= CLIENT_TABLE_SIZE || !(fLoss >= 0 && fLoss <= 100) || !(fDuplicate >= 0 && fDuplicate <= 100) ||
        !(fDelay >= 0 && fDelay <= LINK_DELAY_MAX_MS) || !(fJitter >= 0 && fJitter <= LINK_DELAY_MAX_MS)) {
        bugprintf(BUG_NEWS, "\nVorlan: SimulateLink(%d, %.3f, %.3f, %.3f, %.3f): a peer 0..%d, percentages 0..100 "
                  "and times 0..%d ms; nothing changed", id, fLoss, fDelay, fJitter, fDuplicate,
                  CLIENT_TABLE_SIZE - 1, (int)LINK_DELAY_MAX_MS);
        return 0;
    }
    LinkSetting ls;
    ls.fLoss = fLoss;
    ls.fDuplicate = fDuplicate;
    ls.nDelayMs = (int)fDelay;
    ls.nJitterMs = (int)fJitter;
    ls.set = id != LINK_EVERY_PEER;
    if (id == LINK_EVERY_PEER)
        for (int k = 1; k < CLIENT_TABLE_SIZE; k++) LinkSettings[k].set = 0;
    LinkSettings[id] = ls;
    if (SettingOn(&ls))
        bugprintf(BUG_NEWS, "\nVorlan: link simulator (for testing) on %s %d: loss %.3g%%, delay %d ms, jitter %d ms, "
                  "duplicates %.3g%%", id ? "client" : "every peer; client", id, fLoss, ls.nDelayMs, ls.nJitterMs,
                  fDuplicate);
    else
        bugprintf(BUG_INIT, "\nVorlan: link simulator off for %s %d", id ? "client" : "every peer; client", id);
    UpdateActive();
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SimulateLinkSeed(var seed)
{
    nLinkSeed = LINK_SEED_DEFAULT ^ (uint64_t)(uint32_t)_INT(seed);
    memset(nStreams, 0, sizeof nStreams);
    return 0;
}

extern "C" VORLAN_API var Vorlan_SimulateLinkStats(var which)
{
    int k = _INT(which);
    if (k < 0 || k >= SIM_COUNTS) return 0;
    enum { VAR_INT_MAX = 2097151 };   /* the largest whole number a var holds */
    uint64_t n = nSimCounts[k];
    return _VAR((int)(n > (uint64_t)VAR_INT_MAX ? (uint64_t)VAR_INT_MAX : n));
}
