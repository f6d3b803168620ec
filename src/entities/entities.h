/* entities.h -- entity registry, lifecycle messages, tracking, join synchronisation. */
#ifndef VORLAN_SRC_ENTITIES_H
#define VORLAN_SRC_ENTITIES_H

#include <stdint.h>

#include <tpl.h>

#include "net/net.h"
#include "codec/codec.h"

enum {
    ENTITY_TABLE_SIZE   = 1001, /* Entities[0..1000]; 0 and 1000 are never handed out */
    ENTITY_FIRST_RECORD = 1,    /* lowest index handed out */
    ENTITY_LAST_RECORD  = 999,  /* highest index handed out */
    ENTITY_ID_PART      = 1000, /* global id = server part * 1000 + local part */
    ENTITY_NAME_SIZE    = 64,   /* functionName / fileName, NUL included (63 characters) */
    SKILL_IMAGE_SIZE    = 452,  /* skillImage: the largest skill image (100 skills) fits */
    TRACK_IMAGE_SIZE    = 1024, /* trackImage: the largest attribute image fits */
    SKILL_COUNT         = 100,  /* skills 1..100 = words 37..136 */
    TRACK_GROUP_COUNT   = 14,   /* mask bits 0..13 select groups; 14, 15 select nothing */
    TRACK_MASK_ALL      = 65535,/* every group: what the join synchronisation sends */
    TRACK_MAX_REALS     = 22,   /* reals of all groups together */
    TRACK_MAX_INTS      = 9,    /* integers of all groups together */
    ENTITY_TEXT_SIZE    = 256,  /* ECR / EMO / EFF / request texts */
    SYNC_LIST_SIZE      = 999,  /* SYNCENT pairs: at most one per record */
    OWN_LIST_SIZE       = 999,  /* OWN pairs: at most one per record */
    TRACK_SNAP_FIRST    = 4,    /* trackSnap: entity words 4..36, the attribute groups and the id */
    TRACK_SNAP_WORDS    = 33,
    SKILL_SNAP_FIRST    = 36,   /* skillSnap: entity words 36..136, the id and every skill */
    SKILL_SNAP_WORDS    = 101,
    TRACK_RELAY_WORDS   = 32,   /* relayWords: entity words 4..35, every attribute group */
    ENTITY_ID_MAX       = 999999   /* the largest id S * 1000 + L; a larger one in a message drops it */
};


/* One replicated entity.  id 0 = free.  On the server the record of an entity
   is at the index of its id's server part, on a client at the index of its
   local part; records never move. */
typedef struct EntityRecord {
    int32_t registeredWord;  /* entity word 0 at registration; 0 = created through the plug-in; -1 = sync mark */
    int32_t id;              /* global entity id; 0 = free record */
    int32_t creatorId;       /* client id of the creating node; 0 = the server */
    uint32_t trackMask;      /* attribute groups the tracker sends */
    char functionName[ENTITY_NAME_SIZE]; /* NUL-terminated, <= 63 characters */
    char fileName[ENTITY_NAME_SIZE];     /* NUL-terminated, <= 63 characters */
    int32_t skillFirst;      /* 0-based first tracked skill (0..99) */
    int32_t skillLast;       /* 0-based last tracked skill (0..99) */
    unsigned char skillImage[SKILL_IMAGE_SIZE]; /* last skill image sent or stored */
    int32_t skillImageSize;  /* its length, 0..SKILL_IMAGE_SIZE */
    unsigned char trackImage[TRACK_IMAGE_SIZE]; /* last attribute image sent or stored */
    int32_t trackImageSize;  /* its length, 0..TRACK_IMAGE_SIZE */
    int32_t createPending;   /* 1: this client made it before it was connected; its ECR is still to go */
    int32_t madeHere;        /* 1: this node's Vorlan_ent_create made it (not a copy, not registered) */
    /* The entity's words when the tracker last built trackImage from them;
       while they and the mask are unchanged the image would be the same, so
       the tracker skips building it.  Any other writer of trackImage clears
       trackSnapMask (0 = no snapshot); skillSnapLast -1 likewise.  The zero
       snapshots of a cleared record never match: they hold id 0 (word 36),
       and the tracker looks only at entities whose id has a server part. */
    uint32_t trackSnapMask;
    int32_t trackSnap[TRACK_SNAP_WORDS];
    int32_t skillSnapFirst, skillSnapLast;
    int32_t skillSnap[SKILL_SNAP_WORDS]; /* word 36, then skills: only the id and skillSnapFirst..Last are current */
    /* Back-pressure: peers that were behind when this entity's state was
       due, owed its newest form (trackImage / skillImage of this node's own
       tracking; relay*: on the server, what it relays for the creator). */
    PeerSet trackPending, skillPending;
    PeerSet relayPending, relaySkillPending;
    uint32_t relayMask;                     /* server: groups of the latest relayed tracker update */
    int32_t relayWords[TRACK_RELAY_WORDS];  /* server: words 4..35 as the relayed updates of relayMask's groups last set them */
    int32_t relaySkillFirst, relaySkillEnd; /* server: 0-based skills [first, end) relayed by tracker updates; end 0 = none */
    StateRefresh refresh; /* unreliable mode: when its newest state is sent again */
    int32_t outOfRange;   /* client: 1 while the server has announced the entity out of this client's range (ERV) */
} EntityRecord;

