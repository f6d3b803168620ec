/* EntityBatch.cpp -- all the entity state a poll owes a peer in one packet.
 *
 * To a peer that announced batches (CAP, FORM_BATCH), entity state is not
 * sent message by message: the tracker, the relays and the refresh mark it
 * owed (the records' pending sets, as for a peer that is behind), and at the
 * end of every poll FlushEntityBatches packs everything owed to each peer
 * into one EUB message (unreliable: each filling one datagram of the peer's
 * MTU, DatagramRoom), newest state only.  A peer still busy with an
 * earlier packet stays owed, and gets the newest state once it has caught up;
 * a fresh peer (FORM_FRESH) gets its batches unreliable on the state channel
 * in every poll, whatever waits on its reliable channel.
 *
 *   EUB  data: items, each   u8 kind, u16 length (little-endian), payload
 *        kind 1  an EUT image, exactly as EUT carries it
 *        kind 2  an EUS image, exactly as EUS carries it
 *        kind 3  quantised tracker attributes (only to peers that
 *                announced FORM_QUANTISED, when this node's state mode asks
 *                for it): i32 id, u16 mask (groups 0..13), then the mask's
 *                groups in bit order, each word as its group's quantised
 *                column says: QUANT_ANGLE (the angles, mask 2) a u16 in
 *                steps of 360/65536 degrees, QUANT_WORD the word itself (a
 *                var exactly, or an integer) as i32; all little-endian
 * When every peer is owed the same state (the usual pass), one batch is
 * built once and goes to all of them as one packet.  Otherwise each peer
 * gets its own, without the relayed state of the entities it created (it
 * would drop that as its own tracker's echo).
 * The receiver decodes each item into an update (EntityState.cpp) and
 * applies it with the batch's sender and receiver, as the same update in a
 * message of its own would be; an item it cannot read is skipped, a cut
 * item ends the batch.
 */
#include "entities/entities.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

enum {
    BATCH_DATA_SIZE   = 32768, /* one batch's data; a peer owed more gets several */
    BATCH_DATAGRAM_MIN = 512,  /* an unreliable batch's data at least, whatever a peer's MTU leaves */
    BATCH_ITEM_HEAD   = 3,     /* kind and length */
    ITEM_EUT          = 1,
    ITEM_EUS          = 2,
    ITEM_QUANTISED    = 3,
    QUANTISED_HEAD    = 6,     /* id, mask */
    QUANTISED_MASK    = 0x3fff, /* the groups a quantised item carries */
    QUANTISED_SIZE    = QUANTISED_HEAD + 4 * (TRACK_MAX_REALS + TRACK_MAX_INTS), /* the largest quantised item */
    ANGLE_STEPS       = ENTITY_ANGLE_STEPS
};

/* Records that owe some batch peer state, each once (nStateDirty marks them). */
static int16_t nDirtyRecords[ENTITY_TABLE_SIZE];
static int nDirtyCount;
static unsigned char nStateDirty[ENTITY_TABLE_SIZE];

/* Each batch peer's batch being filled, by PeerSet bit, and the one batch
   shared by every peer of nSharedPeers; nBatchLength their bytes. */
enum { SHARED_BATCH = STATE_PEER_LIMIT };
static unsigned char cBatch[STATE_PEER_LIMIT + 1][BATCH_DATA_SIZE];
static int nBatchLength[STATE_PEER_LIMIT + 1];
static PeerSet nSharedPeers;  /* the peers of the shared batch; 0 = every peer has its own */
static int nBatchesSent;      /* batches queued by the current flush */

static unsigned char cBatchImage[TRACK_IMAGE_SIZE];   /* a relayed image built from the words */
static unsigned char cQuantised[QUANTISED_SIZE];      /* a quantised item */

void MarkStateDirty(int z)
{
    if (z < ENTITY_FIRST_RECORD || z > ENTITY_LAST_RECORD || nStateDirty[z]) return;
    nStateDirty[z] = 1;
    nDirtyRecords[nDirtyCount++] = (int16_t)z;
}

/* ================================================================
   Quantised attributes
   ================================================================ */
static void PutLe32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t GetLe32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

unsigned AngleSteps(int32_t w)
{
    double turns = _FLOAT(w) / 360.0;
    turns -= floor(turns);
    long steps = lround(turns * ANGLE_STEPS);
    return (unsigned)(steps & (ANGLE_STEPS - 1));
}

