/* EntityDelta.cpp -- tracked attributes as deltas against what each peer
 * acknowledged, bit packed, for peers that announced FORM_DELTA.
 *
 * When this node's state mode has STATE_DELTA, the batch flush hands the
 * attribute state it owes a delta peer to DeltaQueue instead of putting an
 * EUT item into the peer's batch (skills stay EUB items).  FlushDeltas
 * sends each peer's queue as EUD packets of one datagram each, numbered by
 * a per-peer sequence.  The receiver keeps what it decoded per entity, under
 * the sequence it came in, and acknowledges the packets it read whole in
 * EUK (the newest, and bits for the 32 before it); each acknowledged
 * packet's items become that peer's baselines.  An entity is encoded against its baseline: an unchanged word
 * costs one bit, a small move a few.  EUD travels unreliable whatever the
 * state mode.  A lost packet costs nothing more: a state the peer has not
 * acknowledged goes again with the next flush that sends its kind of
 * state anew (its own entities' pass, a server's relays in a poll), encoded against the older
 * baseline the peer still holds, until an acknowledgement names a packet
 * that held it; nothing stale is sent again.  A baseline the
 * receiver no longer holds is refused and named in its EUK; the sender then
 * sends that entity whole.  A baseline that left the sender's own history
 * (acknowledgements stopped) is replaced by a whole state too.
 *
 *   EUD  data, bits least significant first:
 *          16  sequence S of this packet to this peer
 *           1  a common baseline follows; 16 bits: its sequence C
 *           1  angles (mask 2) travel in steps of 1/65536 of a turn
 *          14  groups with a precision step; per group in bit order 32 bits: the step (var units, >= 2)
 *        then items, each after a 1 bit; a 0 bit ends the packet
 *          server part: first item 10 bits; then the gap g to the one before:
 *                       0 + 3 bits (g 0..7), 10 + 5 bits (g 8..39), 11 + 10 bits the part itself
 *          local part:  0 the same as the server part, 1 + 10 bits
 *          baseline:    1 the common one C; 01 + 4 bits k: C - 1 - k (the other packets
 *                       of the flush C came in); 001 + 16 bits its sequence; 000 none
 *                       (against zero)
 *          mask:        0 the item before's (0 for the first), 1 + 14 bits
 *          per group of the mask, per word in word order, BitPutDelta of:
 *            angles in steps: the step difference, wrapped to -32768..32767
 *            a group with a step: round(word / step) - round(baseline / step), cut to
 *                                 32 bits (the receiver takes the one count in range)
 *            any other word: word - baseline (32-bit, wrapping)
 *   EUP  to peers that announced FORM_PREDICTED, EUD with these changes:
 *          16  after the sequence: the tick T of this packet (nDeltaTick)
 *           8  after the steps: the item count; no bit before an item, no end bit,
 *              the last item ends in the last byte
 *          server part after the first item: 1 the part after the one before,
 *                       0 + EUD's gap code
 *          baseline:    1 the item before's (the first item: C), predicted;
 *                       0, 1 bit predicted, then EUD's baseline code
 *          differences in BIT_CODE_FINE; a predicted item's position and angles
 *          against Predicted(): the baseline carried on by its motion since its
 *          prior (the state it was decoded against, when both came in EUP),
 *          over the ticks between their packets, for the ticks to T
 *   EUK  data: u16 the newest sequence N read whole, u32 bits (bit k: packet
 *        N - 1 - k read whole too), then i32 ids (at most DELTA_REFUSED_LIMIT)
 *        whose baseline was not held; little-endian.
 *
 * Memory, fixed: sender history 1001 x 16 x 168 B = 2.7 MB and the words
 * of the last flush 2002 x 176 B = 0.4 MB, per-peer baselines and their
 * priors 64 x 1001 x 20 B = 1.3 MB, per-peer packet rings 64 x 32 x 255 x
 * 14 B = 7.3 MB, queues and owed lists 64 x 2002 x 6 B = 0.8 MB; receiver
 * history 1001 x 16 x 176 B = 2.8 MB: about 15 MB, untouched until used.
 */
#include "entities/entities.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

enum {
    DELTA_HISTORY       = 16,    /* states of a record the sender keeps to encode against */
    DELTA_RECEIVED      = 16,    /* states of a record the receiver keeps to decode against */
    DELTA_PACKET_RING   = 32,    /* recent packets per peer whose acknowledgement moves baselines */
    DELTA_PACKET_ITEMS  = 255,   /* items of one packet at most */
    DELTA_ENTRIES       = 2 * ENTITY_TABLE_SIZE, /* entries record * 2 + relay: a record's own state, its relay */
    DELTA_QUEUE_SIZE    = DELTA_ENTRIES,  /* each entry once */
    DELTA_PACKET_SIZE   = 1200,  /* one packet's data at most: one datagram of ENet's MTU */
    DELTA_PACKET_MIN    = 512,   /* and at least, whatever a peer's MTU leaves */
    DELTA_MAX_AGE       = 4096,  /* a baseline older than this many packets is not used */
    DELTA_REFUSED_LIMIT = 32,    /* refused ids one EUK names */
    DELTA_ACK_BITS      = 32,    /* packets before the newest one an EUK reports */
    DELTA_ACK_HEAD      = 6,     /* u16 newest sequence, u32 bits */
    DELTA_ACK_SIZE      = DELTA_ACK_HEAD + 4 * DELTA_REFUSED_LIMIT,
    DELTA_ACK_SOURCES   = CLIENT_TABLE_SIZE + 1, /* senders: client ids at the server host, then the client host's server */
    DELTA_FROM_SERVER   = CLIENT_TABLE_SIZE,
    DELTA_PART_BITS     = 10,    /* a server or local part, 0..999 */
    DELTA_MASK_BITS     = 14,
    DELTA_SEQ_BITS      = 16,
    DELTA_SEQ_MASK      = 0xffff,
    DELTA_NEAR_BITS     = 4,     /* a baseline just before the common one: C - 1 - k, k in 4 bits */
    DELTA_ANGLE_STEPS   = ENTITY_ANGLE_STEPS, /* a turn in steps */
    DELTA_ANGLE_GROUP   = 1,     /* TrackGroups index of the angles */
    DELTA_TICK_BITS     = 16,    /* an EUP packet's tick */
    DELTA_PREDICT_MASK  = 3,     /* the groups EUP predicts: position and angles */
    DELTA_PRIOR_WORDS   = 6,     /* their words: 4..9, the first of the words arrays */
    DELTA_PREDICT_SPAN  = 64,    /* ticks at most from a prior to its baseline, and on to the packet */
    DELTA_COUNT_BITS    = 8,     /* an EUP packet's item count, 0..DELTA_PACKET_ITEMS */
    DELTA_WORDS_BITS    = 1216   /* an item's words at most: 32 words of 37 bits, in 32-bit units */
};

/* The two packet forms: EUD, and EUP (FORM_PREDICTED), which adds a tick,
   codes gaps of one and a predicted baseline shorter, predicts the
   position and angles from the baseline's own motion, and writes every
   difference in the fine code. */
enum { DELTA_FORM_EUD = 0, DELTA_FORM_EUP = 1 };

/* ---- the script's settings ---- */
/* Per group: the precision step in var units; 0 or 1 = exact.  Only real
   groups other than the angles take one. */
static int32_t nPrecision[TRACK_GROUP_COUNT];

/* ---- sender ---- */
typedef struct DeltaState {
    uint32_t version;                 /* 0 = empty; unique across records and time */
    uint32_t mask;                    /* groups it holds */
    /* Words 4..9 as they travel (CodedOf), kept for the form they were
       worked out in (codedAngles, codedStep: the angle form and position
       step); codedOk 0 until then.  Every peer's item uses them; they share
       the version's cache line. */
    uint8_t codedOk, codedAngles;
    int32_t codedStep;
    int32_t coded[DELTA_PRIOR_WORDS];
    int32_t words[TRACK_RELAY_WORDS]; /* words 4..35 as the receiver decodes them; 0 outside mask */
} DeltaState;
/* Per record: the states sent, a ring; nHistoryId the record's id they are of. */
static DeltaState History[ENTITY_TABLE_SIZE][DELTA_HISTORY];
static int32_t nHistoryId[ENTITY_TABLE_SIZE];
static uint8_t nHistoryNext[ENTITY_TABLE_SIZE];
static uint32_t nDeltaVersion = 0;  /* the last version handed out */