/* Every replicated entity of this node; only 1..999 are ever occupied; [0] stays zero. */
extern EntityRecord Entities[ENTITY_TABLE_SIZE];

/* ================================================================
   EntityRegistry.cpp
   ================================================================ */

/* Called when a host starts (server and client init): the start-up
   renumbering of provisional ids. */
void RenumberEntities(void);

/* Server part (id div 1000) and local part (id mod 1000) of a global id. */
int IdServerPart(int id);
int IdLocalPart(int id);

/* Index of the record that holds id on this node: the server part on a server,
   the local part on a client; 0 when out of 1..999.  O(1), no check of the record. */
int RecordIndexOfId(int id);

/* Index of the record that holds exactly id (RecordIndexOfId and Entities[i].id == id); 0 if none. */
int RecordOfId(int id);

/* Index of e's record (RecordOfId of its client_id); 0 for NULL or no record. */
int RecordOfEntity(ENTITY *e);

/* Lowest free index 1..999; 0 when all are occupied. */
int GetFreeEntity(void);

/* The entity of id's server part: the record's entity when a record holds
   that part (O(1)), else the first engine entity whose client_id has it (a
   walk: an entity can carry an id without a record) and is not an entity
   that took the record's id after the record's went; NULL if none or part 0. */
ENTITY *GetEntityFromId(int id);

/* First engine entity whose client_id equals id, by walking the engine's
   list; NULL if none (or id 0).  For the rare paths that must not trust a
   kept pointer (removal, renumbering). */
ENTITY *GetEntityWithId(int id);

/* The engine entity of each record as last seen (owner: the engine, which
   may free it whenever the script runs).  Set where a record gets its
   entity, cleared where the record goes, and noted afresh from the engine's
   list (ent_next) at the first use in each poll and after every script
   call-back; never dereferenced unless RecordEntitiesLive() answered 1
   since.  Outside a poll, and while a call-back runs, lookups walk the
   list instead. */
extern ENTITY *pRecordEntity[ENTITY_TABLE_SIZE];

/* Notes e as the entity of record z (its word 0 with it). */
void SetRecordEntity(int z, ENTITY *e);

/* The entity of record z, if it is alive and still carries the record's
   id: O(1) once this poll's walk ran, else found by a walk; NULL for a
   free record or none. */
ENTITY *EntityOfRecord(int z);

/* 1 when pRecordEntity holds only living entities now (walks the engine's
   list first when the script ran since the last walk); 0 outside a poll or
   inside a script call-back, where nothing kept is trusted. */
int RecordEntitiesLive(void);

/* Forgets every kept entity pointer (the engine's entities went as a whole). */
void ForgetRecordEntities(void);

/* The polls open an entity pass around their work (nested polls inside a
   call-back open their own); Begin answers what End restores. */
