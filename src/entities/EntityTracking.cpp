/* EntityTracking.cpp -- attribute groups and skills, their images, the
 * tracker and explicit updates.
 *
 * Messages (tpl images, read and written directly by the codec):
 *   EUT  "iiiA(f)A(i)"  id, onDemand, mask,
 *                       one double per real word of the selected groups,
 *                       one int per integer word, groups in ascending bit order
 *   EUS  "iiiiB"        id, onDemand, first, last (0-based skills),
 *                       blob: the raw words of skills first..last
 * onDemand is 1 for explicit updates (send calls, request answers, the join
 * synchronisation), 0 for the tracker's.  A node applies tracker updates
 * only for entities it did not create (EntityState.cpp receives them).
 */
#include "entities/entities.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


/* The attribute groups, in mask bit order; packing and unpacking both walk it. */
const TrackGroup TrackGroups[TRACK_GROUP_COUNT] = {
    /* mask  word count real reverse smooth          quantised */
    {    1u,  4,  3, 1, 0, SMOOTH_LINEAR, QUANT_WORD  },  /* position x, y, z */
    {    2u,  7,  3, 1, 0, SMOOTH_ANGLE,  QUANT_ANGLE },  /* pan, tilt, roll */
    {    4u, 10,  3, 1, 0, SMOOTH_NONE,   QUANT_WORD  },
    {    8u, 13,  1, 0, 0, SMOOTH_NONE,   QUANT_WORD  },
    {   16u, 14,  2, 0, 0, SMOOTH_NONE,   QUANT_WORD  },
    {   32u, 16,  1, 0, 0, SMOOTH_NONE,   QUANT_WORD  },
    {   64u, 17,  1, 1, 0, SMOOTH_NONE,   QUANT_WORD  },
    {  128u, 18,  1, 1, 0, SMOOTH_NONE,   QUANT_WORD  },
    {  256u, 19,  1, 1, 0, SMOOTH_NONE,   QUANT_WORD  },
    {  512u, 20,  1, 1, 0, SMOOTH_NONE,   QUANT_WORD  },
    { 1024u, 21,  3, 0, 1, SMOOTH_NONE,   QUANT_WORD  },  /* sent as 23, 22, 21 */
    { 2048u, 24,  1, 0, 0, SMOOTH_NONE,   QUANT_WORD  },
    { 4096u, 25,  1, 0, 0, SMOOTH_NONE,   QUANT_WORD  },
    { 8192u, 26,  9, 1, 0, SMOOTH_NONE,   QUANT_WORD  },  /* words 26..34 */
};

/* Entity word of the k-th value of group g, in image order. */
int TrackGroupWord(const TrackGroup *g, int k)
{
    return g->reverse ? g->word + g->count - 1 - k : g->word + k;
}

static unsigned char cTrackImage[TRACK_IMAGE_SIZE]; /* the tracker's and senders' attribute image */
static unsigned char cSkillImage[SKILL_IMAGE_SIZE]; /* the tracker's and senders' skill image */

int PackAttributeWords(int32_t id, int onDemand, uint32_t mask, const int32_t *words, void *out, int outSize,
                       int *size)
{
    double reals[TRACK_MAX_REALS];
    int32_t ints[TRACK_MAX_INTS];
    uint32_t nr = 0, ni = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++) {
            int32_t w = words[TrackGroupWord(grp, k) - TRACK_SNAP_FIRST];
            if (grp->real) reals[nr++] = _FLOAT(w);
            else ints[ni++] = w;
        }
    }
    size_t n = CodecWriteUpdate(out, outSize > 0 ? (size_t)outSize : 0, id, onDemand, (int32_t)mask, reals, nr, ints,
                                ni);
    if (n == 0) return 0;
    *size = (int)n;
    return 1;
}

int PrepareTrackEntity(ENTITY *e, int onDemand, uint32_t mask, void *out, int outSize, int *size)
{
    return PackAttributeWords(e->word[ENTITY_WORD_CLIENT_ID], onDemand, mask, &e->word[TRACK_SNAP_FIRST], out,
                              outSize, size);
}

static int ValidSkillRange(int first, int last)
{
    return first >= 0 && last < SKILL_COUNT && first <= last;
}

