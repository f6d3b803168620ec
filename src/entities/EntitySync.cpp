/* EntitySync.cpp -- bringing a joining client up to date, and the requests
 * for the state of one entity.
 *
 * Requests (text, client -> server; sender and receiver are the client's id):
 *   SYNC     "%u:%u"       a number of the script, 0
 *   ESY      "%u:%u"       id, attribute mask          -> EUT, onDemand 1
 *   SSY      "%u:%u:%u"    id, first, last (1-based)   -> EUS, onDemand 1
 *   UPD      -             answered by nothing
 * The answer to SYNC, to the requesting peer only, queued as a whole:
 *   ECR      "%u:%s:%.1f:%.1f:%.1f:%s" for every entity created through the plug-in
 *   SYNCENT  tpl "A(i)A(i)": word 0 and id of every registered entity
 *   EUT      mask 65535 for every replicated entity
 *   EUS      skills 1..100 for every replicated entity
 *   SYD      "%u" the number of entities in the answer: its end (nodes that
 *            do not know the tag drop it)
 * While an answer is on its way to a peer, a further SYNC of that peer is
 * not answered again, so no peer can make the server queue without bound.
 */
#include "entities/entities.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>


static char cSyncText[ENTITY_TEXT_SIZE];            /* request and ECR texts */
static unsigned char cSyncImage[TRACK_IMAGE_SIZE];  /* attribute / skill images */

/* ================================================================
   Requests
   ================================================================ */
static void SendRequest(const char *type)
{
    bugmessage(BUG_TRACE, cSyncText);
    enet_ClientSend(VorlanId, type, cSyncText, (int)strlen(cSyncText));
}

extern "C" VORLAN_API var Vorlan_Synchronize(var n)
{
    if (isServerOnly) return _VAR(1);
    CodecPrint(cSyncText, sizeof cSyncText, "%u:%u", (unsigned)_INT(n), 0u);
    SendRequest("SYNC");
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SynchronizeEntity(ENTITY *e, var mask)
{
    if (isServer || !e) return 0;
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    unsigned mk = (unsigned)_INT(mask);
    if (IdLocalPart(id) == 0 || mk == 0) return 0;
    CodecPrint(cSyncText, sizeof cSyncText, "%u:%u", (unsigned)id, mk);
    SendRequest("ESY");
    bugprintf(BUG_TRACE, "\nSynchronizeEntity:%u:%u:%u", (unsigned)VorlanId, (unsigned)id, mk);
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_SynchronizeSkills(ENTITY *e, var first, var last)
{
    if (isServer || !e) return 0;
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    if (IdLocalPart(id) == 0) return 0;
    CodecPrint(cSyncText, sizeof cSyncText, "%u:%u:%u", (unsigned)id, (unsigned)_INT(first),
             (unsigned)_INT(last));
    SendRequest("SSY");
    bugprintf(BUG_TRACE, "\nSynchronizeSkills:%u:%u:%u", (unsigned)VorlanId, (unsigned)_INT(first),
              (unsigned)_INT(last));
    return 0;
}

/* ================================================================
   The server's answer
   ================================================================ */
/* The answer is queued as a whole and leaves with the poll's flush: a flush
   per message made every answer cost the square of the queue.  All of it
   is reliable in every send mode: it is sent once, and the join stands on
   it. */
static void SendAnswer(ENetPeer *p, int receiver, const char *type, const void *data, int length)
{
    enet_ServerSendPeerReliable(p, receiver, type, data, length);
}

/* The list of registered entities: word 0 and id of each, in engine list order. */
static int32_t SyncWords[SYNC_LIST_SIZE];
static int32_t SyncIds[SYNC_LIST_SIZE];

void ServerSendSync(ENetPeer *p, int receiver)
{
    bugmessage(BUG_TRACE, "\n----------------SYNC---------------");
    int pairs = 0;
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e)) {
        if (e->word[ENTITY_WORD_CLIENT_ID] == 0) continue;
        int z = RecordOfEntity(e);
        if (!z) continue;
        EntityRecord *r = &Entities[z];
        if (r->registeredWord == 0) {
            int n = EcrText(cSyncText, (int)sizeof cSyncText, r->id, r->fileName,
                            &e->word[ENTITY_WORD_X], r->functionName, 1);
            SendAnswer(p, 0, "ECR", cSyncText, n);
            bugmessage(BUG_TRACE, "\nSYNC:");
            bugmessage(BUG_TRACE, cSyncText);
        } else if (r->registeredWord > 0 && pairs < SYNC_LIST_SIZE) {
            SyncWords[pairs] = e->word[ENTITY_WORD_ENGINE];
            SyncIds[pairs] = r->id;
            pairs++;
        }
    }

    SendEntityOwners(p, receiver);   /* the creators, which the ECRs above cannot carry */

    size_t size = 0;
    void *image = CodecWritePairs(SyncWords, SyncIds, pairs, &size);
    if (image) {
        SendAnswer(p, receiver, "SYNCENT", image, (int)size);
        free(image);
    }

    int n = 0, entities = 0;
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e))
        if (e->word[ENTITY_WORD_CLIENT_ID] != 0 && RecordOfEntity(e) &&
            PrepareTrackEntity(e, 1, TRACK_MASK_ALL, cSyncImage, TRACK_IMAGE_SIZE, &n)) {
            SendAnswer(p, receiver, "EUT", cSyncImage, n);
            entities++;
        }
    for (ENTITY *e = ent_next(NULL); e; e = ent_next(e))
        if (e->word[ENTITY_WORD_CLIENT_ID] != 0 && RecordOfEntity(e) &&
            PrepareTrackSkills(e, 1, 0, SKILL_COUNT - 1, cSyncImage, SKILL_IMAGE_SIZE, &n))
            SendAnswer(p, receiver, "EUS", cSyncImage, n);
    n = CodecPrint(cSyncText, sizeof cSyncText, "%u", (unsigned)entities);
    enet_ServerSendAnswerEnd(p, receiver, "SYD", cSyncText, n);
    bugmessage(BUG_TRACE, "\n----------------SYNC---------------");
}

