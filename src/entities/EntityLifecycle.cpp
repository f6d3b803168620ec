/* EntityLifecycle.cpp -- creation, morphing, removal and effects on every node.
 *
 * Messages (plain text, no terminating NUL):
 *   ECR  "%u:%s:%.1f:%.1f:%.1f:%s"   id, file, x, y, z, function   (creator, sync)
 *        "%u:%s:%.3f:%.3f:%.3f:%s"   the same fields                (server relay)
 *   ERM  "%u"                        id                             (server only)
 *   EMO  "%u:%s"                     id, file                       (any node)
 *   EFF  "%s:%u:%.3f:%.3f:%.3f:%.3f:%.3f:%.3f"
 *                                    function, count, x, y, z, vx, vy, vz (server only)
 * Fields are split at runs of ':'; the last field is the rest of the text,
 * so a function name (ECR) or a file name (EMO) there may hold ':'.
 */
#include "entities/entities.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char cEntityText[ENTITY_TEXT_SIZE]; /* outgoing ECR / EMO / EFF / ERM text */
static int nCreatesPending;                /* 1: some record may have createPending set */

int EcrText(char *out, int size, int id, const char *file, const var pos[3], const char *function,
            int decimals)
{
    return CodecPrint(out, size, "%u:%s:%.*f:%.*f:%.*f:%s", (unsigned)id, file, decimals,
                      _FLOAT(pos[0]), decimals, _FLOAT(pos[1]), decimals, _FLOAT(pos[2]), function);
}



/* The script function of that name; NULL for an empty name. */
static void *ScriptFunction(const char *name)
{
    return name[0] ? engine_getscript(name) : NULL;
}

static int SendText(int receiver, const char *type)
{
    return enet_Send(VorlanId, receiver, type, cEntityText, (int)strlen(cEntityText));
}

/* 1 when this client's messages reach the server. */
static int ServerConnected(void)
{
    return serverpeer && serverpeer->state == ENET_PEER_STATE_CONNECTED;
}

void MarkCreationPending(int z)
{
    Entities[z].createPending = 1;
    nCreatesPending = 1;
}

void SendPendingCreations(void)
{
    /* Not before the SET ID: until then the server may not have taken the
       connection in, and ENet drops a message that comes before that (only
       its retry, a round trip or more later, would bring it). */
    if (!nCreatesPending || isServer || !ServerConnected() || VorlanId == 0) return;
    nCreatesPending = 0;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        EntityRecord *r = &Entities[z];
        if (!r->createPending) continue;
        r->createPending = 0;
        ENTITY *e = GetEntityWithId(r->id);
        if (!e) continue;
        EcrText(cEntityText, (int)sizeof cEntityText, r->id, r->fileName, &e->word[ENTITY_WORD_X],
                r->functionName, 1);
        SendText(0, "ECR");
    }
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API ENTITY *Vorlan_ent_create(STRING *file, var *position, STRING *function)
{
    char cFunction[ENTITY_NAME_SIZE], cFile[ENTITY_NAME_SIZE];
    SetEntityName(cFunction, TextOf(function));
    SetEntityName(cFile, TextOf(file));
    var origin[3] = {0, 0, 0};
    if (!position) position = origin;

    int z = GetFreeEntity();
    if (z == 0) { error("Vorlan: Too much global entities"); return NULL; }

    void *f = ScriptFunction(cFunction);
    ENTITY *e = ent_create(cFile, position, f);
    EntityListMayHaveChanged();   /* the action may run at once */
    if (!e) return NULL;

    EntityRecord *r = &Entities[z];
    ClearEntityRecord(z);
    r->creatorId = VorlanId;
    r->madeHere = 1;
    r->id = isServer ? z * ENTITY_ID_PART + z : z;
    SetEntityName(r->functionName, cFunction);
    SetEntityName(r->fileName, cFile);
    e->word[ENTITY_WORD_CLIENT_ID] = r->id;
    SetRecordEntity(z, e);

    if (!isServer && !ServerConnected()) {
        /* Sent now, the ECR would be lost and the entity never replicated. */
        r->createPending = 1;
        nCreatesPending = 1;
        return e;
    }
    EcrText(cEntityText, (int)sizeof cEntityText, r->id, cFile, position, cFunction, 1);
    SendText(0, "ECR");
    return e;
}

extern "C" VORLAN_API ENTITY *Vorlan_ent_createlocal(STRING *file, var *position, STRING *function)
{
    char cFunction[ENTITY_NAME_SIZE], cFile[ENTITY_NAME_SIZE];
    SetEntityName(cFunction, TextOf(function));
    SetEntityName(cFile, TextOf(file));
    var origin[3] = {0, 0, 0};
    if (!position) position = origin;
    void *f = ScriptFunction(cFunction);
    ENTITY *e = ent_createlocal(cFile, position, f);
    if (e) e->word[ENTITY_WORD_CLIENT_ID] = 0;
    return e;
}