int PrepareTrackSkills(ENTITY *e, int onDemand, int first, int last, void *out, int outSize, int *size)
{
    if (!ValidSkillRange(first, last)) return 0;
    size_t n = CodecWriteSkills(out, outSize > 0 ? (size_t)outSize : 0, e->word[ENTITY_WORD_CLIENT_ID], onDemand,
                                first, last, &e->word[ENTITY_WORD_SKILL1 + first],
                                (uint32_t)(last - first + 1) * 4u);
    if (n == 0) return 0;
    *size = (int)n;
    return 1;
}

/* 1 when image[0..n) differs from the stored image. */
static int TrackChanged(const unsigned char *stored, int storedSize, const unsigned char *image, int n)
{
    return storedSize != n || memcmp(stored, image, (size_t)n) != 0;
}

/* ================================================================
   Tracker
   ================================================================ */

/* 1 when the words behind the last tracker image are what they were. */
static int TrackSnapUnchanged(const EntityRecord *r, const ENTITY *e)
{
    return r->trackSnapMask == r->trackMask &&
           memcmp(r->trackSnap, &e->word[TRACK_SNAP_FIRST], sizeof r->trackSnap) == 0;
}

/* The same for the skill image: its id word and the tracked range. */
static int SkillSnapUnchanged(const EntityRecord *r, const ENTITY *e)
{
    return r->skillSnapLast >= 0 && r->skillSnapFirst == r->skillFirst &&
           r->skillSnapLast == r->skillLast && r->skillSnap[0] == e->word[SKILL_SNAP_FIRST] &&
           memcmp(&r->skillSnap[1 + r->skillFirst], &e->word[ENTITY_WORD_SKILL1 + r->skillFirst],
                  (size_t)(r->skillLast - r->skillFirst + 1) * sizeof r->skillSnap[0]) == 0;
}

/* Takes the skill snapshot that SkillSnapUnchanged compares. */
static void TakeSkillSnap(EntityRecord *r, const ENTITY *e)
{
    r->skillSnapFirst = r->skillFirst;
    r->skillSnapLast = r->skillLast;
    r->skillSnap[0] = e->word[SKILL_SNAP_FIRST];
    memcpy(&r->skillSnap[1 + r->skillFirst], &e->word[ENTITY_WORD_SKILL1 + r->skillFirst],
           (size_t)(r->skillLast - r->skillFirst + 1) * sizeof r->skillSnap[0]);
}

/* Forgets the snapshots after trackImage or skillImage was written elsewhere. */
static void ForgetTrackSnaps(EntityRecord *r)
{
    r->trackSnapMask = 0;
    r->skillSnapLast = -1;
}

/* Sends r's owed state to the peers that have caught up: this node's own
   images, and on the server the newest form of what it relays (the relayed
   attribute words; the skills as the entity holds them). */
static void SendPendingState(EntityRecord *r, ENTITY *e)
{
    /* Peers that take batches are the batch flush's: only the others are
       sent to here. */
    PeerSet legacy = ~BatchPeers();
    if ((r->trackPending & legacy) && r->trackImageSize > 0)
        r->trackPending = SendEntityState(NULL, "EUT", r->trackImage, r->trackImageSize, r->trackPending);
    if ((r->skillPending & legacy) && r->skillImageSize > 0)
        r->skillPending = SendEntityState(NULL, "EUS", r->skillImage, r->skillImageSize, r->skillPending);
    if (!isServer) return;
    int n = 0;
    if ((r->relayPending & legacy) && r->relayMask &&
        PackAttributeWords(r->id, 0, r->relayMask, r->relayWords, cTrackImage, TRACK_IMAGE_SIZE, &n))
        r->relayPending = SendEntityState(NULL, "EUT", cTrackImage, n, r->relayPending);
    if ((r->relaySkillPending & legacy) && r->relaySkillEnd > 0 &&
        PrepareTrackSkills(e, 0, r->relaySkillFirst, r->relaySkillEnd - 1, cSkillImage, SKILL_IMAGE_SIZE, &n))
        r->relaySkillPending = SendEntityState(NULL, "EUS", cSkillImage, n, r->relaySkillPending);
}

/* The walk list: the record indexes, ascending, this node tracks and sends. */
static int nSendList[ENTITY_LAST_RECORD];
static int nSendCount = 0;       /* entries of nSendList in use */
static int nSendListStale = 1;   /* 1: a record's id or creator changed since the list was built */
static int nSendListId = -1;     /* VorlanId when the list was built */
static int nSendListServer = -1; /* isServer when the list was built */