/* ================================================================
   Handlers
   ================================================================ */
void HandleSYNC(VorlanMessage *m)
{
    if (!m->peer) return;
    if (AnswerInFlight(m->peer)) {
        bugprintf(BUG_TRACE, "\nSYNC from client %d dropped: its previous answer is on its way", m->sender);
        return;
    }
    bugmessage(BUG_TRACE, "\nSYNC");
    ServerSendSync(m->peer, 0);
}

void HandleUPD(VorlanMessage *m)
{
    (void)m;
    bugmessage(BUG_TRACE, "\nUPD");
    if (isServer) {
        bugmessage(BUG_TRACE, "\n----------------UPD---------------");
        bugmessage(BUG_TRACE, "\n----------------UPD---------------");
    }
}

void HandleSYNCENT(VorlanMessage *m)
{
    /* Only a client reconciles (the table's rule); the server's own
       registrations are the reference. */
    int pairs = CodecReadPairs(m->data, (size_t)m->length, SyncWords, SyncIds, SYNC_LIST_SIZE, "SYNCENT");
    if (pairs < 0) return;

    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++)
        if (Entities[i].registeredWord != 0) Entities[i].registeredWord = -1;
    for (int k = 0; k < pairs; k++) {
        int s = IdServerPart(SyncIds[k]);
        if (SyncWords[k] <= 0 || SyncIds[k] <= 0 || s == 0) continue;
        for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++) {
            EntityRecord *r = &Entities[i];
            if (r->registeredWord != 0 && r->id != 0 && IdServerPart(r->id) == s) {
                r->registeredWord = SyncWords[k];
                bugprintf(BUG_TRACE, "\nSYNC:SYNC:%u", (unsigned)SyncWords[k]);
            }
        }
    }
    bugmessage(BUG_TRACE, "\nRE");
    for (int i = ENTITY_FIRST_RECORD; i <= ENTITY_LAST_RECORD; i++)
        if (Entities[i].registeredWord == -1) {
            bugmessage(BUG_TRACE, "\nRE1");
            RemoveEntity(Entities[i].id);
        }
}

void HandleESY(VorlanMessage *m)
{
    if (m->receiver == VorlanId) return;
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long id = 0, mask = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &id, "ESY id") ||
        !CodecFieldInt(&fr, 0, UINT32_MAX, &mask, "ESY mask"))
        return;
    if (mask > INT_MAX) mask = INT_MAX;   /* a mask above it has always been answered as it */
    int z = 0;
    ENTITY *e = ReplicatedEntity((int)id, &z);
    if (e) SendEntityTo(m->sender, e, (uint32_t)mask);
}

void HandleSSY(VorlanMessage *m)
{
    if (m->receiver == VorlanId) return;
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long idValue = 0, firstValue = 0, lastValue = 0;
    if (!CodecFieldInt(&fr, 0, ENTITY_ID_MAX, &idValue, "SSY id") ||
        !CodecFieldInt(&fr, 0, INT_MAX, &firstValue, "SSY first skill") ||
        !CodecInt(CodecFieldRest(&fr), 0, INT_MAX, &lastValue, "SSY last skill"))
        return;
    int id = (int)idValue, first = (int)firstValue, last = (int)lastValue;
    int z = 0;
    ENTITY *e = ReplicatedEntity(id, &z);
    if (!e) return;
    SendSkillsTo(m->sender, e, first, last);
    bugprintf(BUG_TRACE, "\nSRV:SSY:%u:%u:%u:%u:%u", (unsigned)m->receiver, (unsigned)m->sender,
              (unsigned)id, (unsigned)first, (unsigned)last);
}
