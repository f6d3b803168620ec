/* Authority.cpp -- what a server lets its clients change (Vorlan_SetAuthority).
 *
 * Off by default: the server takes what any client sends, as games always
 * had it.  With a bit of Vorlan_SetAuthority on, the server host checks what
 * a client sends before its handler runs:
 *   AUTHORITY_ENTITIES  EUT, EUS (alone or in a batch) and EMO only for an
 *                       entity whose creator is that client: one it created,
 *                       or one the server handed it (Vorlan_SetEntityOwner)
 *   AUTHORITY_SHARED    VAR, STR and EUA only for a name the server's script
 *                       allowed (Vorlan_AllowClientWrite)
 *   AUTHORITY_CREATE    ECR only with an allowed model and an allowed (or
 *                       no) function, and while the client owns fewer than
 *                       the entity limit; EMO only to an allowed model
 * A refused message does nothing at all (not applied, not relayed); it is
 * traced and counted for its peer and kind in Vorlan_TrafficStats.  The
 * server's own writes are never checked: its script's calls, and what a
 * client-server's own client sends (sender = its own id).
 *
 *   EOW  "%u:%u"   server -> every client: global entity id, new creator id
 *                  (Vorlan_SetEntityOwner); older clients drop the tag
 */
#include "dispatch/dispatch.h"
#include "entities/entities.h"
#include "shared/shared.h"

#include <string.h>

int nAuthority = 0;
static int nEntityLimit = AUTHORITY_DEFAULT_ENTITY_LIMIT; /* entities one client may own at once */

/* One allow list: names 0..count-1 in use, each NUL-terminated, no repeats. */
typedef struct AllowList {
    char names[AUTHORITY_NAME_LIMIT][ENTITY_NAME_SIZE];
    int count;
    const char *what;   /* for the refusal trace */
} AllowList;

static AllowList WritableNames = {{{0}}, 0, "name"};      /* vars, strings, arrays clients may write */
static AllowList AllowedModels = {{{0}}, 0, "model"};     /* model files clients may create with */
static AllowList AllowedFunctions = {{{0}}, 0, "function"}; /* action functions clients may create with */

static int Listed(const AllowList *l, const char *name)
{
    for (int i = 0; i < l->count; i++)
        if (strcmp(l->names[i], name) == 0) return 1;
    return 0;
}

/* Adds the name of s (its first 63 characters); 1 when it is listed now. */
static var Allow(AllowList *l, STRING *s)
{
    char name[ENTITY_NAME_SIZE];
    SetEntityName(name, TextOf(s));
    if (!name[0]) return 0;
    if (Listed(l, name)) return _VAR(1);
    if (l->count == AUTHORITY_NAME_LIMIT) {
        bugprintf(BUG_INIT, "\nVorlan: authority: the %s list is full, %s not added", l->what, name);
        return 0;
    }
    CopyCut(l->names[l->count++], ENTITY_NAME_SIZE, name);
    return _VAR(1);
}

/* 1 when m is a client's, as the server host received it: what authority
   mode checks. */
static int FromClient(const VorlanMessage *m)
{
    return m && nAuthority && isServer && m->origin == ORIGIN_SERVER_HOST && m->sender != VorlanId;
}

static int Refuse(const VorlanMessage *m, int kind, const char *tag, const char *why, const char *name)
{
    bugprintf(BUG_TRACE, "\nVorlan: authority: %s from client %d refused: %s %s", tag, m->sender, why, name);
    TrafficRefused(m->peer, kind);
    return 0;
}

/* 1 when the record of id's server part names sender as its creator, or
   when there is no such record (the handler drops the message anyway). */
static int OwnsEntity(int sender, long long id)
{
    if (id <= 0 || id > ENTITY_ID_MAX) return 1;
    int z = RecordOfServerPart(IdServerPart((int)id));
    return !z || Entities[z].creatorId == sender;
}

/* Entities whose creator is client (created through the plug-in or handed over). */
static int EntitiesOwnedBy(int client)
{
    int n = 0;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++)
        if (Entities[z].id != 0 && Entities[z].registeredWord == 0 && Entities[z].creatorId == client) n++;
    return n;
}

static int AdmitsCreation(const VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long id = 0;
    /* Read as HandleECR reads it; what it ignores needs no check. */
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &id, "ECR id") || IdServerPart((int)id) != 0) return 1;
    char cFile[ENTITY_NAME_SIZE], cFunction[ENTITY_NAME_SIZE];
    CodecField(&fr, cFile, sizeof cFile);
    for (int k = 0; k < 3; k++) CodecFieldReal(&fr);
    SetEntityName(cFunction, CodecFieldRest(&fr));
    if (!Listed(&AllowedModels, cFile)) return Refuse(m, REFUSED_CREATE, "ECR", "model not allowed:", cFile);
    if (cFunction[0] && !Listed(&AllowedFunctions, cFunction))
        return Refuse(m, REFUSED_CREATE, "ECR", "function not allowed:", cFunction);
    if (EntitiesOwnedBy(m->sender) >= nEntityLimit)
        return Refuse(m, REFUSED_LIMIT, "ECR", "at its entity limit", "");
    return 1;
}

