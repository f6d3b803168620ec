/* EntityRelevance.cpp -- which entities' state the server sends each client.
 *
 * Off by default (radius 0): every client gets the state of every entity.
 * With Vorlan_SetRelevance(radius) a client that announced FORM_RELEVANCE
 * (CAP) gets tracked state only for the entities relevant to it:
 *   - the entities it created (creatorId: its own, whatever their place);
 *   - entities without a position: neither what the server tracks nor what
 *     it relays of them carries group 1;
 *   - entities in one of its groups (Vorlan_SetEntityGroup, Vorlan_SetClientGroups);
 *   - entities within the radius of its avatar (distance in x, y, z; one
 *     leaves only past RELEVANCE_LEAVE_FACTOR radii, so that an entity at
 *     the border does not flap), and every entity while it has no avatar.
 * Its avatar is the entity Vorlan_SetAvatar named for it, else its first
 * creation that is still there.
 * A client that did not announce the form gets every entity's state, as it
 * always did.  Creations, removals, morphs and effects go to every client
 * in any case, and so do explicit updates and the join's answer: a client
 * knows every entity, and ids and cleanup work as before.
 *
 * The relevant sets are updated every RELEVANCE_PASS_GAP tracker passes
 * (a brute-force pass over the records and the peers that take relevance),
 * at once after a setting changed.  When an entity comes into a client's
 * range the client gets
 *   ERV  "%u:1"   global entity id: in range again
 * and then the entity whole, as the join sends it (EUT of every group, EUS
 * of every skill, both explicit), all reliable; when it leaves
 *   ERV  "%u:0"   global entity id: out of range, no state follows
 * and the state still owed to the client for it is forgotten.  A client
 * notes the flag in the record (Vorlan_IsRelevant) and calls the function
 * of Vorlan_OnRelevance.  A client that connects is taken to hold every
 * entity (it gets every creation, and the join's answer holds every state):
 * the first update announces what is out of its range.  When relevance is
 * turned off, every entity withheld from a client comes back whole.
 */
#include "entities/entities.h"

#include <string.h>

#define RELEVANCE_LEAVE_FACTOR 1.1   /* an entity in range leaves it only past this many radii */

static double fRelevanceRadius = 0;   /* Vorlan_SetRelevance; 0 = off */
static int nRelevanceDirty = 1;       /* 1: update the sets at the next pass, whatever the gap */
static int nPassesSinceUpdate = 0;    /* tracker passes since the last update */

/* Per record: the peers of nKnownPeers it is relevant to.  Holds for the
   record's entity while nRelevantId[z] is its id; a record with another id
   is relevant to every peer (a new entity: its creation went to all). */
static PeerSet nRelevantTo[ENTITY_TABLE_SIZE];
static int32_t nRelevantId[ENTITY_TABLE_SIZE];

/* The peers that take relevance as of the last update, and the connection
   of each (a new connection in the same slot starts afresh). */
static PeerSet nKnownPeers = 0;
static enet_uint32 nKnownConnect[STATE_PEER_LIMIT];

/* Per record: the entity's group bit (0 = none), for the id it was set for. */
static uint32_t nGroupBit[ENTITY_TABLE_SIZE];
static int32_t nGroupId[ENTITY_TABLE_SIZE];

/* Per record: the order of the server's creations for clients' ECR, for
   the id and the creator's connection it was noted for (0 = none). */
static uint32_t nCreationOrder[ENTITY_TABLE_SIZE];
static int32_t nCreationId[ENTITY_TABLE_SIZE];
static enet_uint32 nCreationConnect[ENTITY_TABLE_SIZE];
static uint32_t nCreationCount = 0;

/* Per client id: its groups and its avatar, each for the connection they
   were set for (a later client with the same id starts without them). */
static uint32_t nClientGroups[CLIENT_TABLE_SIZE];
static enet_uint32 nClientGroupsConnect[CLIENT_TABLE_SIZE];
static int32_t nAvatarId[CLIENT_TABLE_SIZE];     /* 0 = none */
static enet_uint32 nAvatarConnect[CLIENT_TABLE_SIZE];

