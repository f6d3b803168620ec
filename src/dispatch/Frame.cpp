/* Frame.cpp -- the exports that tie the transport to the subsystems: starting
 * a host (with the start-up renumbering of the entity table) and the two
 * polls (the host's service through the dispatcher, then the trackers when
 * the schedule says they are due).
 */
#include "dispatch/dispatch.h"
#include "entities/entities.h"
#include "shared/shared.h"

extern "C" VORLAN_API var Vorlan_ServerInit(var port)
{
    int nPort = _INT(port);
    if (isServer || nPort == 0) return 0;
    if (!ServerHostStart(nPort)) return 0;
    RenumberEntities();
    return _VAR(1);
}

extern "C" VORLAN_API var Vorlan_ClientInit(STRING *text, var port)
{
    if (isClient) return 0;
    if (!ClientHostStart(TextOf(text), _INT(port))) return 0;
    RenumberEntities();
    return _VAR(1);
}

/* A tracker pass notes the peers that are behind first, and what it
   queued leaves at once: a change the script made before the poll reaches
   the wire in this frame. */
extern "C" VORLAN_API var Vorlan_ServerPoll(void)
{
    if (isServer) TrafficServerWindow();
    if (!ServerHostService(ClientParsePacket)) return 0;
    ApplySmoothing();
    if (isServer && TrackerDue()) {
        BeginStatePass();
        TrackEntities();
        TrackVars();
        TrackStrings();
        FlushHosts();
    }
    return 0;
}

extern "C" VORLAN_API var Vorlan_ClientPoll(void)
{
    ClientHostService(ClientParsePacket);
    ApplySmoothing();
    if (!isServer && TrackerDue()) {
        BeginStatePass();
        TrackEntities();
        FlushHosts();
    }
    return 0;
}
