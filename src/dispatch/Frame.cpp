/* Frame.cpp -- the exports that tie the transport to the subsystems: starting
 * a host (with the start-up renumbering of the entity table) and the two
 * polls (the host's service through the dispatcher, then the trackers when
 * the schedule says they are due).
 */
#include "dispatch/dispatch.h"
#include "entities/entities.h"
#include "httprequest/httprequest.h"
#include "shared/shared.h"

#include <stdio.h>

/* 1 while the entity table holds a pure client's session: copies numbered
   by a server and this node's creations under that server's ids.  Closed
   out (EndClientSession) before the next session or a server starts. */
static int nClientSessionHeld = 0;

/* The profile's "counts": occupied entity records, tracked vars and strings
   (records 1..n of both tables are in use without gaps). */
static void CountReplicatedObjects(int counts[TRAFFIC_COUNT_KINDS])
{
    int entities = 0, vars = 0, strings = 0;
    for (int i = 1; i < ENTITY_TABLE_SIZE; i++)
        if (Entities[i].id != 0) entities++;
    while (vars < SHARED_LAST && VorlanVars[SHARED_FIRST + vars].name[0] != '\0') vars++;
    while (strings < SHARED_LAST && VorlanStrings[SHARED_FIRST + strings].name[0] != '\0') strings++;
    counts[TRAFFIC_COUNT_ENTITIES] = entities;
    counts[TRAFFIC_COUNT_VARS] = vars;
    counts[TRAFFIC_COUNT_STRINGS] = strings;
}

/* A refusal of Vorlan_ServerInit: the error text, and nothing else happens. */
static var RefuseServerStart(const char *why, int nPort)
{
    static char cRefusal[192];
    snprintf(cRefusal, sizeof cRefusal, "Vorlan: Vorlan_ServerInit(%d): %s", nPort, why);
    error(cRefusal);
    return 0;
}

