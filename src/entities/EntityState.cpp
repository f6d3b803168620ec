/* EntityState.cpp -- one path for received entity state, and who gets the
 * state this node sends.
 *
 * Every wire form of an update (an EUT or EUS message, a batch item of
 * either, a quantised batch item) is decoded once into a StateUpdate, and
 * ApplyStateUpdate takes it from there: the entity's words (or the
 * smoothing buffer), on the server the relay to the other clients and the
 * state owed to peers that are behind or take batches, on a client the
 * stored image that keeps its tracker from sending the state back.  A relay
 * carries the update's image as it arrived (the received packet itself for a
 * whole message); a form without an image of today (a quantised item) is
 * written as today's image of the same values.
 *
 * Who gets state: a peer that announced fresh state (FORM_FRESH) gets it
 * unreliable and sequenced on a channel that carries nothing reliable, so
 * it never waits behind a reliable backlog or older state, and the refresh
 * repairs a loss; every other peer gets it with the state mode's flags.  A
 * peer that takes batches, or that is not fresh and was behind at the start
 * of the poll, is owed the state (the caller marks it pending, the batch
 * flush or a later pass sends its newest form); every other peer gets it
 * now.
 */
#include "entities/entities.h"

#include <string.h>

/* ================================================================
   The state mode and the refresh
   ================================================================ */
int nStateMode = 0;

int StateReliable(void)
{
    return reliable && !(nStateMode & STATE_UNRELIABLE);
}

enet_uint32 EntityStateFlags(void)
{
    return StateReliable() ? ENET_PACKET_FLAG_RELIABLE : 0;
}

PeerSet UnreliableStatePeers(void)
{
    return StateReliable() ? FreshPeers() : StateAllPeers();
}

void EntityRefreshAfterChange(StateRefresh *s, double now)
{
    if (!UnreliableStatePeers()) {
        s->tNext = 0;
        return;
    }
    RefreshStart(s, now);
}

int EntityRefreshDue(StateRefresh *s, double now)
{
    return UnreliableStatePeers() && RefreshStep(s, now);
}

extern "C" VORLAN_API var Vorlan_SetStateMode(var mode)
{
    int previous = nStateMode;
    nStateMode = _INT(mode) & STATE_MODES;
    return _VAR(previous);
}

/* ================================================================
   Who gets state now
   ================================================================ */
PeerSet SendEntityState(VorlanMessage *m, const char *type, const void *data, int length, PeerSet to)
{
    PeerSet peers = to & StateAllPeers();
    PeerSet fresh = peers & FreshPeers();
    PeerSet owed = peers & (BatchPeers() | (BehindPeers() & ~fresh));
    PeerSet now = peers & ~owed;
    if (now & fresh) enet_SendToPeersOn(m, VorlanId, type, data, length, now & fresh, 0, STATE_CHANNEL);
    if (now & ~fresh) enet_SendToPeers(m, VorlanId, type, data, length, now & ~fresh, EntityStateFlags());
    return owed;
}

/* ================================================================
   Decoding
   ================================================================ */

/* Reals and integers that mask needs. */
static void MaskValueCounts(uint32_t mask, int *reals, int *ints)
{
    *reals = *ints = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++)
        if (mask & TrackGroups[g].mask) *(TrackGroups[g].real ? reals : ints) += TrackGroups[g].count;
}

int DecodeAttributeImage(const void *data, size_t length, StateUpdate *u)
{
    CodecUpdate c;
    if (!CodecReadUpdate(data, length, &c)) {
        bugmessage(BUG_TRACE, "\nEUT dropped: not an update image");
        return 0;
    }
    /* Every value the mask needs, before anything is written: a short
       image changes nothing. */
    uint32_t mask = (uint32_t)c.mask;
    int needReals, needInts;
    MaskValueCounts(mask, &needReals, &needInts);
    if (c.reals < (uint32_t)needReals || c.ints < (uint32_t)needInts) {
        bugprintf(BUG_TRACE, "\nEUT:ID:%u:TRACK:%u:SIZE:%u", (unsigned)c.id, (unsigned)c.mask, (unsigned)length);
        bugmessage(BUG_TRACE, "\nEUT dropped: fewer values than its mask needs");
        return 0;
    }
    u->kind = UPDATE_ATTRIBUTES;
    u->exact = c.reals == (uint32_t)needReals && c.ints == (uint32_t)needInts;
    u->id = c.id;
    u->onDemand = c.onDemand;
    u->mask = mask;
    u->skillFirst = u->skillCount = 0;
    uint32_t nr = 0, ni = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(mask & grp->mask)) continue;
        for (int k = 0; k < grp->count; k++)
            u->words[TrackGroupWord(grp, k) - TRACK_SNAP_FIRST] =
                grp->real ? _VAR(CodecUpdateReal(&c, nr++)) : CodecUpdateInt(&c, ni++);
    }
    return 1;
}