int32_t AngleWord(unsigned steps)
{
    return _VAR(steps * 360.0 / ANGLE_STEPS);
}

/* The quantised tracker item of id for mask from words (entity words
   4..35, words[0] = word 4) into cQuantised; its length. */
static int QuantisedItem(int32_t id, const int32_t *words, uint32_t mask)
{
    unsigned char *p = cQuantised;
    mask &= QUANTISED_MASK;
    PutLe32(p, (uint32_t)id);
    p[4] = (unsigned char)mask;
    p[5] = (unsigned char)(mask >> 8);
    p += QUANTISED_HEAD;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int32_t w = words[TrackGroupWord(grp, k) - TRACK_SNAP_FIRST];
            if (grp->quantised == QUANT_ANGLE) {
                unsigned a = AngleSteps(w);
                p[0] = (unsigned char)a;
                p[1] = (unsigned char)(a >> 8);
                p += 2;
            } else {
                PutLe32(p, (uint32_t)w);
                p += 4;
            }
        }
    }
    return (int)(p - cQuantised);
}

/* Decodes a quantised item into u (a tracker update); 0 when it is not one
   of its mask. */
static int DecodeQuantisedItem(const unsigned char *q, int n, StateUpdate *u)
{
    if (n < QUANTISED_HEAD) return 0;
    uint32_t mask = (uint32_t)q[4] | (uint32_t)q[5] << 8;
    if (mask & ~(uint32_t)QUANTISED_MASK) return 0;
    const unsigned char *p = q + QUANTISED_HEAD, *end = q + n;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int32_t w;
            if (grp->quantised == QUANT_ANGLE) {
                if (end - p < 2) return 0;
                w = AngleWord((unsigned)p[0] | (unsigned)p[1] << 8);
                p += 2;
            } else {
                if (end - p < 4) return 0;
                w = (int32_t)GetLe32(p);
                p += 4;
            }
            u->words[TrackGroupWord(grp, k) - TRACK_SNAP_FIRST] = w;
        }
    }
    if (p != end) return 0;
    u->kind = UPDATE_ATTRIBUTES;
    u->id = (int32_t)GetLe32(q);
    u->onDemand = 0;
    u->mask = mask;
    u->skillFirst = u->skillCount = 0;
    return 1;
}

/* ================================================================
   Sending
   ================================================================ */
/* The flags of a batch: the state's; unreliable and larger than a
   datagram, a packet would go as reliable fragments, so it goes as
   unreliable ones (all or nothing). */
static enet_uint32 BatchFlags(void)
{
    enet_uint32 flags = EntityStateFlags();
    if (!(flags & ENET_PACKET_FLAG_RELIABLE)) flags |= ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
    return flags;
}

static void SendBatchOf(int bit)
{
    if (nBatchLength[bit] == 0) return;
    PeerSet to = bit == SHARED_BATCH ? nSharedPeers : (PeerSet)1 << bit;
    PeerSet fresh = to & FreshPeers(), sent = 0;
    if (fresh)
        sent |= enet_SendToPeersOn(NULL, VorlanId, "EUB", cBatch[bit], nBatchLength[bit], fresh,
                                   ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, STATE_CHANNEL);
    if (to & ~fresh)
        sent |= enet_SendToPeers(NULL, VorlanId, "EUB", cBatch[bit], nBatchLength[bit], to & ~fresh, BatchFlags());
    if (sent) nBatchesSent++;
    nBatchLength[bit] = 0;
}

/* The data of one batch at most, by batch as cBatch: unreliable batches are
   cut to single datagrams of their peers' MTU, so that a lost datagram loses
   only its own items (ENet would send a larger unreliable packet as
   reliable fragments); a shared batch to the smallest room of its peers. */
static int nBatchLimit[STATE_PEER_LIMIT + 1];

/* Sets nBatchLimit for this flush: datagram sized when some batch peer
   takes state unreliable (a shared batch may reach it), else BATCH_DATA_SIZE. */