void SendListChanged(void)
{
    nSendListStale = 1;
}

/* A client tracks only its own; a server every record (the relays included). */
static void BuildSendList(void)
{
    nSendCount = 0;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        const EntityRecord *r = &Entities[z];
        if (r->id != 0 && (isServer || r->creatorId == VorlanId)) nSendList[nSendCount++] = z;
    }
    nSendListStale = 0;
    nSendListId = VorlanId;
    nSendListServer = isServer;
}

void TrackEntities(void)
{
    SendPendingCreations();
    UpdateRelevance();
    PeerSet unreliable = UnreliableStatePeers();
    int refresh = unreliable != 0;
    double now = refresh ? timestamp() : 0;
    PeerSet batch = BatchPeers();
    if (nSendListStale || nSendListId != VorlanId || nSendListServer != isServer) BuildSendList();
    for (int k = 0; k < nSendCount; k++) {
        int z = nSendList[k];
        EntityRecord *r = &Entities[z];
        int id = r->id;
        if (id <= 0 || IdServerPart(id) == 0) continue;  /* not replicated, or awaiting its echo */
        if (!isServer && r->creatorId != VorlanId) continue;  /* a client tracks only its own */
        ENTITY *e = EntityOfRecord(z);   /* the living entity that carries the record's id */
        if (!e) continue;
        int n = 0;
        if (r->trackMask && !TrackSnapUnchanged(r, e) &&
            PrepareTrackEntity(e, 0, r->trackMask, cTrackImage, TRACK_IMAGE_SIZE, &n)) {
            if (TrackChanged(r->trackImage, r->trackImageSize, cTrackImage, n)) {
                memcpy(r->trackImage, cTrackImage, (size_t)n);
                r->trackImageSize = n;
                r->trackPending = StateAllPeers() & EntityRelevantPeers(z);
                if (refresh) EntityRefreshAfterChange(&r->refresh, now);
                bugprintf(BUG_TRACE, "\nPollTrackEnt:%u:%u:%u:%u", (unsigned)VorlanId, (unsigned)n,
                          (unsigned)id, (unsigned)r->trackMask);
            }
            r->trackSnapMask = r->trackMask;
            memcpy(r->trackSnap, &e->word[TRACK_SNAP_FIRST], sizeof r->trackSnap);
        }
        if (r->skillLast >= r->skillFirst && !SkillSnapUnchanged(r, e) &&
            PrepareTrackSkills(e, 0, r->skillFirst, r->skillLast, cSkillImage, SKILL_IMAGE_SIZE, &n)) {
            if (TrackChanged(r->skillImage, r->skillImageSize, cSkillImage, n)) {
                memcpy(r->skillImage, cSkillImage, (size_t)n);
                r->skillImageSize = n;
                r->skillPending = StateAllPeers() & EntityRelevantPeers(z);
                if (refresh) EntityRefreshAfterChange(&r->refresh, now);
            }
            TakeSkillSnap(r, e);
        }
        if (refresh && EntityRefreshDue(&r->refresh, now)) {
            PeerSet all = unreliable & EntityRelevantPeers(z);   /* a reliable peer has it already */
            if (r->trackImageSize > 0 && r->trackMask) r->trackPending |= all;
            if (r->skillImageSize > 0) r->skillPending |= all;
            if (isServer && r->relayMask) r->relayPending |= all;
            if (isServer && r->relaySkillEnd > 0) r->relaySkillPending |= all;
        }
        if (r->trackPending | r->skillPending | r->relayPending | r->relaySkillPending) {
            SendPendingState(r, e);
            if ((r->trackPending | r->skillPending | r->relayPending | r->relaySkillPending) & batch)
                MarkStateDirty(z);
        }
    }
}

/* ================================================================
   Explicit updates
   ================================================================ */