/* Per peer bit and record: the newest acknowledged state and its packet,
   and that state's prior.  One entry per item a flush reads, kept together. */
typedef struct DeltaAcked {
    uint32_t version;       /* 0 = none */
    uint16_t seq;
    uint16_t tick;          /* the tick of its packet */
    uint8_t slot;           /* the History slot that state went into */
    uint8_t timed;          /* 1: that packet was EUP, tick holds */
    /* The state it was coded against, when both came in EUP: the motion a
       prediction follows, in the History while no newer state took its
       slot (priorHeld 0: none). */
    uint8_t priorHeld;
    uint8_t priorSlot;
    uint16_t priorTick;
    uint32_t priorVersion;
} DeltaAcked;
static DeltaAcked Acked[STATE_PEER_LIMIT][ENTITY_TABLE_SIZE];
/* Per peer bit: the next sequence, the newest acknowledged (nHasCommon 0 = none),
   and the connection the tables are of. */
static uint16_t nNextSeq[STATE_PEER_LIMIT];
static uint16_t nCommonSeq[STATE_PEER_LIMIT];
static uint8_t nHasCommon[STATE_PEER_LIMIT];
static enet_uint32 nPeerConnect[STATE_PEER_LIMIT];
static uint8_t nPeerKnown[STATE_PEER_LIMIT];
/* Per peer bit: the packets sent lately, what each item was (record, version). */
typedef struct DeltaPacket {
    uint16_t seq;
    uint16_t count;   /* 0 = empty slot */
    uint8_t acked;    /* 1 once an acknowledgement named it: later ones that name it again change nothing */
    uint8_t timed;    /* 1: an EUP packet, with its tick */
    uint16_t tick;
    int16_t record[DELTA_PACKET_ITEMS];
    uint32_t version[DELTA_PACKET_ITEMS];
    uint8_t slot[DELTA_PACKET_ITEMS];   /* the History slot of each version */
    /* The baseline each was coded against in an EUP packet, when that came
       in one too (version 0: none), its slot and tick. */
    uint32_t basisVersion[DELTA_PACKET_ITEMS];
    uint8_t basisSlot[DELTA_PACKET_ITEMS];
    uint16_t basisTick[DELTA_PACKET_ITEMS];
} DeltaPacket;
static DeltaPacket Packets[STATE_PEER_LIMIT][DELTA_PACKET_RING];
/* Per peer bit: the queue of this flush, record * 2 + 1 for its relay. */
static int16_t nQueue[STATE_PEER_LIMIT][DELTA_QUEUE_SIZE];
static int nQueueCount[STATE_PEER_LIMIT];
static uint8_t nInQueue[STATE_PEER_LIMIT][DELTA_ENTRIES];   /* 1 while the entry is in nQueue */
static PeerSet nQueuedPeers;   /* bits with a queue */
/* Per peer bit: the entries (as in nQueue) sent last whose state the peer has
   not acknowledged; nOwed 1 while the acknowledgement is still missing.
   They go again in the next flush. */
static int16_t nOwedList[STATE_PEER_LIMIT][DELTA_QUEUE_SIZE];
static int nOwedCount[STATE_PEER_LIMIT];
static uint8_t nOwed[STATE_PEER_LIMIT][DELTA_ENTRIES];
static PeerSet nOwedPeers;     /* bits with an owed list */

static unsigned char cDeltaPacket[DELTA_PACKET_SIZE];
/* Flushes that sent a kind of state anew (nDeltaResend): the tick of EUP packets. */
static uint16_t nDeltaTick = 0;

/* ---- receiver ---- */
/* What a receiver keeps of the state a timed baseline was decoded
   against, when both came in EUP packets: the motion a prediction follows. */
typedef struct DeltaPrior {
    uint8_t held;                       /* 0: no prior, the baseline is not predicted from */
    uint16_t tick;                      /* the tick of the prior's packet */
    uint32_t mask;
    int32_t words[DELTA_PRIOR_WORDS];   /* words 4..9 as decoded */
} DeltaPrior;
typedef struct DeltaSeen {
    int32_t id;                       /* 0 = empty */
    uint8_t source;                   /* DELTA_ACK_SOURCES index of its sender */
    uint16_t seq;                     /* the packet it came in */
    uint8_t timed;                    /* 1: it came in EUP, whose tick it keeps */
    uint16_t tick;
    uint32_t mask;
    int32_t words[TRACK_RELAY_WORDS]; /* 0 outside mask */
    DeltaPrior prior;                 /* the timed state it was decoded against, if any */
} DeltaSeen;
static DeltaSeen Seen[ENTITY_TABLE_SIZE][DELTA_RECEIVED];
static uint8_t nSeenNext[ENTITY_TABLE_SIZE];
/* Per source: an acknowledgement owed, its sequence, and the refused ids. */
static uint8_t nAckOwed[DELTA_ACK_SOURCES];
static uint8_t nAckValid[DELTA_ACK_SOURCES];   /* 1 once nAckSeq names a packet read whole */
static uint16_t nAckSeq[DELTA_ACK_SOURCES];
static uint32_t nAckBits[DELTA_ACK_SOURCES];   /* bit k: packet nAckSeq - 1 - k read whole */
/* Per source: the connection the tables above (and its Seen states) are of. */
static enet_uint32 nSourceConnect[DELTA_ACK_SOURCES];
static uint8_t nSourceKnown[DELTA_ACK_SOURCES];
static int32_t nRefused[DELTA_ACK_SOURCES][DELTA_REFUSED_LIMIT];
static uint8_t nRefusedCount[DELTA_ACK_SOURCES];

/* ================================================================
   Values
   ================================================================ */
/* w / step rounded half up, in whole steps. */
static int64_t StepsOf(int32_t w, int32_t step)
{
    int64_t v = (int64_t)w + step / 2;
    int64_t q = v / step;
    if (v % step != 0 && v < 0) q--;
    return q;
}

/* Steps q_b + d, where d is the difference of two step counts cut to 32
   bits (a step of 2 spans 2^31 + 1 counts): the one count of a word. */
static int64_t StepsAfter(int64_t base, int32_t d, int32_t step)
{
    int64_t q = base + d;
    if (q > StepsOf(INT32_MAX, step)) q -= (int64_t)1 << 32;
    if (q < StepsOf(INT32_MIN, step)) q += (int64_t)1 << 32;
    return q;
}

static int32_t WordOfSteps(int64_t q, int32_t step)
{
    int64_t w = q * step;
    if (w > INT32_MAX) w = INT32_MAX;
    if (w < INT32_MIN) w = INT32_MIN;
    return (int32_t)w;
}

static int AnglesInSteps(void)
{
    return (nStateMode & STATE_QUANTISED) != 0;
}

/* How group g's words travel in this node's packets: 1 angle steps, 2 a
   precision step, 0 the word. */
static int GroupForm(int g, int angles, const int32_t *steps)
{
    if (g == DELTA_ANGLE_GROUP && angles) return 1;
    return steps[g] > 1 ? 2 : 0;
}

/* A word in the units its form travels in: angle steps, precision steps,
   or the word as an unsigned 32-bit number. */
static int64_t CodedOf(int32_t w, int form, int32_t step)
{
    if (form == 1) return AngleSteps(w);
    if (form == 2) return StepsOf(w, step);
    return (uint32_t)w;
}

/* What travels for coded value c against reference ref: angles wrap to
   -32768..32767, the rest to 32 bits. */
static int32_t DiffOf(int64_t c, int64_t ref, int form)
{
    if (form == 1) return (int16_t)(uint16_t)(c - ref);
    return (int32_t)(uint32_t)(c - ref);
}

