/* EntityRegistry.cpp -- the Entities table, global ids, lookups, removal,
 * registration, the creator query, handles, the start-up renumbering and
 * the diagnostic dump.
 *
 * A global id is S * 1000 + L.  The server part S is the index of the
 * entity's record on the server and names the entity on every node; the
 * local part L is the index of its record on a client.  Records never move:
 * a removal frees exactly the removed entity's record, so every id stays
 * what it was, a freed index is handed out again, and a record is found in
 * O(1) (RecordIndexOfId).
 */
#include "entities/entities.h"

#include <stdio.h>
#include <string.h>

EntityRecord Entities[ENTITY_TABLE_SIZE];
ENTITY *pRecordEntity[ENTITY_TABLE_SIZE];  /* owner: the engine; see RecordEntitiesLive */

/* A client's records sit at their local part: the index of the record that
   last held each server part, checked before it is used. */
static int16_t nServerPartRecord[ENTITY_ID_PART];

/* ================================================================
   Ids and lookups
   ================================================================ */
int IdServerPart(int id) { return id / ENTITY_ID_PART; }
int IdLocalPart(int id) { return id % ENTITY_ID_PART; }

static int ValidRecordIndex(int i)
{
    return i >= ENTITY_FIRST_RECORD && i <= ENTITY_LAST_RECORD;
}

int RecordIndexOfId(int id)
{
    if (id <= 0) return 0;
    int i = isServer ? IdServerPart(id) : IdLocalPart(id);
    return ValidRecordIndex(i) ? i : 0;
}

int RecordOfId(int id)
{
    int i = RecordIndexOfId(id);
    return (i && Entities[i].id == id) ? i : 0;
}

int RecordOfEntity(ENTITY *e)
{
    return e ? RecordOfId(e->word[ENTITY_WORD_CLIENT_ID]) : 0;
}

int GetFreeEntity(void)
{
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++)
        if (Entities[i].id == 0) return i;
    return 0;
}

/* Word 0 of pRecordEntity[z] when it was noted: an entity that carries the
   record's id but another word 0 is not the record's (the engine gave the
   memory, or the id, to a new entity). */
static int32_t nRecordEntityWord[ENTITY_TABLE_SIZE];

/* pRecordEntity is trusted only inside an entity pass (a poll) while no
   script has run since the last walk: nPassScriptDepth is the script depth
   the innermost open pass runs at (-1: none open), nCheckedRuns the
   nScriptRuns of the last walk, nChecked 1 once a walk ran in this pass. */
static int nPassScriptDepth = -1;
static unsigned nCheckedRuns = 0;
static int nChecked = 0;

void SetRecordEntity(int z, ENTITY *e)
{
    if (z <= 0 || z >= ENTITY_TABLE_SIZE) return;
    pRecordEntity[z] = e;
    nRecordEntityWord[z] = e ? e->word[ENTITY_WORD_ENGINE] : 0;
}

void ForgetRecordEntities(void)
{
    memset(pRecordEntity, 0, sizeof pRecordEntity);
    memset(nRecordEntityWord, 0, sizeof nRecordEntityWord);
    nChecked = 0;
}

/* 1 when e may be record z's entity: it carries the id, and the word 0 the
   record noted (if any). */
static int IsRecordEntity(int z, const ENTITY *e)
{
    return e->word[ENTITY_WORD_CLIENT_ID] == Entities[z].id &&
           (nRecordEntityWord[z] == 0 || e->word[ENTITY_WORD_ENGINE] == nRecordEntityWord[z]);
}

/* Notes every record's entity afresh from the engine's list: the first
   living entity that is the record's, or none. */
static void NoteLivingEntities(void)
{
    memset(pRecordEntity, 0, sizeof pRecordEntity);
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e)) {
        int z = RecordOfId(e->word[ENTITY_WORD_CLIENT_ID]);
        if (!z || pRecordEntity[z] || !IsRecordEntity(z, e)) continue;
        pRecordEntity[z] = e;
        nRecordEntityWord[z] = e->word[ENTITY_WORD_ENGINE];
    }
    nCheckedRuns = nScriptRuns;
    nChecked = 1;
}

int BeginEntityPass(void)
{
    int outer = nPassScriptDepth;
    nPassScriptDepth = nScriptDepth;
    nChecked = 0;   /* the script ran since the last pass */
    return outer;
}

void EndEntityPass(int outer)
{
    nPassScriptDepth = outer;
    nChecked = 0;
}

void EntityListMayHaveChanged(void)
{
    nChecked = 0;
}

int RecordEntitiesLive(void)
{
    if (nPassScriptDepth < 0 || nPassScriptDepth != nScriptDepth) return 0;
    if (!nChecked || nCheckedRuns != nScriptRuns) NoteLivingEntities();
    return 1;
}

ENTITY *EntityOfRecord(int z)
{
    if (!ValidRecordIndex(z) || Entities[z].id == 0) return NULL;
    if (RecordEntitiesLive()) {
        ENTITY *e = pRecordEntity[z];
        return e && e->word[ENTITY_WORD_CLIENT_ID] == Entities[z].id ? e : NULL;
    }
    /* The script is running (or no poll is): nothing kept is trusted. */
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e))
        if (IsRecordEntity(z, e)) return e;
    return NULL;
}

int RecordOfServerPart(int s)
{
    if (!ValidRecordIndex(s)) return 0;
    if (isServer) return (Entities[s].id > 0 && IdServerPart(Entities[s].id) == s) ? s : 0;
    int z = nServerPartRecord[s];
    if (ValidRecordIndex(z) && Entities[z].id > 0 && IdServerPart(Entities[z].id) == s) return z;
    for (z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++)
        if (Entities[z].id > 0 && IdServerPart(Entities[z].id) == s) {
            nServerPartRecord[s] = (int16_t)z;
            return z;
        }
    return 0;
}

