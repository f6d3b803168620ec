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
 * are the one detection time (nPeerTimeoutMs, default 10 s), and after every
 * service the retry interval of each command in flight is capped at the
 * peer's round trip plus two of its variances (50..1000 ms): a lost
 * command is sent again about once per round trip, and only a peer that
 * answers nothing for the detection time is dropped.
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

/* The longest retry interval of a command to p: a little over its round
   trip (ENet's own first interval adds four variances, then doubles). */
static enet_uint32 RetryCap(const ENetPeer *p)
{
    enet_uint32 cap = p->roundTripTime + 2 * p->roundTripTimeVariance;
    if (cap < RETRY_CAP_MIN_MS) cap = RETRY_CAP_MIN_MS;
    if (cap > RETRY_CAP_MAX_MS) cap = RETRY_CAP_MAX_MS;
    return cap;
}

void CapRetryTimeouts(ENetHost *h)
{
    if (!h) return;
    for (size_t i = 0; i < h->peerCount; i++) {
        ENetPeer *p = &h->peers[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED || p->state == ENET_PEER_STATE_ZOMBIE) continue;
        enet_uint32 cap = RetryCap(p);
        for (ENetListIterator it = enet_list_begin(&p->sentReliableCommands);
             it != enet_list_end(&p->sentReliableCommands); it = enet_list_next(it)) {
            ENetOutgoingCommand *c = (ENetOutgoingCommand *)it;
            if (c->roundTripTimeout > cap) c->roundTripTimeout = cap;
        }
    }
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

int PollNextEvent(ENetHost *h, ENetEvent *event, PollBudget *b)
{
    if (!h) return 0;
    if (b->events == 0 && !b->received) {
        b->received = 1;
        if (!HostHasConnectingPeer(h)) {
            enet_host_service(h, NULL, 0);
            b->read = 1;
        }
    }
    if (!PollBudgetLeft(b)) return 0;
    int r = enet_host_check_events(h, event);
    if (r == 0 && !b->read) r = enet_host_service(h, event, 0);
    return r > 0;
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
static PeerSet nFreshPeers = 0;     /* server side: slots of peers that announced FORM_FRESH over STATE_CHANNEL */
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

/* The forms that count: a quantised item is a batch item; fresh state
   needs its channel on p's connection. */
static unsigned UsableForms(const ENetPeer *p, unsigned forms)
{
    unsigned usable = (forms & FORM_BATCH) ? forms & (FORM_BATCH | FORM_QUANTISED) : 0;
    if ((forms & FORM_FRESH) && p && p->channelCount > STATE_CHANNEL) usable |= FORM_FRESH;
    return usable;
}

void SetPeerForms(ENetPeer *p, unsigned forms)
{
    forms = UsableForms(p, forms);
    if (p && p == serverpeer) {
        nServerForms = forms;
        return;
    }
    int bit = PeerBit(p);
    if (bit < 0) return;
    PeerSet b = (PeerSet)1 << bit;
    nBatchPeers = (forms & FORM_BATCH) ? nBatchPeers | b : nBatchPeers & ~b;
    nQuantisedPeers = (forms & FORM_QUANTISED) ? nQuantisedPeers | b : nQuantisedPeers & ~b;
    nFreshPeers = (forms & FORM_FRESH) ? nFreshPeers | b : nFreshPeers & ~b;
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
    /* Behind as noted at the start of the poll: what this poll queued
       itself (a tracked var, a relay) never holds back its entity state.
       Fresh state travels unreliable on a channel of its own: a reliable
       backlog does not hold it either. */
    return BatchPeers() & ~(nBehindPeers & ~FreshPeers());
}

PeerSet FreshPeers(void)
{
    return PeersWithForm(nFreshPeers, FORM_FRESH);
}

unsigned FormsToAnnounce(const ENetPeer *p)
{
    unsigned forms = FORMS_KNOWN;
    if (!p || p->channelCount <= STATE_CHANNEL) forms &= ~(unsigned)FORM_FRESH;
    return forms;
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
    return enet_SendToPeersOn(m, sender, type, data, length, to, flags, -1);
}

PeerSet enet_SendToPeersOn(VorlanMessage *m, int sender, const char *type, const void *data, int length, PeerSet to,
                           enet_uint32 flags, int channel)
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
            if ((now >> bit & 1) &&
                enet_peer_send(StatePeer(bit), (enet_uint8)(channel < 0 ? SERVER_CHANNEL : channel), packet) == 0) {
                TrafficSent(StatePeer(bit), type, packet->dataLength);
                sent |= (PeerSet)1 << bit;
            }
        if (received) packet->referenceCount--;
        else if (packet->referenceCount == 0) enet_packet_destroy(packet); /* no peer took it */
        serverhost->maximumPacketSize = was;
    } else if (channel >= 0 || flags != (reliable ? (enet_uint32)ENET_PACKET_FLAG_RELIABLE : 0u)) {
        /* Flags other than the send mode's (unreliable state in a reliable
           mode, unreliable fragments), on the send mode's channel, or on the
           channel given. */
        int tooLarge = 0;
        size_t size = 0;
        ENetPacket *packet = MakePacketFlags(clienthost, AddressingWord(VorlanId, 0), type, data, length, &size,
                                             &tooLarge, flags);
        if (packet && enet_peer_send(serverpeer, (enet_uint8)(channel < 0 ? reliable & 0xff : channel), packet) != 0) {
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