static int AdmitsMorph(const VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long id = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &id, "EMO id")) return 1;
    if ((nAuthority & AUTHORITY_ENTITIES) && !OwnsEntity(m->sender, id))
        return Refuse(m, REFUSED_ENTITY, "EMO", "not its entity", "");
    char cFile[ENTITY_NAME_SIZE];
    SetEntityName(cFile, CodecFieldRest(&fr));
    if ((nAuthority & AUTHORITY_CREATE) && !Listed(&AllowedModels, cFile))
        return Refuse(m, REFUSED_CREATE, "EMO", "model not allowed:", cFile);
    return 1;
}

static int AdmitsWrite(const VorlanMessage *m, const char *tag, const char *name)
{
    if (Listed(&WritableNames, name)) return 1;
    return Refuse(m, REFUSED_SHARED, tag, "not client-writable:", name);
}

int AuthorityAdmits(const char *tag, const VorlanMessage *m)
{
    if (!FromClient(m)) return 1;
    if ((nAuthority & AUTHORITY_SHARED) && (strcmp(tag, "VAR") == 0 || strcmp(tag, "STR") == 0)) {
        char name[SHARED_NAME_SIZE];
        const char *rest;
        if (!CodecNamed(m->data, name, sizeof name, &rest)) return 1;   /* the handler drops it */
        return AdmitsWrite(m, tag, name);
    }
    if ((nAuthority & AUTHORITY_CREATE) && strcmp(tag, "ECR") == 0) return AdmitsCreation(m);
    if ((nAuthority & (AUTHORITY_ENTITIES | AUTHORITY_CREATE)) && strcmp(tag, "EMO") == 0) return AdmitsMorph(m);
    return 1;
}

int AuthorityAdmitsUpdate(const VorlanMessage *carrier, int id, int skills)
{
    if (!FromClient(carrier) || !(nAuthority & AUTHORITY_ENTITIES)) return 1;
    if (OwnsEntity(carrier->sender, id)) return 1;
    return Refuse(carrier, REFUSED_ENTITY, skills ? "EUS" : "EUT", "not its entity", "");
}

int AuthorityAdmitsArray(const VorlanMessage *m, const char *name)
{
    if (!FromClient(m) || !(nAuthority & AUTHORITY_SHARED)) return 1;
    return AdmitsWrite(m, "EUA", name);
}

/* ================================================================
   Handing an entity over
   ================================================================ */
void HandleEOW(VorlanMessage *m)
{
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long id = 0, owner = 0;
    if (!CodecFieldInt(&fr, 1, ENTITY_ID_MAX, &id, "EOW id") ||
        !CodecFieldInt(&fr, 0, CLIENT_TABLE_SIZE - 1, &owner, "EOW owner"))
        return;
    int s = IdServerPart((int)id);
    if (s == 0) return;
    /* The server decides: also an entity this node made changes hands. */
    int z = RecordOfServerPart(s);
    if (z && Entities[z].registeredWord == 0) {
        Entities[z].creatorId = (int32_t)owner;
        SendListChanged();
    }
    bugprintf(BUG_TRACE, "\nEOW:%u:%u", (unsigned)id, (unsigned)owner);
}

/* ================================================================
   Exports
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetAuthority(var flags)
{
    int previous = nAuthority;
    nAuthority = _INT(flags) & AUTHORITY_ALL;
    return _VAR(previous);
}

extern "C" VORLAN_API var Vorlan_SetEntityLimit(var count)
{
    int previous = nEntityLimit;
    int n = _INT(count);
    if (n < 0 || n > ENTITY_LAST_RECORD) return _VAR(-1);
    nEntityLimit = n;
    return _VAR(previous);
}

extern "C" VORLAN_API var Vorlan_AllowClientWrite(STRING *name)
{
    return Allow(&WritableNames, name);
}

extern "C" VORLAN_API var Vorlan_AllowClientModel(STRING *file)
{
    return Allow(&AllowedModels, file);
}

extern "C" VORLAN_API var Vorlan_AllowClientFunction(STRING *function)
{
    return Allow(&AllowedFunctions, function);
}

extern "C" VORLAN_API var Vorlan_SetEntityOwner(ENTITY *e, var client)
{
    if (!isServer || !e) return 0;
    int c = _INT(client);
    if (c < 0 || c >= CLIENT_TABLE_SIZE || (c != 0 && !Clients[c])) return 0;
    int z = RecordOfEntity(e);
    if (!z || Entities[z].registeredWord != 0 || IdServerPart(Entities[z].id) == 0) return 0;
    int owner = c == 0 ? VorlanId : c;   /* the server's own entities carry its own id */
    Entities[z].creatorId = owner;
    SendListChanged();
    char text[ENTITY_TEXT_SIZE];
    int n = CodecPrint(text, sizeof text, "%u:%u", (unsigned)Entities[z].id, (unsigned)owner);
    enet_Send(VorlanId, 0, "EOW", text, n);
    bugprintf(BUG_TRACE, "\nSetEntityOwner:%u:%u", (unsigned)Entities[z].id, (unsigned)owner);
    return _VAR(1);
}