static void *pOnRelevance = NULL;   /* client: script function of ERV; NULL = none */

static char cRelevanceText[ENTITY_TEXT_SIZE];          /* ERV text */
static unsigned char cRelevanceImage[TRACK_IMAGE_SIZE]; /* the entry's attribute and skill images */

/* ================================================================
   The filter
   ================================================================ */
PeerSet EntityRelevantPeers(int z)
{
    if (!nKnownPeers) return ~(PeerSet)0;
    if (z < ENTITY_FIRST_RECORD || z > ENTITY_LAST_RECORD || nRelevantId[z] != Entities[z].id) return ~(PeerSet)0;
    return ~nKnownPeers | nRelevantTo[z];
}

/* ================================================================
   Clients, avatars, groups
   ================================================================ */
static int ClientConnection(int c, enet_uint32 *connect)
{
    if (c < 1 || c >= CLIENT_TABLE_SIZE || !Clients[c]) return 0;
    *connect = Clients[c]->connectID;
    return 1;
}

void RelevanceNoteCreation(int z)
{
    if (z < ENTITY_FIRST_RECORD || z > ENTITY_LAST_RECORD) return;
    enet_uint32 connect = 0;
    if (!ClientConnection(Entities[z].creatorId, &connect)) return;
    nCreationOrder[z] = ++nCreationCount;
    nCreationId[z] = Entities[z].id;
    nCreationConnect[z] = connect;
}

/* Client c's avatar: the one the script named while it is there, else its
   first creation still there; NULL for none. */
static ENTITY *AvatarOf(int c)
{
    enet_uint32 connect = 0;
    if (!ClientConnection(c, &connect)) return NULL;
    if (nAvatarId[c] && nAvatarConnect[c] == connect) {
        int z = RecordOfId(nAvatarId[c]);
        ENTITY *e = z ? EntityOfRecord(z) : NULL;
        if (e) return e;
    }
    nAvatarId[c] = 0;
    int best = 0;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        const EntityRecord *r = &Entities[z];
        if (r->id == 0 || r->creatorId != c || nCreationId[z] != r->id || nCreationConnect[z] != connect) continue;
        if (!best || nCreationOrder[z] < nCreationOrder[best]) best = z;
    }
    ENTITY *e = best ? EntityOfRecord(best) : NULL;
    if (e) {
        nAvatarId[c] = Entities[best].id;
        nAvatarConnect[c] = connect;
    }
    return e;
}

static uint32_t ClientGroups(int c)
{
    enet_uint32 connect = 0;
    if (!ClientConnection(c, &connect) || nClientGroupsConnect[c] != connect) return 0;
    return nClientGroups[c];
}

/* ================================================================
   Updating the relevant sets
   ================================================================ */

/* What one peer's update looks at. */
typedef struct RelevanceViewer {
    int bit;          /* its PeerSet bit */
    ENetPeer *peer;
    int client;       /* its client id */
    int all;          /* 1: everything is relevant to it (relevance off, no avatar) */
    double x, y, z;   /* its avatar's position */
    uint32_t groups;  /* its groups */
} RelevanceViewer;

static RelevanceViewer Viewers[STATE_PEER_LIMIT];

/* One entity as the update looks at it. */
typedef struct RelevanceSubject {
    const EntityRecord *r;
    uint32_t group;   /* its group bit */
    double x, y, z;   /* its position */
} RelevanceSubject;

/* 1 when the entity is relevant to v; inside: it was so far. */
static int RelevantTo(const RelevanceViewer *v, const RelevanceSubject *s, int inside, double enter2, double leave2)
{
    if (v->all || s->r->creatorId == v->client || (s->group & v->groups)) return 1;
    double dx = s->x - v->x, dy = s->y - v->y, dz = s->z - v->z;
    return dx * dx + dy * dy + dz * dz <= (inside ? leave2 : enter2);
}