/* The word a difference d against ref stands for. */
static int32_t WordOfDiff(int64_t ref, int32_t d, int form, int32_t step)
{
    if (form == 1) return AngleWord((uint32_t)(ref + d) & (DELTA_ANGLE_STEPS - 1));
    if (form == 2) return WordOfSteps(StepsAfter(ref, d, step), step);
    return (int32_t)(uint32_t)(ref + d);
}

/* num / den (den > 0) rounded to the nearest, halves up. */
static int64_t RoundDiv(int64_t num, int64_t den)
{
    int64_t q = 2 * num + den, d = 2 * den;
    int64_t r = q / d;
    if (q % d != 0 && q < 0) r--;
    return r;
}

/* moved * n / dt, rounded as RoundDiv; the usual spans without a division. */
static int64_t Scaled(int64_t moved, int n, int dt)
{
    if (n == dt) return moved;
    if (dt == 1) return moved * n;
    return RoundDiv(moved * n, dt);
}

/* The coded value a word is predicted at: base moved on by its motion
   since prior, dt ticks before it, for n ticks more. */
static int64_t Predicted(int64_t base, int64_t prior, int n, int dt, int form, int32_t step)
{
    if (form == 1) {
        int64_t moved = (int16_t)(uint16_t)(base - prior);   /* the shorter way round */
        return (base + Scaled(moved, n, dt)) & (DELTA_ANGLE_STEPS - 1);
    }
    if (form == 2) {
        /* Within the steps of the words' range: clamped to its ends. */
        int64_t q = base + Scaled(base - prior, n, dt);
        if (q >= INT32_MIN && q <= INT32_MAX && q * step >= INT32_MIN && q * step <= INT32_MAX) return q;
        int64_t lo = StepsOf(INT32_MIN, step), hi = StepsOf(INT32_MAX, step);
        return q < lo ? lo : q > hi ? hi : q;
    }
    int64_t moved = (int32_t)(uint32_t)(base - prior);
    return (uint32_t)(base + Scaled(moved, n, dt));
}

/* What each word of mask is coded against: the baseline's word (0 outside
   bmask), or, with a prior, the prediction for the groups of
   DELTA_PREDICT_MASK that the baseline and the prior both hold. */
static void References(uint32_t mask, const int32_t *base, uint32_t bmask, const DeltaPrior *prior, int n, int dt,
                       int angles, const int32_t *steps, int64_t *ref)
{
    for (uint32_t left = mask & ((1u << TRACK_GROUP_COUNT) - 1); left; left &= left - 1) {
        int g = __builtin_ctz(left);
        const TrackGroup *grp = &TrackGroups[g];
        int form = GroupForm(g, angles, steps);
        int predict = prior && (grp->mask & DELTA_PREDICT_MASK & bmask & prior->mask);
        for (int k = grp->word - TRACK_SNAP_FIRST; k < grp->word - TRACK_SNAP_FIRST + grp->count; k++) {
            int64_t c = CodedOf((bmask & grp->mask) ? base[k] : 0, form, steps[g]);
            ref[k] = predict ? Predicted(c, CodedOf(prior->words[k], form, steps[g]), n, dt, form, steps[g]) : c;
        }
    }
}

/* 1 when a prior dt ticks before its baseline, n ticks before the packet,
   may be predicted from. */
static int PredictableSpan(int n, int dt)
{
    return dt >= 1 && dt <= DELTA_PREDICT_SPAN && n >= 0 && n <= DELTA_PREDICT_SPAN;
}

/* The words as the receiver will decode them: quantised by the form, 0 outside mask. */
static void DecodedWords(const int32_t *words, uint32_t mask, int32_t *out)
{
    memset(out, 0, sizeof(int32_t) * TRACK_RELAY_WORDS);
    int angles = AnglesInSteps();
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        int form = GroupForm(g, angles, nPrecision);
        for (int w = grp->word; w < grp->word + grp->count; w++) {
            int32_t v = words[w - TRACK_SNAP_FIRST];
            if (form == 1) v = AngleWord(AngleSteps(v));
            else if (form == 2) v = WordOfSteps(StepsOf(v, nPrecision[g]), nPrecision[g]);
            out[w - TRACK_SNAP_FIRST] = v;
        }
    }
}

/* ================================================================
   Settings
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetPrecision(var group, var step)
{
    uint32_t mask = (uint32_t)_INT(group);
    int32_t s = (int32_t)step;   /* var units: 1/1024 */
    if (s < 0) return 0;
    int set = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        if (!(mask & TrackGroups[g].mask) || !TrackGroups[g].real || g == DELTA_ANGLE_GROUP) continue;
        nPrecision[g] = s > 1 ? s : 0;
        set = 1;
    }
    return set ? _VAR(1) : 0;
}

void ResetDeltaState(void)
{
    for (int bit = 0; bit < STATE_PEER_LIMIT; bit++) {
        for (int k = 0; k < nQueueCount[bit]; k++) nInQueue[bit][nQueue[bit][k]] = 0;
        nQueueCount[bit] = 0;
        nPeerKnown[bit] = 0;   /* CheckPeer clears the rest at the next use */
    }
    nQueuedPeers = 0;
    nOwedPeers = 0;
    memset(nSourceKnown, 0, sizeof nSourceKnown);   /* CheckSource clears Seen at the next use */
    memset(nAckValid, 0, sizeof nAckValid);
    memset(nAckOwed, 0, sizeof nAckOwed);
    memset(nRefusedCount, 0, sizeof nRefusedCount);
    memset(nHistoryId, 0, sizeof nHistoryId);       /* CurrentState likewise */
    memset(nPrecision, 0, sizeof nPrecision);
}

PeerSet DeltaPeersNow(void)
{
    return (nStateMode & STATE_DELTA) ? BatchPeers() & DeltaPeers() : 0;
}

/* ================================================================
   Sender
   ================================================================ */
static ENetPeer *PeerOfBit(int bit)
{
    if (isServer) return serverhost && bit < (int)serverhost->peerCount ? &serverhost->peers[bit] : NULL;
    return bit == 0 ? serverpeer : NULL;
}

/* The tables of bit start afresh when its connection is a new one. */
static void CheckPeer(int bit)
{
    ENetPeer *p = PeerOfBit(bit);
    enet_uint32 c = p ? p->connectID : 0;
    if (nPeerKnown[bit] && nPeerConnect[bit] == c) return;
    memset(Acked[bit], 0, sizeof Acked[bit]);
    memset(Packets[bit], 0, sizeof Packets[bit]);
    memset(nOwed[bit], 0, sizeof nOwed[bit]);
    nOwedCount[bit] = 0;
    nOwedPeers &= ~((PeerSet)1 << bit);
    nNextSeq[bit] = 0;
    nHasCommon[bit] = 0;
    nPeerConnect[bit] = c;
    nPeerKnown[bit] = 1;
}

void DeltaQueue(int bit, int32_t id, const int32_t *words)
{
    int z = RecordOfId(id);
    if (!z || bit < 0 || bit >= STATE_PEER_LIMIT || nQueueCount[bit] >= DELTA_QUEUE_SIZE) return;
    int relay = isServer && words == Entities[z].relayWords;
    int entry = z * 2 + relay;
    if (nInQueue[bit][entry]) return;
    nInQueue[bit][entry] = 1;
    nQueue[bit][nQueueCount[bit]++] = (int16_t)entry;
    nQueuedPeers |= (PeerSet)1 << bit;
}

/* Per entry (record * 2 + relay): the flush its state was last found in, and that state. */
static uint32_t nStateFlush[DELTA_ENTRIES];
static const DeltaState *pStateOf[DELTA_ENTRIES];   /* owner: History */
static uint32_t nFlushCount = 0;   /* FlushDeltas calls; 0 is none */

static const DeltaState *FindState(int z, int relay);

/* The same, found once per flush for all the peers. */
static const DeltaState *CurrentState(int z, int relay)
{
    int entry = z * 2 + relay;
    if (nStateFlush[entry] != nFlushCount) {
        nStateFlush[entry] = nFlushCount;
        pStateOf[entry] = FindState(z, relay);
    }
    return pStateOf[entry];
}

