/* PeerLinks.cpp -- what the layers above learn of a peer's link: which
 * peers are behind, the answers in flight and the answer budget, the state
 * forms a peer announced, and tracked state sent with back-pressure.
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
#include <stdlib.h>
#include <string.h>

static PeerSet nBehindPeers = 0; /* peers found behind by the latest BeginStatePass */
static PeerSet nSilentPeers = 0; /* peers found silent (PeerSilent) by the latest BeginStatePass */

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
    nSilentPeers = 0;
    /* only the set bits: a client has one, a server its connected peers */
    for (PeerSet peers = StatePeers(); peers; peers &= peers - 1) {
        int bit = __builtin_ctzll(peers);
        if (PeerBehind(StatePeer(bit))) nBehindPeers |= (PeerSet)1 << bit;
        if (PeerSilent(StatePeer(bit))) nSilentPeers |= (PeerSet)1 << bit;
    }
}

PeerSet StateAllPeers(void)
{
    return StatePeers();
}

void RefreshStart(StateRefresh *s, double now)
{
    s->fGap = REFRESH_FIRST_SECONDS;
    s->nSent = 0;
    s->tNext = now + s->fGap;
}

int RefreshStep(StateRefresh *s, double now)
{
    if (s->tNext == 0 || now < s->tNext) return 0;
    if (++s->nSent >= REFRESH_STEADY_COUNT) {
        s->fGap *= 2;
        if (s->fGap > REFRESH_MAX_SECONDS) s->fGap = REFRESH_MAX_SECONDS;
    }
    s->tNext = now + s->fGap;
    return 1;
}

void RefreshAfterChange(StateRefresh *s, double now)
{
    if (reliable) {
        s->tNext = 0;
        return;
    }
    RefreshStart(s, now);
}

int RefreshDue(StateRefresh *s, double now)
{
    return !reliable && RefreshStep(s, now);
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
    if (SessionPeerSend(p, SERVER_CHANNEL, packet) < 0) {
        enet_packet_destroy(packet); /* clears the flag again */
        return 0;
    }
    if (packet->referenceCount == 0) enet_packet_destroy(packet); /* a sealed copy went, with the flag */
    TrafficSent(p, type, size);
    return 1;
}

void FlushHosts(void)
{
    if (serverhost) FlushHost(serverhost);
    if (clienthost) FlushHost(clienthost);
}

/* ================================================================
   State forms a peer announced
   ================================================================ */
static PeerSet nBatchPeers = 0;     /* server side: slots of peers that announced FORM_BATCH */
static PeerSet nQuantisedPeers = 0; /* server side: those that announced FORM_QUANTISED as well */
static PeerSet nFreshPeers = 0;     /* server side: slots of peers that announced FORM_FRESH over STATE_CHANNEL */
static PeerSet nDeltaPeers = 0;     /* server side: batch peers that announced FORM_DELTA as well */
static PeerSet nRelevancePeers = 0; /* server side: slots of peers that announced FORM_RELEVANCE */
static PeerSet nPredictedPeers = 0; /* server side: delta peers that announced FORM_PREDICTED as well */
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

/* Tests and benches make a node of an earlier release through
   VORLAN_TEST_STATE_FORMS, a number read once at load: only its FORM_* bits
   are announced, and used toward peers that announced them.  It can only
   narrow what the node reads and sends. */
static int TestStateForms(void)
{
    const char *text = getenv("VORLAN_TEST_STATE_FORMS");
    return text && text[0] ? (int)strtol(text, NULL, 0) : -1;
}
static const int nTestStateForms = TestStateForms();   /* -1: not set */

/* The forms that count: a quantised item is a batch item; fresh state
   needs its channel on p's connection. */