extern "C" VORLAN_API var Vorlan_ent_remove(ENTITY *e)
{
    if (!isServer || !e) return 0;
    bugmessage(BUG_TRACE, "\nent_remove:");
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    if (id <= 0 || IdServerPart(id) == 0) {
        bugmessage(BUG_TRACE, "ent_remove: no entity defined");
        return 0;
    }
    RemoveEntity(id);
    CodecPrint(cEntityText, sizeof cEntityText, "%u", (unsigned)id);
    SendText(0, "ERM");
    return 0;
}

extern "C" VORLAN_API var Vorlan_ent_morph(ENTITY *e, STRING *file)
{
    if (!e) { bugmessage(BUG_TRACE, "ent_morph: no entity defined"); return 0; }
    char cFile[ENTITY_NAME_SIZE];
    SetEntityName(cFile, TextOf(file));
    CodecPrint(cEntityText, sizeof cEntityText, "%u:%s", (unsigned)e->word[ENTITY_WORD_CLIENT_ID], cFile);
    bugmessage(BUG_TRACE, "\nent_morph:");
    bugmessage(BUG_TRACE, cEntityText);
    ent_morph(e, cFile);
    if (isServer) {
        int z = RecordOfEntity(e);
        if (z) SetEntityName(Entities[z].fileName, cFile);   /* later joiners get the new model */
    }
    SendText(0, "EMO");
    return 0;
}

extern "C" VORLAN_API var Vorlan_effect(STRING *function, var count, var *position, var *velocity)
{
    if (!isServer) return 0;
    char cFunction[ENTITY_NAME_SIZE];
    SetEntityName(cFunction, TextOf(function));
    var zero[3] = {0, 0, 0};
    if (!position) position = zero;
    if (!velocity) velocity = zero;
    void *f = ScriptFunction(cFunction);
    effect(f, count, position, velocity);
    CodecPrint(cEntityText, sizeof cEntityText, "%s:%u:%.3f:%.3f:%.3f:%.3f:%.3f:%.3f", cFunction,
               (unsigned)_INT(count), _FLOAT(position[0]), _FLOAT(position[1]), _FLOAT(position[2]),
               _FLOAT(velocity[0]), _FLOAT(velocity[1]), _FLOAT(velocity[2]));
    SendText(0, "EFF");
    bugmessage(BUG_TRACE, "\neffect:");
    bugmessage(BUG_TRACE, cEntityText);
    return 0;
}

/* ================================================================
   Handlers
   ================================================================ */

/* 1 when some record holds an id with server part s. */
static int HoldsServerPart(int s)
{
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++)
        if (Entities[i].id != 0 && IdServerPart(Entities[i].id) == s) return 1;
    return 0;
}