/* The state of record z as it goes now (its own tracking, or its relay):
   found in or added to its history; NULL when there is none. */
static const DeltaState *FindState(int z, int relay)
{
    EntityRecord *r = &Entities[z];
    const int32_t *words;
    uint32_t mask;
    if (relay) {
        words = r->relayWords;
        mask = r->relayMask;
    } else {
        ENTITY *e = EntityOfRecord(z);
        if (!e) return NULL;
        words = &e->word[TRACK_SNAP_FIRST];
        mask = r->trackMask;
    }
    mask &= (1u << DELTA_MASK_BITS) - 1;
    if (!mask) return NULL;
    if (nHistoryId[z] != r->id) {
        memset(History[z], 0, sizeof History[z]);
        nHistoryId[z] = r->id;
        nHistoryNext[z] = 0;
    }
    int32_t decoded[TRACK_RELAY_WORDS];
    DecodedWords(words, mask, decoded);
    const DeltaState *newest = &History[z][(nHistoryNext[z] + DELTA_HISTORY - 1) % DELTA_HISTORY];
    if (newest->version && newest->mask == mask && memcmp(newest->words, decoded, sizeof decoded) == 0)
        return newest;
    DeltaState *s = &History[z][nHistoryNext[z]];
    nHistoryNext[z] = (uint8_t)((nHistoryNext[z] + 1) % DELTA_HISTORY);
    if (++nDeltaVersion == 0) nDeltaVersion = 1;
    s->version = nDeltaVersion;
    s->mask = mask;
    memcpy(s->words, decoded, sizeof decoded);
    s->codedOk = 0;
    return s;
}

/* The state of version in slot of z's history; NULL when the slot holds
   another since (versions are never handed out twice). */
static const DeltaState *HistoryState(int z, uint32_t version, int slot)
{
    if (!version) return NULL;
    const DeltaState *s = &History[z][slot];
    return s->version == version ? s : NULL;
}

/* Words 4..9 of s as they travel now (CodedOf), worked out once per
   state and form: every peer's item of the state reads them. */
static const int32_t *CodedHead(const DeltaState *cs, int angles)
{
    DeltaState *s = (DeltaState *)cs;   /* the cache only */
    if (s->codedOk && s->codedAngles == angles && s->codedStep == nPrecision[0]) return s->coded;
    for (int k = 0; k < DELTA_PRIOR_WORDS; k++) {
        int g = k < 3 ? 0 : DELTA_ANGLE_GROUP;
        s->coded[k] = (int32_t)CodedOf(s->words[k], GroupForm(g, angles, nPrecision), nPrecision[g]);
    }
    s->codedOk = 1;
    s->codedAngles = (uint8_t)angles;
    s->codedStep = nPrecision[0];
    return s->coded;
}

/* A head word as it travels in form: CodedHead's int32 as CodedOf gives it. */
static int64_t HeadValue(int32_t c, int form)
{
    return form == 0 ? (int64_t)(uint32_t)c : (int64_t)c;
}

/* The differences of words 4..9 of s (the groups of DELTA_PREDICT_MASK in
   its mask) into head: against the baseline's (base NULL: zero), or in EUP
   against the prediction from base and prior (NULL: none) where that costs
   no more in the fine code.  Returns 1 when they are predicted. */
static int HeadDifferences(const DeltaState *s, const DeltaState *base, const DeltaState *prior, int n, int dt,
                           int angles, int32_t *head)
{
    const int32_t *cs = CodedHead(s, angles);
    const int32_t *cb = base ? CodedHead(base, angles) : NULL;
    const int32_t *cp = prior && base ? CodedHead(prior, angles) : NULL;
    int32_t pred[DELTA_PRIOR_WORDS];
    int plainCost = 0, predCost = 0, any = 0;
    for (uint32_t left = s->mask & DELTA_PREDICT_MASK; left; left &= left - 1) {
        int g = __builtin_ctz(left);
        const TrackGroup *grp = &TrackGroups[g];
        int form = GroupForm(g, angles, nPrecision);
        int held = cb && (base->mask & grp->mask);
        int predict = held && cp && (prior->mask & grp->mask);
        for (int k = grp->word - TRACK_SNAP_FIRST; k < grp->word - TRACK_SNAP_FIRST + grp->count; k++) {
            int64_t c = HeadValue(cs[k], form), b = held ? HeadValue(cb[k], form) : 0;
            head[k] = DiffOf(c, b, form);
            pred[k] = head[k];
            if (!predict) continue;
            pred[k] = DiffOf(c, Predicted(b, HeadValue(cp[k], form), n, dt, form, nPrecision[g]), form);
            plainCost += BitDeltaCost(head[k], BIT_CODE_FINE);
            predCost += BitDeltaCost(pred[k], BIT_CODE_FINE);
            any = 1;
        }
    }
    if (!any || predCost > plainCost) return 0;
    memcpy(head, pred, sizeof pred);
    return 1;
}

/* The words of one state against base (NULL: zero), in code; words 4..9
   as HeadDifferences gave them. */
static void PutWords(BitWriter *w, const DeltaState *s, const DeltaState *base, const int32_t *head, int angles,
                     int code)
{
    uint32_t bmask = base ? base->mask : 0;
    /* The groups of the mask in bit order (group g is mask bit g). */
    for (uint32_t left = s->mask & ((1u << TRACK_GROUP_COUNT) - 1); left; left &= left - 1) {
        int g = __builtin_ctz(left);
        const TrackGroup *grp = &TrackGroups[g];
        int form = GroupForm(g, angles, nPrecision);
        int held = (bmask & grp->mask) != 0;
        for (int k = grp->word - TRACK_SNAP_FIRST; k < grp->word - TRACK_SNAP_FIRST + grp->count; k++) {
            int32_t d = (grp->mask & DELTA_PREDICT_MASK)
                            ? head[k]
                            : DiffOf(CodedOf(s->words[k], form, nPrecision[g]),
                                     CodedOf(held ? base->words[k] : 0, form, nPrecision[g]), form);
            BitPutDeltaIn(w, d, code);
        }
    }
}

/* Clears the bits of w from bit `at` on (an item that did not fit). */
static void RewindBits(BitWriter *w, size_t at)
{
    for (size_t k = at; k < w->bits && k < w->size * 8; k++) w->data[k >> 3] &= (unsigned char)~(1u << (k & 7));
    w->bits = at;
    w->ok = 1;
}

static int CompareQueued(const void *a, const void *b)
{
    int za = *(const int16_t *)a, zb = *(const int16_t *)b;
    int sa = IdServerPart(Entities[za / 2].id), sb = IdServerPart(Entities[zb / 2].id);
    if (sa != sb) return sa < sb ? -1 : 1;
    return za < zb ? -1 : za > zb;
}

/* One packet under construction. */
typedef struct DeltaBuild {
    BitWriter w;
    DeltaPacket *packet;
    int prevPart;      /* server part of the item before; -1 none */
    uint32_t prevMask;
    int form;          /* DELTA_FORM_* */
    int prevHasBase;   /* EUP: 1 while prevBase names a baseline (the common one at first) */
    uint16_t prevBase; /* the baseline of the item before */
    size_t countAt;    /* EUP: the bit of the item count */
} DeltaBuild;