static unsigned UsableForms(const ENetPeer *p, unsigned forms)
{
    unsigned usable = (forms & FORM_BATCH) ? forms & (FORM_BATCH | FORM_QUANTISED | FORM_DELTA) : 0;
    if (usable & FORM_DELTA) usable |= forms & FORM_PREDICTED;
    if ((forms & FORM_FRESH) && p && p->channelCount > STATE_CHANNEL) usable |= FORM_FRESH;
    usable |= forms & FORM_RELEVANCE;
    return nTestStateForms >= 0 ? usable & (unsigned)nTestStateForms : usable;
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
    nDeltaPeers = (forms & FORM_DELTA) ? nDeltaPeers | b : nDeltaPeers & ~b;
    nRelevancePeers = (forms & FORM_RELEVANCE) ? nRelevancePeers | b : nRelevancePeers & ~b;
    nPredictedPeers = (forms & FORM_PREDICTED) ? nPredictedPeers | b : nPredictedPeers & ~b;
}

void ForgetPeerForms(ENetPeer *p)
{
    SetPeerForms(p, 0);
}

int DatagramRoom(int bit, const char *type)
{
    /* Reserved whether or not the peer has a checksum or a session: a
       sealed packet carries a form byte and a batch length besides the seal. */
    enum {
        DATAGRAM_HEADROOM = (int)(sizeof(ENetProtocolHeader) + sizeof(enet_uint32) + sizeof(ENetProtocolSendFragment)) +
                            SESSION_SEAL_OVERHEAD + SESSION_BATCH_LENGTH + 1
    };
    const ENetPeer *p = StatePeer(bit);
    if (!p) return 0;
    int room = (int)p->mtu - DATAGRAM_HEADROOM - (int)CodecEnvelopeSize(type, 0);
    return room > 0 ? room : 0;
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

PeerSet RelevancePeers(void)
{
    return PeersWithForm(nRelevancePeers, FORM_RELEVANCE);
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
       backlog does not hold it either.  A silent peer gets none: it reads
       nothing, and what was queued to it for the seconds until its
       time-out (a dozen datagrams a frame) piled up unsent and was freed
       all at once when it went.  Its state stays owed, and the newest
       leaves in the next poll after the one that hears it. */
    return BatchPeers() & ~(nBehindPeers & ~FreshPeers()) & ~nSilentPeers;
}

PeerSet FreshPeers(void)
{
    return PeersWithForm(nFreshPeers, FORM_FRESH);
}

PeerSet DeltaPeers(void)
{
    return PeersWithForm(nDeltaPeers, FORM_DELTA);
}

PeerSet PredictedPeers(void)
{
    return PeersWithForm(nPredictedPeers, FORM_PREDICTED);
}


unsigned FormsToAnnounce(const ENetPeer *p)
{
    unsigned forms = FORMS_KNOWN;
    if (!p || p->channelCount <= STATE_CHANNEL) forms &= ~(unsigned)FORM_FRESH;
    /* Relevance is read by a client only: a server's answer does not
       announce it, and a client-server's own client, which shares the
       server's table, is never sent state by it. */
    if (isServer) forms &= ~(unsigned)FORM_RELEVANCE;
    /* Only a pure client keeps a rejoin token: the server's answer, and a
       client-server's own client, leave the bit out. */
    if (!p || isServer || p->host != clienthost) forms &= ~(unsigned)FORM_REJOIN;
    /* A client-server's own client drops what its server sends (its own
       sender): it would never acknowledge a delta, and be owed every state
       for ever.  It takes today's batches. */
    if (isServer && p && p->host == clienthost) forms &= ~(unsigned)(FORM_DELTA | FORM_PREDICTED);
    if (nTestStateForms >= 0) forms &= (unsigned)nTestStateForms;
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
                SessionPeerSend(StatePeer(bit), (enet_uint8)(channel < 0 ? SERVER_CHANNEL : channel), packet) == 0) {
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
        if (packet && SessionPeerSend(serverpeer, (enet_uint8)(channel < 0 ? reliable & 0xff : channel), packet) != 0) {
            enet_packet_destroy(packet);
        } else if (packet) {
            if (packet->referenceCount == 0) enet_packet_destroy(packet); /* a sealed copy went */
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