int BeginEntityPass(void);
void EndEntityPass(int outer);

/* After an engine call that may run a script function (ent_create with an
   action, effect) or removes an entity (ent_remove): the kept pointers are
   checked again before the next use. */
void EntityListMayHaveChanged(void);

/* Index of the record holding an id with server part s; 0 if none.  O(1)
   on the server (the index is s) and, after the first look-up, on a client. */
int RecordOfServerPart(int s);

/* The entity and record of id's server part, for handlers that act only on
   entities with a record: O(1), no walk for an id without a record. */
ENTITY *ReplicatedEntity(int id, int *record);


/* Frees the record holding id (all fields zero) and removes the engine entity
   that carries id.  No other record moves. */
void RemoveEntity(int id);

/* Clears record z to the empty pattern. */
void ClearEntityRecord(int z);

/* Copies a name into a record field, cut to 63 characters. */
void SetEntityName(char *dst, const char *text);

/* ================================================================
   EntityLifecycle.cpp
   ================================================================ */

/* Writes the ECR text "id:file:x:y:z:function" into out (size bytes, cut to
   fit), the coordinates with `decimals` decimals; returns its length. */
int EcrText(char *out, int size, int id, const char *file, const var pos[3], const char *function,
            int decimals);

/* Sends the ECR of every creation that was made before this client was
   connected, once it is; called by the tracker pass. */
void SendPendingCreations(void);

/* Marks record z's creation as still to be announced (SendPendingCreations). */
void MarkCreationPending(int z);

void HandleECR(VorlanMessage *m);
void HandleERM(VorlanMessage *m);
void HandleEMO(VorlanMessage *m);
void HandleEFF(VorlanMessage *m);

/* ================================================================
   EntityTracking.cpp
   ================================================================ */

/* How a group's received values are smoothed (Smoothing.cpp). */
enum {
    SMOOTH_NONE   = 0, /* written as they arrive */
    SMOOTH_LINEAR = 1, /* interpolated */
    SMOOTH_ANGLE  = 2  /* interpolated the shorter way round, in degrees */
};

/* One attribute group: mask bit, first word, word count, kind; packing,
   unpacking and smoothing all walk this table. */
typedef struct TrackGroup {
    uint32_t mask;   /* 1 << group */
    int word;        /* first entity word */
    int count;       /* number of words */
    int real;        /* 1: var sent as double; 0: raw 32-bit integer */
    int reverse;     /* 1: words sent from the last to the first */
    int smooth;      /* SMOOTH_*: only real groups inside words SMOOTH_FIRST_WORD.. of a sample */
    int quantised;   /* QUANT_*: each word's form in a quantised batch item */
} TrackGroup;

/* How a group's words travel in a quantised batch item (EntityBatch.cpp). */
enum {
    QUANT_WORD  = 0,  /* the 32-bit word itself: a var exactly, or an integer */
    QUANT_ANGLE = 1   /* u16 steps of a turn: degrees mod 360, within 360/65536 */
};

extern const TrackGroup TrackGroups[TRACK_GROUP_COUNT];

/* Entity word of the k-th value of group g, in image order. */
int TrackGroupWord(const TrackGroup *g, int k);

/* Packs the attribute image of id for mask from words (entity words 4..35,
   words[0] = word 4) into out (outSize bytes); *size gets its length.  1 on
   success, 0 when out is too small. */
int PackAttributeWords(int32_t id, int onDemand, uint32_t mask, const int32_t *words, void *out, int outSize,
                       int *size);

/* The same from e's own words and id. */
int PrepareTrackEntity(ENTITY *e, int onDemand, uint32_t mask, void *out, int outSize, int *size);

/* Packs the skill image of e for 0-based skills first..last (0 <= first <= last <= 99).
   1 on success, 0 on a bad range or a tpl failure. */
int PrepareTrackSkills(ENTITY *e, int onDemand, int first, int last, void *out, int outSize, int *size);

/* Explicit updates (onDemand 1) of e to receiver (0: everybody); the image is
   stored in e's record.  Nothing for NULL, no record, mask 0 or skills outside 1..100. */