static void BeginPacket(DeltaBuild *b, int bit, int form)
{
    uint16_t seq = nNextSeq[bit];
    nNextSeq[bit] = (uint16_t)(seq + 1);
    b->packet = &Packets[bit][seq % DELTA_PACKET_RING];
    b->packet->seq = seq;
    b->packet->count = 0;
    b->packet->acked = 0;
    b->packet->timed = (uint8_t)(form == DELTA_FORM_EUP);
    b->packet->tick = nDeltaTick;
    b->prevPart = -1;
    b->prevMask = 0;
    b->form = form;
    /* One datagram of the peer's MTU, as unreliable batches: a lost fragment
       would lose the whole packet. */
    int room = DatagramRoom(bit, "EUD");
    if (room < DELTA_PACKET_MIN) room = DELTA_PACKET_MIN;
    if (room > DELTA_PACKET_SIZE) room = DELTA_PACKET_SIZE;
    BitWriterBegin(&b->w, cDeltaPacket, (size_t)room);
    BitPut(&b->w, seq, DELTA_SEQ_BITS);
    if (form == DELTA_FORM_EUP) BitPut(&b->w, nDeltaTick, DELTA_TICK_BITS);
    BitPut(&b->w, nHasCommon[bit], 1);
    if (nHasCommon[bit]) BitPut(&b->w, nCommonSeq[bit], DELTA_SEQ_BITS);
    BitPut(&b->w, (uint32_t)AnglesInSteps(), 1);
    uint32_t stepped = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++)
        if (GroupForm(g, 0, nPrecision) == 2) stepped |= TrackGroups[g].mask;
    BitPut(&b->w, stepped, DELTA_MASK_BITS);
    for (int g = 0; g < TRACK_GROUP_COUNT; g++)
        if (stepped & TrackGroups[g].mask) BitPut(&b->w, (uint32_t)nPrecision[g], 32);
    b->prevHasBase = nHasCommon[bit];
    b->prevBase = nCommonSeq[bit];
    b->countAt = b->w.bits;
    if (form == DELTA_FORM_EUP) BitPut(&b->w, 0, DELTA_COUNT_BITS);   /* written when the packet is sent */
}

static int nDeltaPacketsSent;   /* packets queued by the current flush */

