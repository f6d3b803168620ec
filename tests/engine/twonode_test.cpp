// A whole small game in one process: a server and a client over real ENet.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

// Plays connection set-up end to end, first with one client, then with 63 at once. Each test adds
// the nodes to a Game, runs it until all are connected, and only then compares ids, counts and
// events.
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

TEST(FullGame, SixtyThreeClientNodesEachWithItsOwnId)
{
    harness::Game g;
    harness::Node &srv = g.AddServer();
    srv.api.Vorlan_SetPeersPerAddress(_VAR(64));   // every node is on 127.0.0.1
    std::vector<harness::Node *> clients;
    // The pointers are kept across later AddClient calls, so Game must not move its nodes.
    for (int i = 0; i < 63; i++) clients.push_back(&g.AddClient("c" + std::to_string(i + 1)));
    ASSERT_TRUE(g.RunUntilConnected(2000));
    std::vector<int> ids;
    for (auto *c : clients) ids.push_back(c->ClientId());
    // The order in which clients get their ids is not relied on: sorted, they must be 1 to 63 with
    // no gap or duplicate.
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 63; i++) EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(srv.ClientsConnected(), 63);
}