void SendEntityTo(int receiver, ENTITY *e, uint32_t mask);
void SendSkillsTo(int receiver, ENTITY *e, int first, int last);  /* 1-based skills */

/* The tracker, called from the polls when the schedule is due. */
void TrackEntities(void);

/* The tracker's walk list: the records this node tracks and sends (on the
   server every occupied record, on a client the ones it created), so that
   the walk costs what this node sends, not what it receives.  Every writer
   of a record's id or creatorId calls SendListChanged(); the next walk
   builds the list again (it does so as well when VorlanId or the role
   changed since). */
void SendListChanged(void);

/* A client took a tracker update for r's entity e: the images its own
   tracker compares with become e's state, so it does not send it back. */
void StoreReceivedAttributes(EntityRecord *r, ENTITY *e);
void StoreReceivedSkills(EntityRecord *r, ENTITY *e);

/* ================================================================
   EntityState.cpp
   ================================================================ */

/* Vorlan_SetStateMode bits (0 = today's behaviour). */
enum {
    STATE_UNRELIABLE = 1, /* entity state travels unreliable and sequenced, repaired by the refresh */
    STATE_QUANTISED  = 2, /* batches carry quantised positions and angles to peers that read them */
    STATE_DELTA      = 4, /* batched attributes go as deltas to peers that announced FORM_DELTA */
    STATE_MODES      = 7
};
extern int nStateMode;       /* STATE_* bits of Vorlan_SetStateMode */

/* 1 when entity state travels reliable (the send mode, unless STATE_UNRELIABLE). */
int StateReliable(void);
/* The ENet flags of entity state. */
enet_uint32 EntityStateFlags(void);
/* The peers entity state reaches unreliably: the fresh peers, or every
   peer when the state mode or the send mode is unreliable. */
PeerSet UnreliableStatePeers(void);
/* The refresh schedule (net.h) of entity state, whose mode may be
   unreliable on its own; it runs while UnreliableStatePeers() has any. */
void EntityRefreshAfterChange(StateRefresh *s, double now);
int EntityRefreshDue(StateRefresh *s, double now);

/* Entity state (type, data) from this node to the peers of `to`: sent now
   to every peer that takes today's messages and was not behind; answers
   the others (behind, or taking batches), which the caller keeps owed.  For
   m not NULL the relay of m's received bytes. */
PeerSet SendEntityState(VorlanMessage *m, const char *type, const void *data, int length, PeerSet to);

/* One received entity update, whatever wire form it came in. */
enum { UPDATE_ATTRIBUTES = 1, UPDATE_SKILLS = 2 };
typedef struct StateUpdate {
    int kind;                          /* UPDATE_* */
    int32_t id;                        /* the global entity id it names */
    int32_t onDemand;                  /* 1 explicit, 0 a tracker's */
    uint32_t mask;                     /* attributes: the groups carried, as received */
    int32_t words[TRACK_RELAY_WORDS];  /* attributes: entity words 4..35; only the mask's groups are set */
    int32_t skillFirst;                /* skills: 0-based first; skillFirst + skillCount <= SKILL_COUNT */
    int32_t skillCount;                /* skills: 1..SKILL_COUNT */
    int32_t skills[SKILL_COUNT];       /* skills: their raw words, skillCount of them */
    int32_t exact;                     /* 1: its image held just what its mask or range calls for, and may be relayed as it came */
} StateUpdate;

/* Where an update came from. */
typedef struct UpdateOrigin {
    int sender, receiver;     /* of the envelope (a batch's for its items) */
    VorlanMessage *message;   /* a whole EUT / EUS message, whose received packet a relay may send itself; NULL for a batch item */
    const void *image;        /* the update's EUT / EUS image as received; NULL when its form has none (quantised) */
    int length;               /* its bytes */
    int traceLength;          /* the bytes it came in, for the trace lines */
    const VorlanMessage *carrier; /* the message it came in: itself, or the batch that held it */
} UpdateOrigin;