static void SendPacket(DeltaBuild *b, int bit)
{
    nDeltaPacketsSent++;
    if (b->form == DELTA_FORM_EUP) {
        size_t end = b->w.bits;
        b->w.bits = b->countAt;   /* into the zeroed count */
        BitPut(&b->w, b->packet->count, DELTA_COUNT_BITS);
        b->w.bits = end;
    } else {
        BitPut(&b->w, 0, 1);
    }
    PeerSet to = (PeerSet)1 << bit;
    int n = (int)BitWriterBytes(&b->w);
    const char *tag = b->form == DELTA_FORM_EUP ? "EUP" : "EUD";
    /* Unreliable in any state mode: a loss is repaired by the next packet. */
    if (to & FreshPeers())
        enet_SendToPeersOn(NULL, VorlanId, tag, cDeltaPacket, n, to, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT,
                           STATE_CHANNEL);
    else
        enet_SendToPeers(NULL, VorlanId, tag, cDeltaPacket, n, to, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
}

/* The server part of an item after one of prevPart (-1: none).  EUP
   spends one bit on the next part, the usual step in a table's order. */
static void PutPart(DeltaBuild *b, int part)
{
    int gap = part - b->prevPart;
    int eup = b->form == DELTA_FORM_EUP;
    if (b->prevPart < 0) {
        BitPut(&b->w, (uint32_t)part, DELTA_PART_BITS);
        return;
    }
    if (eup && gap == 1) {
        BitPut(&b->w, 1, 1);
        return;
    }
    if (eup) BitPut(&b->w, 0, 1);
    if (gap >= 0 && gap < 8) {
        BitPut(&b->w, 0, 1);
        BitPut(&b->w, (uint32_t)gap, 3);
    } else if (gap >= 8 && gap < 40) {
        BitPut(&b->w, 1, 2);
        BitPut(&b->w, (uint32_t)(gap - 8), 5);
    } else {
        BitPut(&b->w, 3, 2);
        BitPut(&b->w, (uint32_t)part, DELTA_PART_BITS);
    }
}

/* The words of an item as one flush wrote them last for an entry: the
   peers of a flush mostly hold the same baseline and prior of an entity,
   so its words are worked out once and copied for the others. */
typedef struct DeltaWords {
    uint32_t flush;          /* nFlushCount when written; 0 none */
    uint32_t state, base, prior;   /* the versions they are of (0: none) */
    uint16_t n, dt;          /* the ticks of the prediction (0 without one) */
    uint8_t form;            /* DELTA_FORM_* */
    uint8_t predicted;
    uint16_t bits;
    uint32_t data[DELTA_WORDS_BITS / 32];
} DeltaWords;
static DeltaWords WordsOf[DELTA_ENTRIES];   /* per entry (record * 2 + relay) */

/* Appends one item of entry (z * 2 + relay); 0 when it does not fit (nothing of it stays). */
static int PutItem(DeltaBuild *b, int bit, int entry, const DeltaState *s)
{
    int z = entry / 2;
    size_t at = b->w.bits;
    if (b->packet->count >= DELTA_PACKET_ITEMS) return 0;
    int32_t id = Entities[z].id;
    int part = IdServerPart(id), local = IdLocalPart(id);
    int eup = b->form == DELTA_FORM_EUP, angles = AnglesInSteps();
    if (!eup) BitPut(&b->w, 1, 1);   /* EUP counts its items instead */
    PutPart(b, part);
    if (local == part) {
        BitPut(&b->w, 0, 1);
    } else {
        BitPut(&b->w, 1, 1);
        BitPut(&b->w, (uint32_t)local, DELTA_PART_BITS);
    }
    const DeltaAcked *acked = &Acked[bit][z];
    const DeltaState *base = HistoryState(z, acked->version, acked->slot);
    uint16_t bseq = acked->seq;
    if (base && (uint16_t)(b->packet->seq - bseq) >= DELTA_MAX_AGE) base = NULL;
    /* EUP predicts from a baseline whose own prior is held, when that costs
       no more than the plain difference. */
    const DeltaState *prior = NULL;
    int n = 0, dt = 1;
    if (eup && base && acked->priorHeld && (s->mask & DELTA_PREDICT_MASK)) {
        dt = (uint16_t)(acked->tick - acked->priorTick);
        n = (uint16_t)(nDeltaTick - acked->tick);
        if (PredictableSpan(n, dt)) prior = HistoryState(z, acked->priorVersion, acked->priorSlot);
    }
    if (!prior) n = dt = 0;
    DeltaWords *cw = &WordsOf[entry];
    uint32_t bver = base ? base->version : 0, pver = prior ? prior->version : 0;
    if (cw->flush != nFlushCount || cw->state != s->version || cw->base != bver || cw->prior != pver ||
        cw->n != n || cw->dt != dt || cw->form != b->form) {
        int32_t head[DELTA_PRIOR_WORDS];
        BitWriter words;
        cw->flush = 0;
        cw->predicted = (uint8_t)HeadDifferences(s, base, prior, n, dt, angles, head);
        BitWriterBegin(&words, cw->data, sizeof cw->data);
        PutWords(&words, s, base, head, angles, eup ? BIT_CODE_FINE : BIT_CODE_WIDE);
        if (!words.ok) return 0;   /* cannot be: every word fits */
        cw->bits = (uint16_t)words.bits;
        cw->flush = nFlushCount;
        cw->state = s->version;
        cw->base = bver;
        cw->prior = pver;
        cw->n = (uint16_t)n;
        cw->dt = (uint16_t)dt;
        cw->form = (uint8_t)b->form;
    }
    int predict = cw->predicted;
    uint16_t before = (uint16_t)(nCommonSeq[bit] - 1 - bseq);
    /* EUP: items in table order mostly share a baseline packet, so 1 names
       the item before's (the common one at first), predicted; 0 and the
       prediction bit come before any other baseline. */
    int same = eup && base && predict && b->prevHasBase && bseq == b->prevBase;
    if (eup) BitPut(&b->w, (uint32_t)same, 1);
    if (eup && !same) BitPut(&b->w, (uint32_t)predict, 1);
    if (same) {
        /* named by the bit */
    } else if (!base) {
        BitPut(&b->w, 0, 3);
    } else if (nHasCommon[bit] && bseq == nCommonSeq[bit]) {
        BitPut(&b->w, 1, 1);
    } else if (nHasCommon[bit] && before < (1u << DELTA_NEAR_BITS)) {
        BitPut(&b->w, 2, 2);   /* 0 then 1 */
        BitPut(&b->w, before, DELTA_NEAR_BITS);
    } else {
        BitPut(&b->w, 4, 3);   /* 0, 0, then 1 */
        BitPut(&b->w, bseq, DELTA_SEQ_BITS);
    }
    if (s->mask == b->prevMask) {
        BitPut(&b->w, 0, 1);
    } else {
        BitPut(&b->w, 1, 1);
        BitPut(&b->w, s->mask, DELTA_MASK_BITS);
    }
    for (int k = 0; k < cw->bits / 32; k++) BitPut(&b->w, cw->data[k], 32);
    if (cw->bits % 32) BitPut(&b->w, cw->data[cw->bits / 32], cw->bits % 32);
    /* Room for EUD's end bit. */
    if (!b->w.ok || b->w.bits + (eup ? 0 : 1) > b->w.size * 8) {
        RewindBits(&b->w, at);
        return 0;
    }
    b->prevPart = part;
    b->prevMask = s->mask;
    if (base) {
        b->prevHasBase = 1;
        b->prevBase = bseq;
    }
    int k = b->packet->count++;
    b->packet->record[k] = (int16_t)z;
    b->packet->version[k] = s->version;
    b->packet->slot[k] = (uint8_t)(s - History[z]);
    /* The receiver keeps this baseline as the item's prior when both came in EUP. */
    if (eup) {
        int timedBase = base && acked->timed;
        b->packet->basisVersion[k] = timedBase ? base->version : 0;
        b->packet->basisSlot[k] = timedBase ? (uint8_t)(base - History[z]) : 0;
        b->packet->basisTick[k] = timedBase ? acked->tick : 0;
    }
    return 1;
}

/* Entry (z * 2 + relay) went to bit with state s: owed again until the peer
   acknowledges a packet that held s. */
static void NoteOwed(int bit, int entry, const DeltaState *s)
{
    if (Acked[bit][entry / 2].version == s->version || nOwed[bit][entry]) return;
    nOwed[bit][entry] = 1;
    nOwedList[bit][nOwedCount[bit]++] = (int16_t)entry;
    nOwedPeers |= (PeerSet)1 << bit;
}

int nDeltaResend = 0;
static PeerSet nPredictedNow;   /* the peers of this flush that read EUP */

static void FlushPeer(int bit)
{
    CheckPeer(bit);
    /* What the peer has not acknowledged goes again, beside what changed,
       with the flush that sends that kind of state anew (nDeltaResend): a
       node's own entities with its tracker pass, a server's relays in its
       poll.  Another flush in between would send again a state that the
       next one replaces, and a moving entity would go twice a frame. */
    int owed = nOwedCount[bit], kept = 0;
    for (int k = 0; k < owed; k++) {
        int entry = nOwedList[bit][k];
        if (!nOwed[bit][entry]) continue;
        if (!(nDeltaResend & ((entry & 1) ? DELTA_RESEND_RELAYS : DELTA_RESEND_OWN))) {
            nOwedList[bit][kept++] = (int16_t)entry;   /* still owed, each entry once */
            continue;
        }
        nOwed[bit][entry] = 0;
        /* An entity that left the peer's range is owed nothing more. */
        if (isServer && !(EntityRelevantPeers(entry / 2) & ((PeerSet)1 << bit))) continue;
        if (nInQueue[bit][entry] || nQueueCount[bit] >= DELTA_QUEUE_SIZE) continue;
        nInQueue[bit][entry] = 1;
        nQueue[bit][nQueueCount[bit]++] = (int16_t)entry;
    }
    nOwedCount[bit] = kept;
    if (!kept) nOwedPeers &= ~((PeerSet)1 << bit);
    int n = nQueueCount[bit];
    nQueueCount[bit] = 0;
    if (n == 0) return;
    if (isServer) {
        /* A server's record index is its id's server part: the entries in
           index order are in the order CompareQueued gives, read off the
           queue marks eight at a time instead of sorted. */
        uint8_t *in = nInQueue[bit];
        int m = 0;
        for (int at = 0; at < DELTA_ENTRIES && m < n; at += 8) {
            uint64_t eight = 0;
            memcpy(&eight, in + at, at + 8 <= DELTA_ENTRIES ? 8 : (size_t)(DELTA_ENTRIES - at));
            if (!eight) continue;
            for (int k = at; k < at + 8 && k < DELTA_ENTRIES; k++)
                if (in[k]) {
                    in[k] = 0;
                    nQueue[bit][m++] = (int16_t)k;
                }
        }
        n = m;
    } else {
        for (int k = 0; k < n; k++) nInQueue[bit][nQueue[bit][k]] = 0;
        qsort(nQueue[bit], (size_t)n, sizeof nQueue[bit][0], CompareQueued);
    }
    DeltaBuild b;
    int open = 0;
    int form = (nPredictedNow >> bit & 1) ? DELTA_FORM_EUP : DELTA_FORM_EUD;
    for (int k = 0; k < n; k++) {
        int entry = nQueue[bit][k], z = entry / 2, relay = entry & 1;
        const DeltaState *s = CurrentState(z, relay);
        if (!s || IdServerPart(Entities[z].id) == 0) continue;
        if (!open) {
            BeginPacket(&b, bit, form);
            open = 1;
        }
        if (!PutItem(&b, bit, entry, s)) {
            SendPacket(&b, bit);
            BeginPacket(&b, bit, form);
            PutItem(&b, bit, entry, s);   /* a single item always fits an empty packet */
        }
        NoteOwed(bit, entry, s);
    }
    if (open) SendPacket(&b, bit);
}

int FlushDeltas(void)
{
    nDeltaPacketsSent = 0;
    if (++nFlushCount == 0) {
        memset(nStateFlush, 0, sizeof nStateFlush);
        for (int k = 0; k < DELTA_ENTRIES; k++) WordsOf[k].flush = 0;
        nFlushCount = 1;
    }
    PeerSet left = nQueuedPeers | (nDeltaResend ? nOwedPeers & DeltaPeersNow() : 0);
    nQueuedPeers = 0;
    /* Each flush that sends a kind of state anew is one tick of the motion
       EUP predicts by, whether or not it finds anything: a script's frames
       make the same calls each frame, so ticks keep time with them. */
    if (nDeltaResend) nDeltaTick++;
    if (!left) return 0;
    nPredictedNow = PredictedPeers();
    for (; left; left &= left - 1) FlushPeer(__builtin_ctzll(left));
    return nDeltaPacketsSent;
}

/* Packet seq reached peer bit whole: its items become baselines. */
/* 1 when sequence a is newer than b by 1..DELTA_PACKET_RING (wrapping). */
static int SeqRecentlyAhead(uint16_t a, uint16_t b)
{
    uint16_t ahead = (uint16_t)(a - b);
    return ahead != 0 && ahead <= DELTA_PACKET_RING;
}

static void TakeAckOf(int bit, uint16_t seq)
{
    DeltaPacket *p = &Packets[bit][seq % DELTA_PACKET_RING];
    /* Every EUK names the 32 packets before its newest again: a packet
       counts once (a baseline refused since is not taken back). */
    if (!p->count || p->seq != seq || p->acked) return;
    p->acked = 1;
    for (int k = 0; k < p->count; k++) {
        int z = p->record[k];
        /* Not older than the baseline held.  An acknowledged packet is one of
           the last DELTA_PACKET_RING sent, so only a baseline at most that
           many packets newer beats it; one further ahead is a baseline so
           old that its sequence has wrapped. */
        DeltaAcked *acked = &Acked[bit][z];
        if (acked->version == 0 || !SeqRecentlyAhead(acked->seq, seq)) {
            acked->version = p->version[k];
            acked->slot = p->slot[k];
            acked->seq = seq;
            acked->tick = p->tick;
            acked->timed = p->timed;
            /* Its prior, as the receiver keeps it: the baseline it was
               coded against. */
            acked->priorHeld = (uint8_t)(p->timed && p->basisVersion[k]);
            if (acked->priorHeld) {
                acked->priorVersion = p->basisVersion[k];
                acked->priorSlot = p->basisSlot[k];
                acked->priorTick = p->basisTick[k];
            }
        }
        /* The newest state reached the peer: nothing owed for the record. */
        const DeltaState *newest = &History[z][(nHistoryNext[z] + DELTA_HISTORY - 1) % DELTA_HISTORY];
        if (newest->version == p->version[k]) nOwed[bit][z * 2] = nOwed[bit][z * 2 + 1] = 0;
    }
    if (!nHasCommon[bit] || (nCommonSeq[bit] != seq && !SeqRecentlyAhead(nCommonSeq[bit], seq))) {
        nCommonSeq[bit] = seq;
        nHasCommon[bit] = 1;
    }
}

/* An acknowledgement from peer bit: the packets it reports become
   baselines (oldest first); a refused id is sent whole, soon. */
static void TakeAck(int bit, uint16_t seq, uint32_t bits, const unsigned char *ids, int count)
{
    CheckPeer(bit);
    for (int k = DELTA_ACK_BITS - 1; k >= 0; k--)
        if (bits >> k & 1u) TakeAckOf(bit, (uint16_t)(seq - 1 - k));
    TakeAckOf(bit, seq);
    for (int k = 0; k < count; k++) {
        const unsigned char *q = ids + 4 * k;
        int32_t id = (int32_t)((uint32_t)q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24);
        int z = RecordOfId(id);
        if (!z) continue;
        Acked[bit][z].version = 0;
        EntityRecord *r = &Entities[z];
        PeerSet b = (PeerSet)1 << bit;
        if (r->trackMask && r->trackImageSize > 0) r->trackPending |= b;
        if (isServer && r->relayMask) r->relayPending |= b;
        MarkStateDirty(z);
    }
}

void HandleEUK(VorlanMessage *m)
{
    if (m->length < DELTA_ACK_HEAD || (m->length - DELTA_ACK_HEAD) % 4 != 0 ||
        (m->length - DELTA_ACK_HEAD) / 4 > DELTA_REFUSED_LIMIT) {
        bugmessage(BUG_TRACE, "\nEUK dropped: not an acknowledgement");
        return;
    }
    int bit = -1;
    if (m->origin == ORIGIN_SERVER_HOST) {
        if (!isServer || !serverhost || !m->peer) return;
        bit = (int)(m->peer - serverhost->peers);
    } else if (!isServer && m->peer == serverpeer) {
        bit = 0;
    }
    if (bit < 0 || bit >= STATE_PEER_LIMIT) return;
    const unsigned char *d = (const unsigned char *)m->data;
    uint32_t bits = (uint32_t)d[2] | (uint32_t)d[3] << 8 | (uint32_t)d[4] << 16 | (uint32_t)d[5] << 24;
    TakeAck(bit, (uint16_t)(d[0] | d[1] << 8), bits, d + DELTA_ACK_HEAD, (m->length - DELTA_ACK_HEAD) / 4);
}

/* ================================================================
   Receiver
   ================================================================ */
static const DeltaSeen *SeenState(int z, int32_t id, int source, uint16_t seq)
{
    /* Newest first: an older entry with the same number is of an earlier connection. */
    for (int k = 1; k <= DELTA_RECEIVED; k++) {
        const DeltaSeen *s = &Seen[z][(nSeenNext[z] + DELTA_RECEIVED - k) % DELTA_RECEIVED];
        if (s->id == id && s->source == source && s->seq == seq) return s;
    }
    return NULL;
}

/* Keeps a decoded state; timed: it came in EUP at tick, and base (NULL:
   none) is the state it was decoded against, its prior when timed too.
   base may be the entry this one replaces: its prior is taken first. */
static void KeepSeen(int z, int32_t id, int source, uint16_t seq, int timed, uint16_t tick, uint32_t mask,
                     const int32_t *words, const DeltaSeen *base)
{
    DeltaPrior prior;
    prior.held = (uint8_t)(timed && base && base->timed);
    prior.tick = prior.held ? base->tick : 0;
    prior.mask = prior.held ? base->mask : 0;
    if (prior.held) memcpy(prior.words, base->words, sizeof prior.words);
    DeltaSeen *s = &Seen[z][nSeenNext[z]];
    nSeenNext[z] = (uint8_t)((nSeenNext[z] + 1) % DELTA_RECEIVED);
    s->id = id;
    s->source = (uint8_t)source;
    s->seq = seq;
    s->timed = (uint8_t)timed;
    s->tick = tick;
    s->mask = mask;
    memcpy(s->words, words, sizeof s->words);
    s->prior = prior;
}

/* Packet seq from source was read whole: the next EUK reports it. */
static void NoteReadWhole(int source, uint16_t seq)
{
    int d = (int16_t)(uint16_t)(seq - nAckSeq[source]);
    if (!nAckValid[source] || d > DELTA_ACK_BITS) {
        nAckBits[source] = 0;
        nAckSeq[source] = seq;
    } else if (d > 0) {
        nAckBits[source] = (d == DELTA_ACK_BITS ? 0 : nAckBits[source] << d) | 1u << (d - 1);
        nAckSeq[source] = seq;
    } else if (d < 0 && -d <= DELTA_ACK_BITS) {
        nAckBits[source] |= 1u << (-d - 1);
    }
    nAckOwed[source] = 1;
    nAckValid[source] = 1;
}

static void Refuse(int source, int32_t id)
{
    for (int k = 0; k < nRefusedCount[source]; k++)
        if (nRefused[source][k] == id) return;
    if (nRefusedCount[source] < DELTA_REFUSED_LIMIT) nRefused[source][nRefusedCount[source]++] = id;
}

/* Reads the words of mask against their references (References) into out, in code. */
static void GetWords(BitReader *rd, uint32_t mask, const int64_t *ref, int angles, const int32_t *steps, int code,
                     int32_t *out)
{
    memset(out, 0, sizeof(int32_t) * TRACK_RELAY_WORDS);
    for (uint32_t left = mask & ((1u << TRACK_GROUP_COUNT) - 1); left; left &= left - 1) {
        int g = __builtin_ctz(left);
        const TrackGroup *grp = &TrackGroups[g];
        int form = GroupForm(g, angles, steps);
        for (int k = grp->word - TRACK_SNAP_FIRST; k < grp->word - TRACK_SNAP_FIRST + grp->count; k++)
            out[k] = WordOfDiff(ref[k], BitGetDeltaIn(rd, code), form, steps[g]);
    }
}

int DecodeDeltaPacket(const void *data, int length, int source, int predicted, const VorlanMessage *carrier,
                      void (*apply)(const StateUpdate *u, const VorlanMessage *carrier))
{
    /* No sender writes more than one datagram's packet or DELTA_PACKET_ITEMS
       items: a longer one is no EUD, and its items cost no walk. */
    if (length > DELTA_PACKET_SIZE) return 0;
    BitReader rd;
    BitReaderBegin(&rd, data, length > 0 ? (size_t)length : 0);
    uint16_t seq = (uint16_t)BitGet(&rd, DELTA_SEQ_BITS);
    uint16_t tick = predicted ? (uint16_t)BitGet(&rd, DELTA_TICK_BITS) : 0;
    int hasCommon = (int)BitGet(&rd, 1);
    uint16_t common = hasCommon ? (uint16_t)BitGet(&rd, DELTA_SEQ_BITS) : 0;
    int angles = (int)BitGet(&rd, 1);
    uint32_t stepped = BitGet(&rd, DELTA_MASK_BITS);
    int32_t steps[TRACK_GROUP_COUNT] = {0};
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        if (!(stepped & TrackGroups[g].mask)) continue;
        uint32_t s = BitGet(&rd, 32);
        /* Only a real group other than the angles takes a step, and 0, 1 or a negative one is none. */
        if (!TrackGroups[g].real || g == DELTA_ANGLE_GROUP || s < 2 || s > INT32_MAX) return 0;
        steps[g] = (int32_t)s;
    }
    /* EUP counts its items; EUD puts a 1 bit before each and a 0 after the last. */
    int count = predicted ? (int)BitGet(&rd, DELTA_COUNT_BITS) : 0;
    if (!rd.ok || count > DELTA_PACKET_ITEMS) return 0;
    int prevPart = -1;
    uint32_t prevMask = 0;
    int prevHasBase = hasCommon;   /* EUP: the item before's baseline, the common one at first */
    uint16_t prevBase = common;
    int items = 0;
    while (predicted ? items < count : BitGet(&rd, 1) != 0) {
        if (items >= DELTA_PACKET_ITEMS) return 0;
        int part;
        if (prevPart < 0) part = (int)BitGet(&rd, DELTA_PART_BITS);
        else if (predicted && BitGet(&rd, 1)) part = prevPart + 1;
        else if (!BitGet(&rd, 1)) part = prevPart + (int)BitGet(&rd, 3);
        else if (!BitGet(&rd, 1)) part = prevPart + 8 + (int)BitGet(&rd, 5);
        else part = (int)BitGet(&rd, DELTA_PART_BITS);
        int local = BitGet(&rd, 1) ? (int)BitGet(&rd, DELTA_PART_BITS) : part;
        int baseKind;   /* 0 none, 1 the common one or just before it, 2 named, 3 the item before's */
        int predict = 0;
        uint16_t bseq = 0;
        if (predicted && BitGet(&rd, 1)) {
            if (!prevHasBase) return 0;
            baseKind = 3;
            bseq = prevBase;
            predict = 1;
        } else {
            if (predicted) predict = (int)BitGet(&rd, 1);
            if (BitGet(&rd, 1)) {
                baseKind = 1;
                bseq = common;
            } else if (BitGet(&rd, 1)) {
                baseKind = 1;
                bseq = (uint16_t)(common - 1 - BitGet(&rd, DELTA_NEAR_BITS));
            } else if (BitGet(&rd, 1)) {
                baseKind = 2;
                bseq = (uint16_t)BitGet(&rd, DELTA_SEQ_BITS);
            } else {
                baseKind = 0;
            }
        }
        if (baseKind) {
            prevHasBase = 1;
            prevBase = bseq;
        }
        uint32_t mask = BitGet(&rd, 1) ? BitGet(&rd, DELTA_MASK_BITS) : prevMask;
        if (!rd.ok || part > ENTITY_LAST_RECORD || local > ENTITY_LAST_RECORD || (baseKind == 1 && !hasCommon))
            return 0;
        prevPart = part;
        prevMask = mask;
        int32_t id = part * ENTITY_ID_PART + local;
        /* The sender's id: its server part names the entity here too (the
           local part is the creator's record, another one on this node). */
        int z = part ? RecordOfServerPart(part) : 0;
        const DeltaSeen *base = NULL;
        int refused = 0;
        if (baseKind && z) base = SeenState(z, id, source, bseq);
        if ((baseKind && !base) || !z || part == 0) refused = 1;
        /* A prediction needs the baseline's own prior, close enough in time:
           one the sender should not have predicted from is refused as a
           baseline not held, and the entity comes whole. */
        const DeltaPrior *prior = NULL;
        int n = 0, dt = 1;
        if (predict && base) {
            n = (uint16_t)(tick - base->tick);
            dt = (uint16_t)(base->tick - base->prior.tick);
            if (base->timed && base->prior.held && PredictableSpan(n, dt)) prior = &base->prior;
            else refused = 1;
        }
        static const int32_t zero[TRACK_RELAY_WORDS] = {0};
        int64_t ref[TRACK_RELAY_WORDS];
        References(mask, base ? base->words : zero, base ? base->mask : 0, prior, n, dt, angles, steps, ref);
        StateUpdate u;
        GetWords(&rd, mask, ref, angles, steps, predicted ? BIT_CODE_FINE : BIT_CODE_WIDE, u.words);
        if (!rd.ok) return 0;
        items++;
        if (refused) {
            if (part != 0) Refuse(source, id);
            bugprintf(BUG_TRACE, "\nEUD: %d refused, baseline not held", (int)id);
            continue;
        }
        KeepSeen(z, id, source, seq, predicted, tick, mask, u.words, base);
        u.kind = UPDATE_ATTRIBUTES;
        u.id = id;
        u.onDemand = 0;
        u.mask = mask;
        u.skillFirst = u.skillCount = 0;
        u.exact = 0;
        if (apply) apply(&u, carrier);
    }
    /* An EUP packet ends with its last item, in its last byte. */
    if (!rd.ok || (predicted && (rd.bits + 7) / 8 != (size_t)length)) return 0;
    NoteReadWhole(source, seq);
    return items + 1;
}