static void SetBatchLimits(PeerSet batch, PeerSet ready)
{
    int datagrams = (UnreliableStatePeers() & batch) != 0;
    int shared = BATCH_DATA_SIZE;
    for (int bit = 0; bit < STATE_PEER_LIMIT; bit++) {
        int limit = BATCH_DATA_SIZE;
        if (datagrams && (ready >> bit & 1)) {
            limit = DatagramRoom(bit, "EUB");
            if (limit < BATCH_DATAGRAM_MIN) limit = BATCH_DATAGRAM_MIN;
            if (limit > BATCH_DATA_SIZE) limit = BATCH_DATA_SIZE;
        }
        nBatchLimit[bit] = limit;
        if ((nSharedPeers >> bit & 1) && limit < shared) shared = limit;
    }
    nBatchLimit[SHARED_BATCH] = shared;
}

static void AppendItem(int bit, int kind, const void *bytes, int n)
{
    if (n <= 0 || n > BATCH_DATA_SIZE - BATCH_ITEM_HEAD) return;
    if (nBatchLength[bit] > 0 && nBatchLength[bit] + BATCH_ITEM_HEAD + n > nBatchLimit[bit]) SendBatchOf(bit);
    unsigned char *p = cBatch[bit] + nBatchLength[bit];
    p[0] = (unsigned char)kind;
    p[1] = (unsigned char)n;
    p[2] = (unsigned char)(n >> 8);
    memcpy(p + BATCH_ITEM_HEAD, bytes, (size_t)n);
    nBatchLength[bit] += BATCH_ITEM_HEAD + n;
}

/* Appends an item to every peer of `to`, of kind with its bytes; a peer of
   quantised gets the quantised item of id's words (entity words 4..35) for
   mask instead. */
static PeerSet nDeltaNow;   /* the delta peers of the current flush (DeltaPeersNow) */

static void AppendToPeers(PeerSet to, PeerSet quantised, int kind, const void *bytes, int n, int32_t id,
                          const int32_t *words, uint32_t mask)
{
    /* A delta peer's attributes go to its EUD packets instead. */
    PeerSet delta = kind == ITEM_EUT ? to & nDeltaNow : 0;
    for (PeerSet left = delta; left; left &= left - 1) DeltaQueue(__builtin_ctzll(left), id, words);
    to &= ~delta;
    int qn = (kind == ITEM_EUT && (to & quantised)) ? QuantisedItem(id, words, mask) : 0;
    if (nSharedPeers && (to & nSharedPeers)) {
        /* Every peer owed anything is owed this: one item for all. */
        if (qn) AppendItem(SHARED_BATCH, ITEM_QUANTISED, cQuantised, qn);
        else AppendItem(SHARED_BATCH, kind, bytes, n);
        to &= ~nSharedPeers;
    }
    for (PeerSet left = to; left; left &= left - 1) {
        int bit = __builtin_ctzll(left);
        if (qn && (quantised >> bit & 1)) AppendItem(bit, ITEM_QUANTISED, cQuantised, qn);
        else AppendItem(bit, kind, bytes, n);
    }
}

/* The peers that can share one batch: when every state owed to any ready
   peer is owed to the same two or more (the usual pass: everybody is owed
   every change), all quantised or none, that set; else 0.  One batch then
   goes to all of them as one packet, instead of a copy per peer. */
static PeerSet SharedPeers(PeerSet ready, PeerSet quantised)
{
    PeerSet common = 0;
    for (int k = 0; k < nDirtyCount; k++) {
        const EntityRecord *r = &Entities[nDirtyRecords[k]];
        PeerSet owed[4] = {r->trackPending & ready, r->skillPending & ready,
                           isServer ? r->relayPending & ready : 0, isServer ? r->relaySkillPending & ready : 0};
        for (PeerSet p : owed) {
            if (!p) continue;
            if (!common) common = p;
            else if (p != common) return 0;
        }
    }
    if (__builtin_popcountll(common) < 2) return 0;
    if ((common & quantised) != 0 && (common & quantised) != common) return 0;
    return common;
}