static void SendInRange(ENetPeer *p, int id, int in)
{
    int n = CodecPrint(cRelevanceText, sizeof cRelevanceText, "%u:%u", (unsigned)id, (unsigned)in);
    enet_ServerSendPeerReliable(p, 0, "ERV", cRelevanceText, n);
    bugprintf(BUG_TRACE, "\nERV:%u:%u:%u", (unsigned)ClientIdOfPeer(p), (unsigned)id, (unsigned)in);
}

/* The entity comes into p's range: the announcement, then the entity whole. */
static void SendEntry(ENetPeer *p, EntityRecord *r, ENTITY *e)
{
    SendInRange(p, r->id, 1);
    int n = 0;
    if (PrepareTrackEntity(e, 1, TRACK_MASK_ALL, cRelevanceImage, TRACK_IMAGE_SIZE, &n))
        enet_ServerSendPeerReliable(p, 0, "EUT", cRelevanceImage, n);
    if (PrepareTrackSkills(e, 1, 0, SKILL_COUNT - 1, cRelevanceImage, TRACK_IMAGE_SIZE, &n))
        enet_ServerSendPeerReliable(p, 0, "EUS", cRelevanceImage, n);
}

/* The entity leaves p's range: announced; nothing of it is owed to p any more. */
static void SendExit(ENetPeer *p, PeerSet bit, EntityRecord *r)
{
    SendInRange(p, r->id, 0);
    r->trackPending &= ~bit;
    r->skillPending &= ~bit;
    r->relayPending &= ~bit;
    r->relaySkillPending &= ~bit;
}

void UpdateRelevance(void)
{
    if (!isServer || !serverhost) return;
    PeerSet taking = fRelevanceRadius > 0 ? RelevancePeers() : 0;
    if (!taking && !nKnownPeers) return;   /* off, and nothing withheld from anybody */
    if (!nRelevanceDirty && ++nPassesSinceUpdate < RELEVANCE_PASS_GAP) return;
    nPassesSinceUpdate = 0;
    nRelevanceDirty = 0;

    /* The peers to look at: those that take relevance now, and those that
       took it and are still the same connection (relevance went off for
       them: what they missed comes back).  A new connection in a slot is
       taken to hold everything. */
    int viewers = 0;
    PeerSet fresh = 0, looked = 0;
    for (int bit = 0; bit < STATE_PEER_LIMIT && (size_t)bit < serverhost->peerCount; bit++) {
        PeerSet b = (PeerSet)1 << bit;
        ENetPeer *p = &serverhost->peers[bit];
        int connected = p->state == ENET_PEER_STATE_CONNECTED;
        int same = (nKnownPeers & b) && connected && nKnownConnect[bit] == p->connectID;
        if (!(taking & b) && !same) continue;
        if (!same) fresh |= b;
        nKnownConnect[bit] = p->connectID;
        RelevanceViewer *v = &Viewers[viewers++];
        v->bit = bit;
        v->peer = p;
        v->client = ClientIdOfPeer(p);
        v->groups = ClientGroups(v->client);
        ENTITY *avatar = (taking & b) ? AvatarOf(v->client) : NULL;
        v->all = avatar == NULL;
        if (avatar) {
            v->x = _FLOAT(avatar->word[ENTITY_WORD_X]);
            v->y = _FLOAT(avatar->word[ENTITY_WORD_X + 1]);
            v->z = _FLOAT(avatar->word[ENTITY_WORD_X + 2]);
        }
        looked |= b;
    }

    double enter2 = fRelevanceRadius * fRelevanceRadius;
    double leave2 = enter2 * RELEVANCE_LEAVE_FACTOR * RELEVANCE_LEAVE_FACTOR;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        EntityRecord *r = &Entities[z];
        if (r->id == 0) continue;
        if (nRelevantId[z] != r->id) {
            nRelevantTo[z] = ~(PeerSet)0;
            nRelevantId[z] = r->id;
        }
        nRelevantTo[z] |= fresh;
        if (IdServerPart(r->id) == 0) continue;
        ENTITY *e = EntityOfRecord(z);
        if (!e) continue;
        PeerSet was = nRelevantTo[z], now = was;
        /* No position: neither what the server tracks of it nor what it
           relays carries group 1; relevant to everybody. */
        int positioned = ((r->trackMask | r->relayMask) & TrackGroups[0].mask) != 0;
        RelevanceSubject s = {r, nGroupId[z] == r->id ? nGroupBit[z] : 0, _FLOAT(e->word[ENTITY_WORD_X]),
                              _FLOAT(e->word[ENTITY_WORD_X + 1]), _FLOAT(e->word[ENTITY_WORD_X + 2])};
        for (int k = 0; k < viewers; k++) {
            const RelevanceViewer *v = &Viewers[k];
            PeerSet b = (PeerSet)1 << v->bit;
            int inside = (was & b) != 0;
            int relevant = !positioned || RelevantTo(v, &s, inside, enter2, leave2);
            if (relevant == inside) continue;
            if (relevant) {
                now |= b;
                SendEntry(v->peer, r, e);
            } else {
                now &= ~b;
                SendExit(v->peer, b, r);
            }
        }
        nRelevantTo[z] = now;
    }
    nKnownPeers = taking & looked;
}