static void ApplyDeltaItem(const StateUpdate *u, const VorlanMessage *m)
{
    UpdateOrigin o = {m->sender, m->receiver, NULL, NULL, 0, m->length, m};
    ApplyStateUpdate(u, &o);
}

/* The tables of source start afresh when its connection is a new one: its
   sequences start again, and a state of the old one is no baseline. */
static void CheckSource(int source, const ENetPeer *p)
{
    enet_uint32 c = p ? p->connectID : 0;
    if (nSourceKnown[source] && nSourceConnect[source] == c) return;
    for (int z = 0; z < ENTITY_TABLE_SIZE; z++)
        for (int k = 0; k < DELTA_RECEIVED; k++)
            if (Seen[z][k].source == source) Seen[z][k].id = 0;
    nAckValid[source] = 0;
    nAckOwed[source] = 0;
    nAckBits[source] = 0;
    nRefusedCount[source] = 0;
    nSourceConnect[source] = c;
    nSourceKnown[source] = 1;
}

/* EUD and EUP (predicted 1): taken from a client at the server host, and
   from the server at a client host. */
static void HandleDeltaPacket(VorlanMessage *m, int predicted)
{
    int source;
    if (m->origin == ORIGIN_SERVER_HOST) {
        if (!isServer || m->sender < 1 || m->sender >= CLIENT_TABLE_SIZE) return;
        source = m->sender;
    } else if (!isServer && m->peer == serverpeer) {
        source = DELTA_FROM_SERVER;
    } else {
        return;
    }
    CheckSource(source, m->peer);
    if (!DecodeDeltaPacket(m->data, m->length, source, predicted, m, ApplyDeltaItem))
        bugmessage(BUG_TRACE, predicted ? "\nEUP: malformed, rest dropped" : "\nEUD: malformed, rest dropped");
}