int DecodeSkillImage(const void *data, size_t length, StateUpdate *u)
{
    CodecSkills sk;
    if (!CodecReadSkills(data, length, &sk)) {
        bugmessage(BUG_TRACE, "\nEUS dropped: not a skill image");
        return 0;
    }
    bugprintf(BUG_TRACE, "\nEUS:ID:%u:START:%u:END:%u", (unsigned)sk.id, (unsigned)sk.first, (unsigned)sk.last);
    /* The blob must hold whole words inside skills 1..100. */
    uint32_t words = sk.length / 4u;
    if (sk.length == 0 || sk.length % 4u != 0 || sk.first < 0 || sk.first >= SKILL_COUNT ||
        words > (uint32_t)(SKILL_COUNT - sk.first)) {
        bugmessage(BUG_TRACE, "\nEUS dropped: skills outside 1..100");
        return 0;
    }
    /* A blob longer than its range: the words past the range are left out. */
    int64_t range = (int64_t)sk.last - sk.first + 1;
    u->exact = 1;
    if (range >= 1 && (int64_t)words > range) {
        words = (uint32_t)range;
        u->exact = 0;
    }
    u->kind = UPDATE_SKILLS;
    u->id = sk.id;
    u->onDemand = sk.onDemand;
    u->mask = 0;
    u->skillFirst = sk.first;
    u->skillCount = (int32_t)words;
    memcpy(u->skills, sk.words, (size_t)words * 4u);
    return 1;
}

/* ================================================================
   Relays
   ================================================================ */
static unsigned char cRelayImage[TRACK_IMAGE_SIZE]; /* today's image of an update that arrived without one */

static const char *UpdateType(const StateUpdate *u)
{
    return u->kind == UPDATE_SKILLS ? "EUS" : "EUT";
}

/* The image a relay of u carries: as it arrived when it held just what its
   mask or range calls for, else today's image of its values; NULL when none
   can be written. */
static const void *RelayImage(const StateUpdate *u, const UpdateOrigin *o, int *n)
{
    if (o->image && u->exact) {
        *n = o->length;
        return o->image;
    }
    if (u->kind == UPDATE_ATTRIBUTES &&
        PackAttributeWords(u->id, u->onDemand, u->mask, u->words, cRelayImage, TRACK_IMAGE_SIZE, n))
        return cRelayImage;
    if (u->kind == UPDATE_SKILLS) {
        size_t size = CodecWriteSkills(cRelayImage, sizeof cRelayImage, u->id, u->onDemand, u->skillFirst,
                                       u->skillFirst + u->skillCount - 1, u->skills,
                                       (uint32_t)u->skillCount * 4u);
        *n = (int)size;
        return size ? cRelayImage : NULL;
    }
    return NULL;
}

/* Tracked state relayed to `to`: answers the peers owed it. */
static PeerSet RelayTracked(const StateUpdate *u, const UpdateOrigin *o, PeerSet to)
{
    if (o->message && u->exact)
        return SendEntityState(o->message, UpdateType(u), o->message->data, o->message->length, to);
    int n = 0;
    const void *image = RelayImage(u, o, &n);
    return image ? SendEntityState(NULL, UpdateType(u), image, n, to) : 0;
}

/* Any other update, to every client with the received receiver. */
static void RelayToAll(const StateUpdate *u, const UpdateOrigin *o)
{
    if (o->message && u->exact) {
        enet_RelayAll(o->message, UpdateType(u), VorlanId, o->receiver);
        return;
    }
    int n = 0;
    const void *image = RelayImage(u, o, &n);
    if (image) enet_ServerSendAll(VorlanId, o->receiver, UpdateType(u), image, n);
}

/* ================================================================
   Applying
   ================================================================ */
