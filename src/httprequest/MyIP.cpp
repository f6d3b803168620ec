/* MyIP.cpp -- the local machine's IPv4 addresses, looked up on the engine
 * thread (it blocks while the host name is resolved).
 *
 * Address k (1-based, in the resolver's order) goes into ip<k>..ip4, so
 * ip<K> ends with the K-th address, or the last one when there are fewer;
 * addresses 5..10 are only logged.
 */
#include "httprequest/httprequest.h"

#include <stdio.h>
#include <string.h>

#include "platform/NetThread.h"

enum {
    MYIP_STRINGS       = 4,  /* ip1..ip4 */
    MYIP_MAX_ADDRESSES = 10  /* addresses logged at most */
};

/* Copies the dotted text into s's own buffer, never past its capacity. */
static void MyIPStore(STRING *s, const char *dotted)
{
    if (!s || !s->chars) return;
    int room = (s->capacity > 0 && s->capacity < NET_DOTTED_SIZE) ? (int)s->capacity : NET_DOTTED_SIZE;
    snprintf(s->chars, (size_t)room, "%s", dotted);
}

/* Result: 0 after a lookup, 1 when the socket library, the host name or its
   addresses cannot be had (the STRINGs are then left as they were). */
extern "C" VORLAN_API var Vorlan_MyIP(STRING *ip1, STRING *ip2, STRING *ip3, STRING *ip4)
{
    if (NetStartup() != 0) return _VAR(1);
    char name[NET_HOSTNAME_SIZE];
    uint32_t addresses[MYIP_MAX_ADDRESSES];
    int count = -1;
    if (NetHostName(name, sizeof name) == 0) count = NetResolveAll(name, addresses, MYIP_MAX_ADDRESSES);
    if (count <= 0) {
        NetCleanup();
        return _VAR(1);
    }
    STRING *targets[MYIP_STRINGS] = {ip1, ip2, ip3, ip4};
    for (int k = 0; k < count; k++) {
        char dotted[NET_DOTTED_SIZE];
        if (NetDotted(addresses[k], dotted, sizeof dotted) != 0) continue;
        char line[NET_DOTTED_SIZE + 8];
        snprintf(line, sizeof line, "\nIP:%s", dotted);
        diag(line);
        for (int t = k; t < MYIP_STRINGS; t++) MyIPStore(targets[t], dotted);
    }
    NetCleanup();
    return 0;
}
