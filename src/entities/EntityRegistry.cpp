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
ENTITY *pRecordEntity[ENTITY_TABLE_SIZE];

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

void SetRecordEntity(int z, ENTITY *e)
{
    if (z > 0 && z < ENTITY_TABLE_SIZE) pRecordEntity[z] = e;
}

void ForgetRecordEntities(void)
{
    memset(pRecordEntity, 0, sizeof pRecordEntity);
}

ENTITY *EntityOfRecord(int z)
{
    if (!ValidRecordIndex(z) || Entities[z].id == 0) return NULL;
    ENTITY *e = pRecordEntity[z];
    if (e && e->word[ENTITY_WORD_CLIENT_ID] == Entities[z].id) return e;
    e = GetEntityWithId(Entities[z].id);
    pRecordEntity[z] = e;
    return e;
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
        if (cid > 0 && IdServerPart(cid) == s) return e;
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
    pRecordEntity[z] = NULL;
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
        r->creatorId = 0;
        r->createPending = 0;   /* made before any host: now a registered entity, never sent */
        r->madeHere = 0;
        /* The entity takes the new id as well, so the record stays findable. */
        ENTITY *e = GetEntityWithId(old);
        if (e) e->word[ENTITY_WORD_CLIENT_ID] = r->id;
        pRecordEntity[i] = e;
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
    pRecordEntity[r] = e;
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