/* Decode an EUT / EUS image into u; 0 (with a trace) for one that is not
   one, or whose values fall short of its mask or outside skills 1..100.
   Values beyond what the mask or the skill range calls for are left out
   (u->exact 0): neither written nor relayed. */
int DecodeAttributeImage(const void *data, size_t length, StateUpdate *u);
int DecodeSkillImage(const void *data, size_t length, StateUpdate *u);

/* The one receiver of entity state: writes u into its entity (or the
   smoothing buffer), and on the server relays it and keeps it owed; a
   client stores its tracker's images.  Tracker updates of this node's own
   entities and updates for no entity of a record are dropped. */
/* Whether the server takes an update of entity id (skills: 1) that arrived
   in carrier, a whole message or the batch that held it; NULL: every one.
   The layer above sets it (authority mode). */
extern int (*EntityUpdateAdmitted)(const VorlanMessage *carrier, int id, int skills);

void ApplyStateUpdate(const StateUpdate *u, const UpdateOrigin *o);

void HandleEUT(VorlanMessage *m);
void HandleEUS(VorlanMessage *m);

/* ================================================================
   EntityBatch.cpp
   ================================================================ */

/* Notes that record z owes some batch peer state. */
void MarkStateDirty(int z);

/* Sends every batch peer that has caught up all the entity state owed to
   it, in one EUB message (more when it is large); called at the end of
   each poll.  The number of batches queued. */
int FlushEntityBatches(void);

void HandleEUB(VorlanMessage *m);

/* Angles as quantised batch items and deltas carry them: an angle word
   (degrees as var) in ENTITY_ANGLE_STEPS steps of a turn, and back. */
enum { ENTITY_ANGLE_STEPS = 65536 };
unsigned AngleSteps(int32_t w);
int32_t AngleWord(unsigned steps);

/* ================================================================
   EntityRelevance.cpp
   ================================================================ */
enum {
    RELEVANCE_GROUPS   = 20, /* groups 1..20; bit k-1 of a client's mask is group k (a var holds 21 bits) */
    RELEVANCE_PASS_GAP = 4   /* tracker passes from one update of the relevant sets to the next */
};

/* The peers that get tracked state of record z: every peer that does not
   take relevance, and of those that do, the ones z is relevant to.  Called
   wherever tracked state is queued per peer. */
PeerSet EntityRelevantPeers(int z);

/* The server's update of who each entity is relevant to, every
   RELEVANCE_PASS_GAP tracker passes (at once after a setting changed): an
   entity that comes into a peer's range is sent whole, one that leaves is
   announced (ERV).  Called by the tracker pass. */
void UpdateRelevance(void);

/* The server created record z for a client's ECR: the client's first
   creation is its avatar until the script names another. */
void RelevanceNoteCreation(int z);

void HandleERV(VorlanMessage *m);

/* ================================================================
   EntityDelta.cpp
   ================================================================ */

/* Every table of the delta form as at start-up, the precision steps too. */
void ResetDeltaState(void);
/* The batch peers that get attributes as deltas now: those that announced
   FORM_DELTA, while this node's state mode has STATE_DELTA. */
PeerSet DeltaPeersNow(void);
/* What the flush now running sends again of the states peers have not
   acknowledged (Frame.cpp sets it around its flushes): DELTA_RESEND_OWN with
   a tracker pass, DELTA_RESEND_RELAYS in a server's poll; 0 nothing. */
enum { DELTA_RESEND_OWN = 1, DELTA_RESEND_RELAYS = 2 };
extern int nDeltaResend;
/* The attribute state of id (words: entity words 4..35, the entity's own or
   the record's relayWords) owed to peer bit, for FlushDeltas. */
void DeltaQueue(int bit, int32_t id, const int32_t *words);
/* Sends every queued peer its state in EUD packets (EUP to those that read
   it); the packets queued. */
int FlushDeltas(void);
/* Sends the acknowledgements owed (EUK); the messages queued. */
int SendDeltaAcks(void);
/* Reads one EUD packet (predicted 1: EUP) from source (a client id at the
   server host, or CLIENT_TABLE_SIZE for the server) and hands every item it
   can decode to apply; 0 when it is malformed (the items before stay
   applied), else 1 + the items read. */