int FlushEntityBatches(void)
{
    nBatchesSent = SendDeltaAcks();
    /* Nothing changed: the deltas a peer has not acknowledged go again. */
    if (nDirtyCount == 0) return nBatchesSent + FlushDeltas();
    PeerSet batch = BatchPeers();
    PeerSet ready = BatchPeersReady();
    PeerSet quantised = (nStateMode & STATE_QUANTISED) ? QuantisedPeers() : 0;
    nDeltaNow = DeltaPeersNow();
    nSharedPeers = SharedPeers(ready & ~nDeltaNow, quantised);
    SetBatchLimits(batch, ready);
    int keep = 0;
    for (int k = 0; k < nDirtyCount; k++) {
        int z = nDirtyRecords[k];
        EntityRecord *r = &Entities[z];
        ENTITY *e = EntityOfRecord(z);
        if (!e) {
            /* The entity went: nothing is owed for it any more. */
            r->trackPending &= ~batch;
            r->skillPending &= ~batch;
            r->relayPending &= ~batch;
            r->relaySkillPending &= ~batch;
            nStateDirty[z] = 0;
            continue;
        }
        PeerSet t = r->trackPending & ready;
        if (t) {
            if (r->trackImageSize > 0)
                AppendToPeers(t, quantised, ITEM_EUT, r->trackImage, r->trackImageSize, r->id,
                              &e->word[TRACK_SNAP_FIRST], r->trackMask);
            r->trackPending &= ~t;
        }
        PeerSet s = r->skillPending & ready;
        if (s) {
            if (r->skillImageSize > 0)
                AppendToPeers(s, 0, ITEM_EUS, r->skillImage, r->skillImageSize, r->id, NULL, 0);
            r->skillPending &= ~s;
        }
        int n = 0;
        /* A shared batch goes to a creator too, which drops its own. */
        PeerSet creator = isServer ? PeerSetOfClient(r->creatorId) & (nSharedPeers ? nDeltaNow : ~(PeerSet)0) : 0;
        PeerSet rl = isServer ? r->relayPending & ready : 0;
        r->relayPending &= ~(creator & batch);
        rl &= ~creator;
        if (rl) {
            if (r->relayMask && PackAttributeWords(r->id, 0, r->relayMask, r->relayWords, cBatchImage,
                                                   TRACK_IMAGE_SIZE, &n))
                AppendToPeers(rl, quantised, ITEM_EUT, cBatchImage, n, r->id, r->relayWords, r->relayMask);
            r->relayPending &= ~rl;
        }
        PeerSet rs = isServer ? r->relaySkillPending & ready : 0;
        r->relaySkillPending &= ~(creator & batch);
        rs &= ~creator;
        if (rs) {
            if (r->relaySkillEnd > 0 && PrepareTrackSkills(e, 0, r->relaySkillFirst, r->relaySkillEnd - 1, cBatchImage,
                                                           SKILL_IMAGE_SIZE, &n))
                AppendToPeers(rs, 0, ITEM_EUS, cBatchImage, n, r->id, NULL, 0);
            r->relaySkillPending &= ~rs;
        }
        if ((r->trackPending | r->skillPending | r->relayPending | r->relaySkillPending) & batch)
            nDirtyRecords[keep++] = (int16_t)z;
        else
            nStateDirty[z] = 0;
    }
    nDirtyCount = keep;
    nBatchesSent += FlushDeltas();
    SendBatchOf(SHARED_BATCH);
    for (PeerSet left = ready; left; left &= left - 1) SendBatchOf(__builtin_ctzll(left));
    nSharedPeers = 0;
    return nBatchesSent;
}

/* ================================================================
   Receiving
   ================================================================ */
void HandleEUB(VorlanMessage *m)
{
    const unsigned char *p = (const unsigned char *)m->data, *end = p + m->length;
    while (end - p >= BATCH_ITEM_HEAD) {
        int kind = p[0];
        int n = p[1] | p[2] << 8;
        p += BATCH_ITEM_HEAD;
        if (end - p < n) {
            bugmessage(BUG_TRACE, "\nEUB: cut item, rest dropped");
            return;
        }
        const unsigned char *item = p;
        p += n;
        StateUpdate u;
        u.exact = 0;   /* a quantised item has no image of today to relay */
        UpdateOrigin o = {m->sender, m->receiver, NULL, item, n, n, m};
        int ok = 0;
        if (kind == ITEM_QUANTISED) {
            ok = DecodeQuantisedItem(item, n, &u);
            o.image = NULL;   /* a relay writes today's image of its values */
        } else if (kind == ITEM_EUT && n > 0 && n <= TRACK_IMAGE_SIZE) {
            ok = DecodeAttributeImage(item, (size_t)n, &u);
        } else if (kind == ITEM_EUS && n > 0 && n <= TRACK_IMAGE_SIZE) {
            ok = DecodeSkillImage(item, (size_t)n, &u);
        }
        if (!ok) {
            bugprintf(BUG_TRACE, "\nEUB: item of kind %d skipped", kind);
            continue;
        }
        ApplyStateUpdate(&u, &o);
    }
}