void HandleEUD(VorlanMessage *m)
{
    HandleDeltaPacket(m, 0);
}

void HandleEUP(VorlanMessage *m)
{
    HandleDeltaPacket(m, 1);
}

int SendDeltaAcks(void)
{
    unsigned char ack[DELTA_ACK_SIZE];
    int sent = 0;
    for (int s = 0; s < DELTA_ACK_SOURCES; s++) {
        if (!nAckValid[s] || (!nAckOwed[s] && !nRefusedCount[s])) continue;
        ack[0] = (unsigned char)nAckSeq[s];
        ack[1] = (unsigned char)(nAckSeq[s] >> 8);
        for (int k = 0; k < 4; k++) ack[2 + k] = (unsigned char)(nAckBits[s] >> (8 * k));
        int n = DELTA_ACK_HEAD;
        for (int k = 0; k < nRefusedCount[s]; k++, n += 4) {
            uint32_t id = (uint32_t)nRefused[s][k];
            ack[n] = (unsigned char)id;
            ack[n + 1] = (unsigned char)(id >> 8);
            ack[n + 2] = (unsigned char)(id >> 16);
            ack[n + 3] = (unsigned char)(id >> 24);
        }
        if (s == DELTA_FROM_SERVER) {
            if (serverpeer) sent += enet_ClientSendChosen(0, "EUK", ack, n, 0) == 0;
        } else if (isServer && Clients[s]) {
            sent += enet_ServerSendChosen(VorlanId, s, "EUK", ack, n, 0) == 0;
        }
        nAckOwed[s] = 0;
        nRefusedCount[s] = 0;
    }
    return sent;
}