extern "C" VORLAN_API var Vorlan_ServerInit(var port)
{
    int nPort = _INT(port);
    if (isServer) {
        bugprintf(BUG_NEWS, "\nVorlan: Vorlan_ServerInit(%d): a server already runs on this node (port %u); "
                  "nothing changed, returns 0", nPort, serverhost ? (unsigned)serverhost->address.port : 0u);
        return 0;
    }
    if (nPort < 1 || nPort > PORT_MAX) return RefuseServerStart("the port is outside 1..65535", nPort);
    /* A client's records are laid out by its server's ids; while that
       connection lives they cannot become a server's. */
    if (serverpeer)
        return RefuseServerStart("this node is a client of a server; leave it with Vorlan_Disconnect(0) first",
                                 nPort);
    if (nClientSessionHeld) EndClientSession();
    if (!ServerHostStart(nPort)) return 0;
    if (nClientSessionHeld) {
        /* The ended session's last state goes with it. */
        nClientSessionHeld = 0;
        isClient = 0;
        ClientsConnected = 0;
    }
    ClientDepartureHook = RejoinAfterDeparture;   /* forgets the id's token, then the cleanup */
    ClientHoldHook = RejoinHold;
    EntityUpdateAdmitted = AuthorityAdmitsUpdate;   /* authority mode, where the script turns it on */
    ArrayUpdateAdmitted = AuthorityAdmitsArray;
    TrafficObjectCounts = CountReplicatedObjects;
    RenumberEntities();
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_ClientInit(STRING *text, var port)
{
    /* Refused while connected; once the connection has ended (the server
       went, a time-out, a drop) a new one may start. */
    if (isClient && serverpeer) return 0;
    RejoinClientStart();
    if (!ClientHostStart(TextOf(text), _INT(port))) return 0;
    TrafficObjectCounts = CountReplicatedObjects;
    /* A client that presents a rejoin token keeps its old session's table
       until the server answers: the same ids when it takes the client
       back, else the end of that session as here. */
    if (nClientSessionHeld && !RejoinPresenting()) EndClientSession();
    else if (!nClientSessionHeld) RenumberEntities();
    if (!isServer) {
        nClientSessionHeld = 1;
        isClient = 0;
        VorlanId = 0;
        ClientsConnected = 0;
    } else if (isClient || isServerClient) {
        /* A client-server's own client starts again: unidentified until its
           new SET ID arrives. */
        isClient = 0;
        isServerOnly = 1;
        VorlanId = 0;
    }
    return _VAR(1);
}

/* Polls running now (one inside another's event counts twice). */
static int nPollDepth = 0;

/* 1 once the script called Vorlan_Flush: the tracker pass runs there, at the
   end of the frame, and no longer in the polls. */
static int nPassAtFrameEnd = 0;

/* 1 when a poll ran the tracker pass since the last Vorlan_Flush (only in
   the frame of the first call: after it the polls run none). */
static int nPollRanPass = 0;

/* The tracker pass of this node's role and what it queued, sent now. */
static void RunTrackerPass(void)
{
    if (nPollDepth > 0) nPollRanPass = 1;
    TrackEntities();
    if (isServer) {
        TrackVars();
        TrackStrings();
    }
    nDeltaResend = DELTA_RESEND_OWN | (nPollDepth > 0 && isServer ? DELTA_RESEND_RELAYS : 0);
    FlushEntityBatches();
    nDeltaResend = 0;
    FlushHosts();
}

/* A poll notes the peers that are behind first, and what its tracker
   pass queued leaves at once: a change the script made before the poll reaches
   the wire in this frame.  Peers that take batches get everything owed to
   them in one packet at the end of the poll. */
extern "C" VORLAN_API var Vorlan_ServerPoll(void)
{
    nPollDepth++;
    HttpDeliverFinished();   /* a finished HTTP request's result reaches its STRING on this thread */
    if (isServer) TrafficServerWindow();
    if (isServer) BeginStatePass();   /* behind: what earlier polls queued, never this one's */
    int pass = BeginEntityPass();   /* kept entity pointers are checked before their first use */
    if (!ServerHostService(ClientParsePacket)) {
        EndEntityPass(pass);
        nPollDepth--;
        return 0;
    }
    RejoinExpire();
    ApplySmoothing();
    if (isServer && !nPassAtFrameEnd && TrackerDue()) {
        RunTrackerPass();
    } else if (isServer) {
        nDeltaResend = DELTA_RESEND_RELAYS;
        int sent = FlushEntityBatches();
        nDeltaResend = 0;
        if (sent) FlushHosts();   /* relays owed to batch peers leave in the poll they arrived */
    }
    EndEntityPass(pass);
    nPollDepth--;
    return 0;
}

extern "C" VORLAN_API var Vorlan_ClientPoll(void)
{
    nPollDepth++;
    HttpDeliverFinished();   /* a finished HTTP request's result reaches its STRING on this thread */
    if (!isServer) BeginStatePass();
    int pass = BeginEntityPass();   /* kept entity pointers are checked before their first use */
    if (!ClientHostService(ClientParsePacket)) {
        EndEntityPass(pass);   /* a poll inside a poll's event: the outer poll does the rest */
        nPollDepth--;
        return 0;
    }
    ApplySmoothing();
    if (!isServer && !nPassAtFrameEnd && TrackerDue()) RunTrackerPass();
    EndEntityPass(pass);
    nPollDepth--;
    return 0;
}

/* The end-of-frame call: the tracker pass leaves the polls for good and runs
   here, on the same schedule, so a change the script made after its poll
   leaves in its own frame.  In the frame of the first call the poll may
   have run the pass already: then there is no second pass in that frame.
   Inside a poll's event it only moves the pass: the script's own
   end-of-frame call runs it. */
extern "C" VORLAN_API var Vorlan_Flush(void)
{
    nPassAtFrameEnd = 1;
    if (nPollDepth > 0) return 0;
    if (nPollRanPass) {
        nPollRanPass = 0;   /* the frame of the first call: its poll ran this frame's pass */
        return 0;
    }
    int pass = BeginEntityPass();   /* kept entity pointers are checked before their first use */
    int ran = TrackerDue();
    if (ran) RunTrackerPass();
    EndEntityPass(pass);
    return ran ? _VAR(1) : 0;
}