ENTITY *ReplicatedEntity(int id, int *record)
{
    *record = 0;
    if (id <= 0) return NULL;
    int z = RecordOfServerPart(IdServerPart(id));
    ENTITY *e = z ? EntityOfRecord(z) : NULL;
    if (e) *record = z;
    return e;
}

ENTITY *GetEntityFromId(int id)
{
    int s = IdServerPart(id);
    if (id <= 0 || s == 0) return NULL;
    int z = RecordOfServerPart(s);
    ENTITY *known = z ? EntityOfRecord(z) : NULL;
    if (known) return known;
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e)) {
        int cid = e->word[ENTITY_WORD_CLIENT_ID];
        /* One that carries the record's own id is not its entity (another
           word 0): a new entity in a removed one's place. */
        if (cid > 0 && IdServerPart(cid) == s && !(z && cid == Entities[z].id)) return e;
    }
    return NULL;
}

ENTITY *GetEntityWithId(int id)
{
    if (id == 0) return NULL;
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e))
        if (e->word[ENTITY_WORD_CLIENT_ID] == id) return e;
    return NULL;
}

void ClearEntityRecord(int z)
{
    if (z <= 0 || z >= ENTITY_TABLE_SIZE) return;
    memset(&Entities[z], 0, sizeof Entities[z]);
    SendListChanged();
    SetRecordEntity(z, NULL);
    SmoothClear(z);
}

void SetEntityName(char *dst, const char *text)
{
    CopyCut(dst, ENTITY_NAME_SIZE, text);
}

/* ================================================================
   Removal
   ================================================================ */
void RemoveEntity(int id)
{
    ENTITY *e = GetEntityWithId(id);
    int z = RecordOfId(id);
    if (!e) {
        bugmessage(BUG_TRACE, "Vorlan_ent_remove: global id doesn't exist");
        /* The entity is gone already (removed by the engine behind our
           back): free its record, or its index and server part would stay
           taken for the rest of the game. */
        ClearEntityRecord(z);
        return;
    }
    bugmessage(BUG_TRACE, "\nRemoveEntity:");
    if (z == 0) return;            /* no record of ours: leave the entity alone */
    ClearEntityRecord(z);
    bugprintf(BUG_TRACE, "\nz:zz:%u:%u", (unsigned)z, 0u);
    ent_remove(e);
    EntityListMayHaveChanged();
}

/* ================================================================
   Start-up
   ================================================================ */

void RenumberEntities(void)
{
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++) {
        EntityRecord *r = &Entities[i];
        if (r->id == 0 || IdServerPart(r->id) != 0) continue;
        int old = r->id;
        r->id = old * ENTITY_ID_PART + old;
        SendListChanged();
        r->creatorId = 0;
        r->createPending = 0;   /* made before any host: now a registered entity, never sent */
        r->madeHere = 0;
        /* The entity takes the new id as well, so the record stays findable. */
        ENTITY *e = GetEntityWithId(old);
        if (e) e->word[ENTITY_WORD_CLIENT_ID] = r->id;
        SetRecordEntity(i, e);
    }
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_RegisterEntity(ENTITY *e)
{
    if (!e) { error("Vorlan: no entity"); return 0; }
    int r = GetFreeEntity();
    if (r == 0) { error("Vorlan: Too much global entities"); return 0; }
    ClearEntityRecord(r);
    Entities[r].registeredWord = e->word[ENTITY_WORD_ENGINE];
    Entities[r].creatorId = 0;
    Entities[r].id = r * ENTITY_ID_PART + r;
    e->word[ENTITY_WORD_CLIENT_ID] = Entities[r].id;
    SetRecordEntity(r, e);
    bugmessage(BUG_TRACE, "\nent_register:");
    bugprintf(BUG_TRACE, "%u:%u", (unsigned)Entities[r].registeredWord, (unsigned)Entities[r].id);
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_CreatorId(ENTITY *e)
{
    bugmessage(BUG_TRACE, "\nCreatorId:");
    int i = RecordOfEntity(e);
    bugprintf(BUG_TRACE, "%u", (unsigned)i);
    return i ? _VAR(Entities[i].creatorId) : _VAR(-1);
}

extern "C" VORLAN_API var Vorlan_SetCreatorId(ENTITY *e, var client)
{
    int i = RecordOfEntity(e);
    if (!i) return _VAR(-1);
    Entities[i].creatorId = _INT(client);
    SendListChanged();
    return 0;
}

extern "C" VORLAN_API var Vorlan_Handle(ENTITY *e)
{
    if (!e) return 0;
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    return (id > 0 && IdServerPart(id) != 0) ? _VAR(id) : 0;
}

extern "C" VORLAN_API ENTITY *Vorlan_PtrForHandle(var handle)
{
    return GetEntityFromId(_INT(handle));
}

extern "C" VORLAN_API var Vorlan_Dump(void)
{
    bugmessage(BUG_TRACE, "\n----------------DUMP---------------");
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e)) {
        if (e->word[ENTITY_WORD_CLIENT_ID] == 0) continue;
        int i = RecordOfEntity(e);
        if (!i) continue;
        bugprintf(BUG_TRACE, "\nENTITY:ID:%u  z:%u  my:%u  h:%u",
                  (unsigned)e->word[ENTITY_WORD_CLIENT_ID], (unsigned)i,
                  (unsigned)Entities[i].id, (unsigned)Entities[i].registeredWord);
    }
    bugmessage(BUG_TRACE, "\n----------------DUMP---------------");
    return 0;
}
