/* EntitySession.cpp -- entities across sessions: who created what (told to
 * late joiners), the cleanup after a departed client, and what a client
 * keeps when its session with a server ends.
 *
 *   OWN  tpl "A(i)A(i)"   server -> joining client, after the SYNC answer's ECRs:
 *                         global id and creator id of every entity created
 *                         through the plug-in, in engine list order
 *   ERM  "%u"             the cleanup's removals, as Vorlan_ent_remove sends them
 */
#include "entities/entities.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>


static int nCleanup = 0;   /* 1: a departed client's entities are removed on every node */
static int nOwnReconcile = 0;  /* 1 after a rejoin: the next OWN also removes what the server no longer has */

/* The OWN list: id and creator of each created entity, at most one per record. */
static int32_t OwnIds[OWN_LIST_SIZE];
static int32_t OwnCreators[OWN_LIST_SIZE];

/* ================================================================
   Creators for a late joiner
   ================================================================ */
void SendEntityOwners(ENetPeer *p, int receiver)
{
    int pairs = 0;
    for (ENTITY *e = ent_next(NULL); e && pairs < OWN_LIST_SIZE; e = ent_next(e)) {
        if (e->word[ENTITY_WORD_CLIENT_ID] == 0) continue;
        int z = RecordOfEntity(e);
        if (!z || Entities[z].registeredWord != 0) continue;
        OwnIds[pairs] = Entities[z].id;
        OwnCreators[pairs] = Entities[z].creatorId;
        pairs++;
    }
    size_t size = 0;
    void *image = CodecWritePairs(OwnIds, OwnCreators, pairs, &size);
    if (!image) return;
    enet_ServerSendPeer(p, receiver, "OWN", image, (int)size);   /* leaves with the rest of the answer */
    free(image);
}

void HandleOWN(VorlanMessage *m)
{
    int pairs = CodecReadPairs(m->data, (size_t)m->length, OwnIds, OwnCreators, OWN_LIST_SIZE, "OWN");
    if (pairs < 0) return;

    for (int k = 0; k < pairs; k++) {
        int s = IdServerPart(OwnIds[k]);
        if (OwnIds[k] <= 0 || s == 0 || OwnCreators[k] < 0 || OwnCreators[k] >= CLIENT_TABLE_SIZE) continue;
        for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++) {
            EntityRecord *r = &Entities[i];
            /* This node's own creations stay its own: their creator decides
               what its tracker sends. */
            if (r->id != 0 && IdServerPart(r->id) == s && r->registeredWord == 0 && !r->madeHere) {
                r->creatorId = OwnCreators[k];
                SendListChanged();
            }
        }
    }
    if (!nOwnReconcile) return;
    /* A rejoined client missed the removals made while it was away.  Its
       own creations carry the server's id itself (the creator's record is
       their local part on both sides): one the server no longer lists was
       removed meanwhile, and goes as its ERM would have made it go. */
    nOwnReconcile = 0;
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++) {
        EntityRecord *r = &Entities[i];
        if (r->id == 0 || !r->madeHere || r->registeredWord != 0 || IdServerPart(r->id) == 0) continue;
        int listed = 0;
        for (int k = 0; k < pairs && !listed; k++) listed = OwnIds[k] == r->id;
        if (listed) continue;
        bugprintf(BUG_TRACE, "\nrejoin:gone:%u", (unsigned)r->id);
        RemoveEntity(r->id);
    }
}

/* ================================================================
   Cleanup after a departed client
   ================================================================ */
extern "C" VORLAN_API var Vorlan_SetCleanup(var on)
{
    nCleanup = _INT(on) != 0;
    return _VAR(1);
}

void CleanupAfterClient(int id)
{
    if (!nCleanup || !isServer || id <= 0) return;
    /* What a client-server's script made carries its own client's id, and
       stays with the server when that client leaves. */
    if (isServerClient && id == VorlanId) return;
    char text[ENTITY_TEXT_SIZE];
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        EntityRecord *r = &Entities[z];
        if (r->id == 0 || r->registeredWord != 0 || r->creatorId != id) continue;
        int eid = r->id;
        RemoveEntity(eid);
        int n = snprintf(text, sizeof text, "%u", (unsigned)eid);
        enet_Send(VorlanId, 0, "ERM", text, n);
        bugprintf(BUG_TRACE, "\ncleanup:%u:%u", (unsigned)id, (unsigned)eid);
    }
}

/* ================================================================
   The end of a client's session
   ================================================================ */
void EndClientSession(void)
{
    if (isServer) return;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        EntityRecord *r = &Entities[z];
        if (r->id == 0 || r->registeredWord != 0) continue;
        if (!r->madeHere) {              /* a copy that came from the server */
            RemoveEntity(r->id);
            continue;
        }
        ENTITY *e = GetEntityWithId(r->id);
        if (!e) { ClearEntityRecord(z); continue; }
        /* Provisional again, announced to the next server once connected;
           the tracker starts from nothing, so the whole state goes again. */
        r->id = z;
        SendListChanged();
        e->word[ENTITY_WORD_CLIENT_ID] = z;
        r->creatorId = 0;
        r->trackImageSize = 0;
        r->skillImageSize = 0;
        r->trackSnapMask = 0;
        r->skillSnapLast = -1;
        MarkCreationPending(z);
    }
}

void ResumeClientSession(void)
{
    if (isServer) return;
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        EntityRecord *r = &Entities[z];
        if (r->id == 0 || r->registeredWord != 0) continue;
        if (!r->madeHere) {
            /* A copy of another node's creation: the server may have removed
               it meanwhile and given its server part to a new entity, which
               this node cannot tell apart from it, so it goes, and the
               answer to the SYNC that follows brings every one afresh. */
            RemoveEntity(r->id);
            continue;
        }
        if (IdServerPart(r->id) == 0) continue;
        r->trackImageSize = 0;
        r->skillImageSize = 0;
        r->trackSnapMask = 0;
        r->skillSnapLast = -1;
    }
    nOwnReconcile = 1;
}