int DecodeDeltaPacket(const void *data, int length, int source, int predicted, const VorlanMessage *carrier,
                      void (*apply)(const StateUpdate *u, const VorlanMessage *carrier));
void HandleEUD(VorlanMessage *m);
void HandleEUP(VorlanMessage *m);
void HandleEUK(VorlanMessage *m);

/* ================================================================
   Smoothing.cpp
   ================================================================ */
enum {
    SMOOTH_SAMPLES    = 8,    /* samples a track holds */
    SMOOTH_FIRST_WORD = 4,    /* a sample holds entity words 4..9: position and angles */
    SMOOTH_WORDS      = 6,
    SMOOTH_MAX_MS     = 1000  /* Vorlan_SetSmoothing's range is 0..this */
};
typedef struct SmoothSample {
    double t;                 /* arrival, timestamp() seconds */
    double v[SMOOTH_WORDS];   /* words 4..9 as numbers */
} SmoothSample;
typedef struct SmoothTrack {
    int32_t id;               /* the entity id the samples belong to; 0 with count 0 */
    int32_t count;            /* samples held, 0..SMOOTH_SAMPLES; 0 = idle */
    int32_t first;            /* ring index of the oldest */
    int32_t settled;          /* 1: the newest sample is shown and nothing newer came */
    uint32_t groups;          /* smoothed groups (mask bits) the updates carried */
    SmoothSample samples[SMOOTH_SAMPLES]; /* ring, ascending t */
} SmoothTrack;

extern int nSmoothingMs;    /* the buffer time; 0 = off, values applied as they arrive */
/* Per record index; a track is cleared with its record. */
extern SmoothTrack SmoothTracks[ENTITY_TABLE_SIZE];

/* 1 when a tracker update (onDemand 0) for r's entity goes through the
   buffer: smoothing is on and this node does not own the entity. */
int SmoothingTakes(const EntityRecord *r, int onDemand);
/* Buffers the smoothed groups of an update for record z: values holds
   words 4..9 (those of groups not in `groups` are ignored). */
void SmoothPush(int z, const ENTITY *e, uint32_t groups, const double *values);
/* Empties record z's track. */
void SmoothClear(int z);
/* Shows every track at this moment less the buffer time; each poll. */
void ApplySmoothing(void);

/* ================================================================
   EntitySync.cpp
   ================================================================ */

/* The server's whole answer to SYNC, to one peer, queued as a whole and
   ended by SYD. */
void ServerSendSync(ENetPeer *p, int receiver);

void HandleSYNC(VorlanMessage *m);
void HandleUPD(VorlanMessage *m);
void HandleSYNCENT(VorlanMessage *m);
void HandleESY(VorlanMessage *m);
void HandleSSY(VorlanMessage *m);

/* ================================================================
   EntitySession.cpp
   ================================================================ */

/* The OWN list (id and creator of every created entity) to one joining
   peer; part of the SYNC answer. */
void SendEntityOwners(ENetPeer *p, int receiver);
void HandleOWN(VorlanMessage *m);

/* Server: with the cleanup on, removes every entity client id created, on
   this node and (ERM) on every client.  The server's own client is exempt. */
void CleanupAfterClient(int id);

/* A pure client whose session ends: copies that came from the server are
   removed, own creations become provisional again and go to the next
   server once connected; registered entities stay. */
void EndClientSession(void);

/* A pure client that got its old id back (rejoin), before it sends its
   SYNC: its own creations and the registered entities stay as they are,
   and its own creations' whole state goes to the server again at the next
   tracker pass, since what it sent while the link was down may be lost;
   the copies of other nodes' creations go (the SYNC answer brings them
   again).  The next OWN (in that answer) also removes its own creations
   the server no longer lists: their removals went while it was away. */
void ResumeClientSession(void);

/* ================================================================
   JoinCompletion.cpp
   ================================================================ */

/* SYD at the client host: calls the function of Vorlan_OnSynchronized. */
void HandleSYD(VorlanMessage *m);

#endif
