// Sessions over real ENet on loopback: leaving, reconnecting, true counts,
// checked addresses, creators on late joiners, cleanup after departed
// clients, and a client that wants to become a server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;
using harness::RawPeer;

namespace {

bool Ended(Node &cl)
{
    for (const EventCall &e : cl.EventsOf(2))
        if (e.type() == _VAR(5)) return true;
    return false;
}

int Count(Node &n) { return _INT(n.api.Vorlan_ClientsConnected()); }

}  // namespace

// ---------------------------------------------------------------- leaving

// Vorlan_Exit tells the other side at once: its normal disconnect event
// comes within a few frames, not after ENet's time-out.
TEST(Leaving, ExitIsSeenByTheOtherSideWithinAFewFrames)
{
    enum Who { CLIENT, SERVER, CLIENT_SERVER };
    for (Who who : {CLIENT, SERVER, CLIENT_SERVER}) {
        SCOPED_TRACE(who);
        Game g;
        Node &srv = g.AddServer("srv", who == CLIENT_SERVER);
        Node &c1 = g.AddClient("c1");
        ASSERT_TRUE(g.RunUntilConnected());
        srv.Listen(5);
        c1.Listen(2);
        Node &leaver = who == CLIENT ? c1 : srv;
        leaver.api.Vorlan_Exit();
        leaver.clientPolling = leaver.serverPolling = false;
        if (who == CLIENT) {
            ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 10));
            EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(c1.ClientId()));
            EXPECT_EQ(Count(srv), 0);
        } else {
            ASSERT_TRUE(g.RunUntil([&] { return Ended(c1); }, 10));
        }
    }
}
