/* JoinCompletion.cpp -- the end of a join answer at the client.
 *
 * Message (text, server -> the requesting client only):
 *   SYD  "%u"  the number of entities in the answer to SYNC
 * The answer travels in order on one channel, so when SYD is handled every
 * entity, attribute and skill of that answer before it has been applied.
 * The client then calls the function registered with Vorlan_OnSynchronized
 * with that number.  It has its own slot, not one of the event numbers
 * 0..103 that user message types share.
 */
#include "entities/entities.h"
#include "codec/codec.h"

static void *pOnSynchronized = NULL; /* script function of the join completion; NULL = none */

void HandleSYD(VorlanMessage *m)
{
    /* Only the server ends an answer: at the client host every packet comes
       from it, and its own messages carry sender 0. */
    if (m->sender != 0) {
        bugprintf(BUG_TRACE, "\nSYD from %d dropped: only the server ends a join answer", m->sender);
        return;
    }
    CodecFields fr;
    CodecFieldsBegin(&fr, m->data);
    long long n = 0;
    if (!CodecHasNumber(m->data) || !CodecFieldInt(&fr, 0, ENTITY_LAST_RECORD, &n, "SYD count")) return;
    bugprintf(BUG_TRACE, "\nSYD:%lld", n);
    CallScriptFunction(pOnSynchronized, (intptr_t)_VAR((int)n), 0, 0, 0);
}

extern "C" VORLAN_API var Vorlan_OnSynchronized(STRING *function)
{
    const char *name = TextOf(function);
    pOnSynchronized = name[0] ? engine_getscript(name) : NULL;
    if (name[0] && !pOnSynchronized) {
        bugprintf(BUG_NEWS, "\nVorlan: OnSynchronized: no script function %.64s", name);
        return 0;
    }
    return _VAR(1);
}