static void ApplyAttributes(const StateUpdate *u, const UpdateOrigin *o)
{
    bugprintf(BUG_TRACE, "\nEUT:ID:%u:TRACK:%u:SIZE:%u", (unsigned)u->id, (unsigned)u->mask, (unsigned)o->traceLength);
    int z = 0;
    ENTITY *e = ReplicatedEntity(u->id, &z);
    if (!z) return;
    bugprintf(BUG_TRACE, "\nEUT:z:%u", (unsigned)z);
    EntityRecord *r = &Entities[z];
    if (r->creatorId == VorlanId && u->onDemand == 0) return;   /* our own entity: tracker echoes are not taken */

    /* Positions and angles of a remote entity go through the smoothing
       buffer when it is on; an explicit update is shown at once. */
    int smooth = SmoothingTakes(r, u->onDemand);
    double sample[SMOOTH_WORDS] = {0};
    uint32_t buffered = 0, direct = 0;
    for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
        const TrackGroup *grp = &TrackGroups[g];
        if (!(u->mask & grp->mask)) continue;
        int buffer = smooth && grp->smooth;
        if (buffer) buffered |= grp->mask;
        else direct |= grp->mask;
        for (int w = grp->word; w < grp->word + grp->count; w++) {
            int32_t v = u->words[w - TRACK_SNAP_FIRST];
            if (buffer) sample[w - SMOOTH_FIRST_WORD] = _FLOAT(v);
            else e->word[w] = v;
        }
    }
    if (buffered) SmoothPush(z, e, buffered, sample);
    else if (direct & (TrackGroups[0].mask | TrackGroups[1].mask)) SmoothClear(z);

    if (isServer && o->sender != 0) {
        bugprintf(BUG_TRACE, "\nEUT:ID:%u:TRACK:%u:SIZE:%u", (unsigned)u->id, (unsigned)u->mask,
                  (unsigned)o->traceLength);
        if (o->receiver == 0 && u->onDemand == 0) {
            /* Tracked state: newest wins at a peer that is owed it, and what
               it is owed later is this update's values. */
            for (int g = 0; g < TRACK_GROUP_COUNT; g++) {
                const TrackGroup *grp = &TrackGroups[g];
                if (!(u->mask & grp->mask)) continue;
                memcpy(&r->relayWords[grp->word - TRACK_SNAP_FIRST], &u->words[grp->word - TRACK_SNAP_FIRST],
                       (size_t)grp->count * sizeof r->relayWords[0]);
            }
            r->relayMask |= u->mask;
            r->relayPending = RelayTracked(u, o, StateAllPeers() & EntityRelevantPeers(z));
            if (r->relayPending) MarkStateDirty(z);
            if (UnreliableStatePeers()) EntityRefreshAfterChange(&r->refresh, timestamp());
        } else {
            RelayToAll(u, o);
        }
        bugmessage(BUG_TRACE, "\nent_ud from server:");
        bugprintf(BUG_TRACE, "\nEUT:ID:%u:TRACK:%u:SIZE:%u", (unsigned)u->id, (unsigned)u->mask,
                  (unsigned)o->traceLength);
    }
    if (!isServer && u->onDemand == 0) StoreReceivedAttributes(r, e);
}

static void ApplySkills(const StateUpdate *u, const UpdateOrigin *o)
{
    int z = 0;
    ENTITY *e = ReplicatedEntity(u->id, &z);
    if (!z || (Entities[z].creatorId == VorlanId && u->onDemand == 0)) return;
    EntityRecord *r = &Entities[z];
    memcpy(&e->word[ENTITY_WORD_SKILL1 + u->skillFirst], u->skills, (size_t)u->skillCount * sizeof u->skills[0]);

    if (isServer) {
        bugprintf(BUG_TRACE, "\nEUS:ID:%u:START:%u:SIZE:%u", (unsigned)u->id, (unsigned)u->skillFirst,
                  (unsigned)o->traceLength);
        if (o->receiver == 0 && u->onDemand == 0 && o->sender != 0) {
            /* Tracked state: newest wins at a peer that is owed it. */
            int end = u->skillFirst + u->skillCount;
            if (r->relaySkillEnd == 0) {
                r->relaySkillFirst = u->skillFirst;
                r->relaySkillEnd = end;
            } else {
                if (u->skillFirst < r->relaySkillFirst) r->relaySkillFirst = u->skillFirst;
                if (end > r->relaySkillEnd) r->relaySkillEnd = end;
            }
            r->relaySkillPending = RelayTracked(u, o, StateAllPeers() & EntityRelevantPeers(z));
            if (r->relaySkillPending) MarkStateDirty(z);
            if (UnreliableStatePeers()) EntityRefreshAfterChange(&r->refresh, timestamp());
        } else {
            RelayToAll(u, o);
        }
        bugmessage(BUG_TRACE, "\nent_uds from server:");
        bugprintf(BUG_TRACE, "\nEUS:ID:%u:START:%u:SIZE:%u", (unsigned)u->id, (unsigned)u->skillFirst,
                  (unsigned)o->traceLength);
    }
    if (!isServer && u->onDemand == 0) StoreReceivedSkills(r, e);
}

int (*EntityUpdateAdmitted)(const VorlanMessage *carrier, int id, int skills) = NULL;

void ApplyStateUpdate(const StateUpdate *u, const UpdateOrigin *o)
{
    if (EntityUpdateAdmitted && !EntityUpdateAdmitted(o->carrier, u->id, u->kind == UPDATE_SKILLS)) return;
    if (u->kind == UPDATE_SKILLS) ApplySkills(u, o);
    else if (u->kind == UPDATE_ATTRIBUTES) ApplyAttributes(u, o);
}

/* ================================================================
   Handlers
   ================================================================ */

/* At the server host the dispatcher has made a sender 0 the delivering
   client's id: a client that does not know its id yet takes the server's
   entities (creator 0) for its own, and what its tracker sends then is
   dropped below as a tracker update of the server's own entity. */
void HandleEUT(VorlanMessage *m)
{
    StateUpdate u;
    if (!DecodeAttributeImage(m->data, (size_t)m->length, &u)) return;
    UpdateOrigin o = {m->sender, m->receiver, m, m->data, m->length, m->length, m};
    ApplyStateUpdate(&u, &o);
}

void HandleEUS(VorlanMessage *m)
{
    StateUpdate u;
    if (!DecodeSkillImage(m->data, (size_t)m->length, &u)) return;
    UpdateOrigin o = {m->sender, m->receiver, m, m->data, m->length, m->length, m};
    ApplyStateUpdate(&u, &o);
}