void HandleECR(VorlanMessage *m)
{
    static char cText[ENTITY_TEXT_SIZE];
    CodecFields fields, *fr = &fields;
    CodecFieldsBegin(fr, m->data);
    long long idValue = 0;
    if (!CodecFieldInt(fr, 0, ENTITY_ID_MAX, &idValue, "ECR id")) {
        bugmessage(BUG_TRACE, "\nECR dropped: bad id");
        return;
    }
    int id = (int)idValue;
    int s = IdServerPart(id), l = IdLocalPart(id);
    if (isServer) {
        /* the server accepts only provisional ids 1..999 */
        if (s != 0 || l == 0) return;
    } else if (s != 0 && HoldsServerPart(s)) {
        return;                     /* already known (a synchronisation sends it again) */
    } else if (s == 0 && m->sender != VorlanId) {
        bugmessage(BUG_TRACE, "\nECR dropped: no server part");
        return;
    }

    char cFile[ENTITY_NAME_SIZE], cFunction[ENTITY_NAME_SIZE];
    CodecField(fr, cFile, sizeof cFile);
    var pos[3];
    for (int k = 0; k < 3; k++) pos[k] = _VAR(CodecFieldReal(fr));
    SetEntityName(cFunction, CodecFieldRest(fr));
    void *f = ScriptFunction(cFunction);
    bugprintf(BUG_TRACE, "\n%u", (unsigned)id);

    if (m->sender == VorlanId) {
        /* The server's echo of this node's own creation. */
        ENTITY *e = l ? GetEntityWithId(l) : NULL;
        if (!e) {
            if (isServer && m->peer) {
                int n = EcrText(cText, (int)sizeof cText, id, cFile, pos, cFunction, 3);
                enet_ServerSendPeer(m->peer, m->sender, "ECR", cText, n);
                bugmessage(BUG_TRACE, "\nent_create as clientserver:");
                bugmessage(BUG_TRACE, cText);
            }
            return;
        }
        bugmessage(BUG_TRACE, "\nent_loopid1:");
        bugprintf(BUG_TRACE, "ID:%u ACT:%u", (unsigned)l,
                  (unsigned)IdLocalPart(e->word[ENTITY_WORD_CLIENT_ID]));
        if (Entities[l].id != l) return;   /* record l holds no provisional id l */
        Entities[l].id = l + s * ENTITY_ID_PART;
        SendListChanged();
        /* Made before this node knew its id, the record says 0; the echo
           names this node as the creator, as every other node records. */
        if (Entities[l].creatorId == 0) Entities[l].creatorId = VorlanId;
        e->word[ENTITY_WORD_CLIENT_ID] = Entities[l].id;
        SetRecordEntity(l, e);
        bugprintf(BUG_TRACE, "\nent_setsrvid:ID:%u", (unsigned)Entities[l].id);
        return;
    }

    ENTITY *e = ent_create(cFile, pos, f);
    EntityListMayHaveChanged();   /* the action may run at once */
    bugmessage(BUG_TRACE, e ? "\nCLI:ECR:Entity created" : "\nCLI:ECR:Entity NOTcreated");
    if (!e) return;
    int z = GetFreeEntity();
    if (z == 0) {
        /* No record for it: the copy cannot be named, so it goes again. */
        error("Vorlan: Too much global entities");
        ent_remove(e);
        EntityListMayHaveChanged();
        return;
    }
    int newId = isServer ? z * ENTITY_ID_PART + l : s * ENTITY_ID_PART + z;
    e->word[ENTITY_WORD_CLIENT_ID] = newId;
    bugprintf(BUG_TRACE, "\nECLIENTID:ID:%u:z:%u:e->client_id:%u", (unsigned)id, (unsigned)z,
              (unsigned)newId);
    EntityRecord *r = &Entities[z];
    ClearEntityRecord(z);
    r->creatorId = m->sender;
    r->id = newId;
    SetRecordEntity(z, e);
    SetEntityName(r->functionName, cFunction);
    SetEntityName(r->fileName, cFile);

    if (isServer) {
        RelevanceNoteCreation(z);
        int n = EcrText(cText, (int)sizeof cText, newId, cFile, pos, cFunction, 3);
        enet_ServerSendAll(m->sender, m->receiver, "ECR", cText, n);
        bugmessage(BUG_TRACE, "\nent_create a client entity as server:");
        bugprintf(BUG_TRACE, "%u", (unsigned)newId);
    }
}

void HandleERM(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long idValue = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &idValue, "ERM id")) return;
    int id = (int)idValue;
    int s = IdServerPart(id);
    if (id <= 0 || s == 0) return;
    /* Only the server removes networked entities: the table keeps a removal
       that a client sends from the server, so it is neither applied nor
       passed on. */
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++)
        if (Entities[i].id != 0 && IdServerPart(Entities[i].id) == s) RemoveEntity(Entities[i].id);
}

void HandleEMO(VorlanMessage *m)
{
    static char cText[ENTITY_TEXT_SIZE];
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long idValue = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &idValue, "EMO id")) return;
    int id = (int)idValue;
    char cFile[ENTITY_NAME_SIZE];
    SetEntityName(cFile, CodecFieldRest(&fr));
    ENTITY *e = GetEntityFromId(id);
    if (!e) return;
    ent_morph(e, cFile);
    CodecPrint(cText, sizeof cText, "%u:%s", (unsigned)id, cFile);
    bugmessage(BUG_TRACE, "\nent_morph from server:");
    bugmessage(BUG_TRACE, cText);
    if (isServer && m->sender != VorlanId) {
        enet_ServerSendAll(VorlanId, m->receiver, "EMO", cText, (int)strlen(cText));
        int z = RecordOfEntity(e);
        if (z) SetEntityName(Entities[z].fileName, cFile);
    }
}

void HandleEFF(VorlanMessage *m)
{
    /* Only the server plays networked effects: the table keeps an effect
       that a client sends from the server, so it is neither played nor
       passed on. */
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    char cFunction[ENTITY_NAME_SIZE];
    CodecField(&fr, cFunction, sizeof cFunction);
    /* The count travels as an unsigned 32-bit decimal: -1 comes back as -1. */
    long long count = 0;
    if (!CodecFieldInt(&fr, 0, UINT32_MAX, &count, "EFF count")) return;
    var pos[3], vel[3];
    for (int k = 0; k < 3; k++) pos[k] = _VAR(CodecFieldReal(&fr));
    for (int k = 0; k < 2; k++) vel[k] = _VAR(CodecFieldReal(&fr));
    vel[2] = _VAR(CodecReal(CodecFieldRest(&fr)));
    void *f = ScriptFunction(cFunction);
    effect(f, _VAR((int)(uint32_t)count), pos, vel);
    EntityListMayHaveChanged();
}
