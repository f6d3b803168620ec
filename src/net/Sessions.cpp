/* Sessions.cpp -- encrypted sessions (none yet: every peer has today's packets). */
#include "net/net.h"

int SessionIdentified(const ENetPeer *p)
{
    (void)p;
    return -1;
}