/* ================================================================
   The client
   ================================================================ */
void HandleERV(VorlanMessage *m)
{
    if (m->sender != 0) {
        bugprintf(BUG_TRACE, "\nERV from %d dropped: only the server tells what is in range", m->sender);
        return;
    }
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long id = 0, in = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &id, "ERV id") || !CodecFieldInt(&fr, 0, 1, &in, "ERV flag")) return;
    int z = 0;
    ENTITY *e = ReplicatedEntity((int)id, &z);
    if (!z || !e) return;
    Entities[z].outOfRange = in ? 0 : 1;
    bugprintf(BUG_TRACE, "\nERV:%u:%u", (unsigned)id, (unsigned)in);
    CallScriptFunction(pOnRelevance, (intptr_t)e, (intptr_t)_VAR((int)in), (intptr_t)_VAR(Entities[z].id), 0);
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetRelevance(var radius)
{
    double previous = fRelevanceRadius;
    double v = _FLOAT(radius);
    fRelevanceRadius = v > 0 ? v : 0;
    nRelevanceDirty = 1;
    return _VAR(previous);
}

extern "C" VORLAN_API var Vorlan_SetEntityGroup(ENTITY *e, var group)
{
    int z = RecordOfEntity(e);
    int g = _INT(group);
    if (!z || g < 0 || g > RELEVANCE_GROUPS) return 0;
    nGroupBit[z] = g ? (uint32_t)1 << (g - 1) : 0;
    nGroupId[z] = Entities[z].id;
    nRelevanceDirty = 1;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SetClientGroups(var client, var mask)
{
    int c = _INT(client);
    long m = _INT(mask);
    enet_uint32 connect = 0;
    if (!isServer || !ClientConnection(c, &connect) || m < 0 || m >= (1L << RELEVANCE_GROUPS)) return 0;
    nClientGroups[c] = (uint32_t)m;
    nClientGroupsConnect[c] = connect;
    nRelevanceDirty = 1;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SetAvatar(var client, ENTITY *e)
{
    int c = _INT(client);
    enet_uint32 connect = 0;
    if (!isServer || !ClientConnection(c, &connect)) return 0;
    int z = e ? RecordOfEntity(e) : 0;
    if (e && !z) return 0;
    nAvatarId[c] = z ? Entities[z].id : 0;
    nAvatarConnect[c] = connect;
    nRelevanceDirty = 1;
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_OnRelevance(STRING *function)
{
    const char *name = TextOf(function);
    pOnRelevance = name[0] ? engine_getscript(name) : NULL;
    if (name[0] && !pOnRelevance) {
        bugprintf(BUG_NEWS, "\nVorlan: OnRelevance: no script function %.64s", name);
        return 0;
    }
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_IsRelevant(ENTITY *e)
{
    int z = RecordOfEntity(e);
    if (!z) return 0;
    return Entities[z].outOfRange ? 0 : _VAR(1);
}