void SendEntityTo(int receiver, ENTITY *e, uint32_t mask)
{
    if (!e) return;
    int z = RecordOfEntity(e);
    if (!z || mask == 0) return;
    int n = 0;
    if (!PrepareTrackEntity(e, 1, mask, cTrackImage, TRACK_IMAGE_SIZE, &n)) return;
    enet_Send(VorlanId, receiver, "EUT", cTrackImage, n);
    memcpy(Entities[z].trackImage, cTrackImage, (size_t)n);
    Entities[z].trackImageSize = n;
    ForgetTrackSnaps(&Entities[z]);
    bugprintf(BUG_TRACE, "\nSendEntity:%u:%u:%u:%u", (unsigned)VorlanId, (unsigned)receiver,
              (unsigned)e->word[ENTITY_WORD_CLIENT_ID], (unsigned)mask);
}

void SendSkillsTo(int receiver, ENTITY *e, int first, int last)
{
    if (!e) return;
    bugprintf(BUG_TRACE, "\nSendSkills:%u:%u:%u:%u", (unsigned)VorlanId, (unsigned)receiver,
              (unsigned)first, (unsigned)last);
    int z = RecordOfEntity(e);
    if (!z) return;
    /* skills are 1..100: anything else would reach past word 136 */
    if (first < 1 || last > SKILL_COUNT || last < first) return;
    int n = 0;
    if (!PrepareTrackSkills(e, 1, first - 1, last - 1, cSkillImage, SKILL_IMAGE_SIZE, &n)) return;
    enet_Send(VorlanId, receiver, "EUS", cSkillImage, n);
    memcpy(Entities[z].skillImage, cSkillImage, (size_t)n);
    Entities[z].skillImageSize = n;
    ForgetTrackSnaps(&Entities[z]);
    bugprintf(BUG_TRACE, "\nSendSkills:%u:%u:%u:%u", (unsigned)VorlanId, (unsigned)receiver,
              (unsigned)first, (unsigned)last);
}

extern "C" VORLAN_API var Vorlan_TrackEntity(ENTITY *e, var mask)
{
    int z = RecordOfEntity(e);
    if (!z) return 0;
    EntityRecord *r = &Entities[z];
    if (!isServer && r->creatorId != VorlanId) return 0;
    uint32_t mk = (uint32_t)_INT(mask);
    if (mk == 0) return 0;
    r->trackMask |= mk;
    bugprintf(BUG_TRACE, "\nTrackEntity:%u:%u:%u  TRACK:%u", (unsigned)z, (unsigned)r->id,
              (unsigned)r->creatorId, (unsigned)r->trackMask);
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_UntrackEntity(ENTITY *e, var mask)
{
    int z = RecordOfEntity(e);
    uint32_t mk = (uint32_t)_INT(mask);
    if (!z || mk == 0) return 0;
    Entities[z].trackMask &= ~mk;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_TrackSkills(ENTITY *e, var first, var last)
{
    int z = RecordOfEntity(e);
    if (!z) return 0;
    EntityRecord *r = &Entities[z];
    if (!isServer && r->creatorId != VorlanId) return 0;
    int f = _INT(first), l = _INT(last);
    if (f < 1 || f > SKILL_COUNT || l < 1 || l > SKILL_COUNT) {
        bugmessage(BUG_TRACE, "\nTrackSkills: skills are 1..100");
        return 0;
    }
    r->skillFirst = f - 1;
    r->skillLast = l - 1;
    return 0;
}

extern "C" VORLAN_API var Vorlan_SendEntity(var receiver, ENTITY *e, var mask)
{
    SendEntityTo(_INT(receiver), e, (uint32_t)_INT(mask));
    return 0;
}

extern "C" VORLAN_API var Vorlan_SendSkills(var receiver, ENTITY *e, var first, var last)
{
    SendSkillsTo(_INT(receiver), e, _INT(first), _INT(last));
    return 0;
}

/* ================================================================
   Received state
   ================================================================ */
void StoreReceivedAttributes(EntityRecord *r, ENTITY *e)
{
    int n = 0;
    if (r->trackMask && PrepareTrackEntity(e, 0, r->trackMask, r->trackImage, TRACK_IMAGE_SIZE, &n))
        r->trackImageSize = n;
    ForgetTrackSnaps(r);
}

void StoreReceivedSkills(EntityRecord *r, ENTITY *e)
{
    int n = 0;
    if (r->skillLast >= r->skillFirst &&
        PrepareTrackSkills(e, 0, r->skillFirst, r->skillLast, r->skillImage, SKILL_IMAGE_SIZE, &n))
        r->skillImageSize = n;
    ForgetTrackSnaps(r);
}
