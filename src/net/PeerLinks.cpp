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
   State forms and the state mode
   ================================================================ */
int nStateMode = 0;
static PeerSet nBatchPeers = 0;     /* peers that announced FORM_BATCH */
static PeerSet nQuantisedPeers = 0; /* peers that announced FORM_QUANTISED as well */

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

void SetPeerForms(ENetPeer *p, unsigned forms)
{
    int bit = PeerBit(p);
    if (bit < 0) return;
    /* On a client-server the local client's server peer is bit 0 of the
       client side, which the server side never uses as a state bit. */
    PeerSet b = (PeerSet)1 << bit;
    nBatchPeers = (forms & FORM_BATCH) ? nBatchPeers | b : nBatchPeers & ~b;
    nQuantisedPeers = (forms & FORM_BATCH) && (forms & FORM_QUANTISED) ? nQuantisedPeers | b : nQuantisedPeers & ~b;
}

void ForgetPeerForms(ENetPeer *p)
{
    SetPeerForms(p, 0);
}

PeerSet BatchPeers(void)
{
    return nBatchPeers & StatePeers();
}

PeerSet QuantisedPeers(void)
{
    return nQuantisedPeers & BatchPeers();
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

int StateReliable(void)
{
    return reliable && !(nStateMode & STATE_UNRELIABLE);
}

static enet_uint32 StateFlags(void)
{
    return StateReliable() ? ENET_PACKET_FLAG_RELIABLE : 0;
}

void EntityRefreshAfterChange(StateRefresh *s, double now)
{
    if (StateReliable()) {
        s->tNext = 0;
        return;
    }
    s->fGap = REFRESH_FIRST_SECONDS;
    s->tNext = now + s->fGap;
}

int EntityRefreshDue(StateRefresh *s, double now)
{
    if (StateReliable() || s->tNext == 0 || now < s->tNext) return 0;
    s->fGap *= 2;
    if (s->fGap > REFRESH_MAX_SECONDS) s->fGap = REFRESH_MAX_SECONDS;
    s->tNext = now + s->fGap;
    return 1;
}

/* Unreliable and larger than a datagram, a packet would go as reliable
   fragments: it goes as unreliable ones (all or nothing). */
static enet_uint32 BatchFlags(void)
{
    enet_uint32 flags = StateFlags();
    if (!(flags & ENET_PACKET_FLAG_RELIABLE)) flags |= ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    return flags;
}

int enet_SendBatchTo(PeerSet to, int sender, const void *data, int length)
{
    if (!isServer || !serverhost) return 0;
    int tooLarge = 0;
    size_t size = 0;
    ENetPacket *packet = MakePacketFlags(serverhost, AddressingWord(sender, 0), "EUB", data, length, &size,
                                         &tooLarge, BatchFlags());
    if (!packet) return 0;
    size_t was = serverhost->maximumPacketSize;
    serverhost->maximumPacketSize = (size_t)SEND_PACKET_LIMIT;
    for (PeerSet left = to & StatePeers(); left; left &= left - 1) {
        ENetPeer *p = StatePeer(__builtin_ctzll(left));
        if (enet_peer_send(p, SERVER_CHANNEL, packet) == 0) TrafficSent(p, "EUB", size);
    }
    serverhost->maximumPacketSize = was;
    int sent = packet->referenceCount > 0;
    if (!sent) enet_packet_destroy(packet);
    return sent;
}

int enet_SendBatch(int bit, int sender, const void *data, int length)
{
    ENetPeer *p = StatePeer(bit);
    if (!p || p->state != ENET_PEER_STATE_CONNECTED) return 0;
    int tooLarge = 0;
    size_t size = 0;
    ENetPacket *packet = MakePacketFlags(p->host, AddressingWord(sender, 0), "EUB", data, length, &size, &tooLarge,
                                         BatchFlags());
    if (!packet) return 0;
    size_t was = p->host->maximumPacketSize;
    p->host->maximumPacketSize = (size_t)SEND_PACKET_LIMIT;
    int sent = enet_peer_send(p, isServer ? (enet_uint8)SERVER_CHANNEL : (enet_uint8)(reliable & 0xff), packet) == 0;
    p->host->maximumPacketSize = was;
    if (!sent) {
        enet_packet_destroy(packet);
        return 0;
    }
    if (!isServer) sendBytesClient += (uint32_t)size;
    TrafficSent(p, "EUB", size);
    return 1;
}

extern "C" VORLAN_API var Vorlan_SetStateMode(var mode)
{
    int previous = nStateMode;
    nStateMode = _INT(mode) & STATE_MODES;
    return _VAR(previous);
}

/* ================================================================
   Tracked state sends
   ================================================================ */

/* The state send of (type, data) or, for m not NULL, the relay of m.
   entity: the state of an entity, which batch peers get from the batch
   flush, and whose flags follow the state mode. */
static PeerSet StateSend(VorlanMessage *m, int sender, const char *type, const void *data, int length, PeerSet to,
                         int entity)
{
    PeerSet peers = StatePeers() & to;
    PeerSet behind = peers & nBehindPeers;
    if (entity) behind |= peers & nBatchPeers;
    PeerSet now = peers & ~behind;
    if (!now) return behind;
    enet_uint32 flags = entity ? StateFlags() : (reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (isServer) {
        int word = AddressingWord(sender, 0);
        int tooLarge = 0;
        size_t size = 0;
        ENetPacket *packet = m ? RelayPacket(m, type, sender, 0, flags) : NULL;
        if (!packet) packet = MakePacketFlags(serverhost, word, type, data, length, &size, &tooLarge, flags);
        if (!packet) return behind;
        int received = m && packet == m->packet;
        if (received) packet->referenceCount++;   /* the received packet stays the service's */
        for (int bit = 0; bit < STATE_PEER_LIMIT; bit++)
            if ((now >> bit & 1) && enet_peer_send(StatePeer(bit), SERVER_CHANNEL, packet) == 0)
                TrafficSent(StatePeer(bit), type, packet->dataLength);
        if (received) packet->referenceCount--;
        else if (packet->referenceCount == 0) enet_packet_destroy(packet); /* no peer took it */
    } else if (entity && !(flags & ENET_PACKET_FLAG_RELIABLE) && reliable) {
        /* Unreliable entity state of a client in a reliable send mode. */
        int tooLarge = 0;
        size_t size = 0;
        ENetPacket *packet = MakePacketFlags(clienthost, AddressingWord(VorlanId, 0), type, data, length, &size,
                                             &tooLarge, flags);
        if (packet && enet_peer_send(serverpeer, (enet_uint8)(reliable & 0xff), packet) != 0) {
            enet_packet_destroy(packet);
        } else if (packet) {
            sendBytesClient += (uint32_t)size;
            TrafficSent(serverpeer, type, size);
        }
    } else {
        enet_ClientSend(0, type, data, length);
    }
    return behind;
}

PeerSet enet_SendState(int sender, const char *type, const void *data, int length, PeerSet to)
{
    return StateSend(NULL, sender, type, data, length, to, 0);
}

PeerSet enet_SendEntityState(int sender, const char *type, const void *data, int length, PeerSet to)
{
    return StateSend(NULL, sender, type, data, length, to, 1);
}

PeerSet enet_RelayState(VorlanMessage *m, const char *type, int sender, PeerSet to)
{
    return StateSend(m, sender, type, m->data, m->length, to, 1);
}
