// A whole small game in one process: a server and a client over real ENet.
#include <gtest/gtest.h>

#include "harness.h"

TEST(TwoNodes, ServerAndClientConnectAndSeeEachOther)
{
    harness::Game g;
    harness::Node &srv = g.AddServer();
    srv.Listen(4);
    harness::Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(srv.serverPolling) << "the server did not start";
    ASSERT_TRUE(c1.clientPolling) << "the client did not start";
    ASSERT_TRUE(g.RunUntilConnected(500));

    EXPECT_EQ(c1.ClientId(), 1);
    EXPECT_EQ(c1.Connection(), 2);
    EXPECT_EQ(srv.Connection(), 1);
    EXPECT_EQ(srv.ClientsConnected(), 1);
    ASSERT_EQ(srv.EventsOf(4).size(), 1u);
    EXPECT_EQ(srv.EventsOf(4)[0].sender(), _VAR(1));
}
