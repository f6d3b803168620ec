// Connections the server cannot or no longer serves, over real ENet on
// loopback: a connect past the last peer is refused with its reason within
// a round trip, and a client dropped while it stalled is told so as soon as
// the server hears from it again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;
using harness::RawPeer;

namespace {

// Frames with a millisecond between them until cond() holds: for what waits
// on a clock (a time-out), at most maxFrames.
bool RunClockUntil(Game &g, const std::function<bool()> &cond, int maxFrames)
{
    for (int k = 0; k < maxFrames; k++) {
        if (cond()) return true;
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

std::vector<std::string> EndTexts(const Node &n)
{
    std::vector<std::string> texts;
    for (const EventCall &e : n.EventsOf(2))
        if (e.type() == _VAR(5)) texts.push_back(e.text);
    return texts;
}

}  // namespace

// ENet ignores a connect when all its peers are taken, so the client used to
// wait out its whole time-out and then see what "no server" shows.  Two
// clients past the 64 peers see "server full" within a few frames (the time
// of a loopback round trip; their own time-out is 300 s), while the 64 stay;
// a freed peer takes the next attempt as usual.
TEST(Refusal, ConnectsPastTheLastPeerAreRefusedAsServerFull)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetPeersPerAddress(_VAR(64));   // every node is on 127.0.0.1
    for (int i = 0; i < 64; i++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(2000));
    std::vector<Node *> late;
    for (const char *name : {"late1", "late2"}) {
        Node &n = g.AddNode(name);
        n.api.Vorlan_SetTimeout(_VAR(300));
        n.Listen(2);
        ASSERT_TRUE(n.StartClient(g.port));
        late.push_back(&n);
    }
    ASSERT_TRUE(g.RunUntil([&] { return !EndTexts(*late[0]).empty() && !EndTexts(*late[1]).empty(); }, 100))
        << "refused within a round trip";
    for (Node *n : late) {
        EXPECT_EQ(EndTexts(*n), (std::vector<std::string>{"server full"}));
        EXPECT_EQ(n->ClientId(), 0);
    }
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 64);
    for (auto &r : g.raws) EXPECT_TRUE(r->Connected() && !r->Disconnected());
    EXPECT_TRUE(srv.eng.LogContains("refused")) << "with a trace";

    g.raws[0]->Disconnect();
    g.Run(20);
    late[0]->ClearEvents();
    ASSERT_TRUE(late[0]->StartClient(g.port));
    ASSERT_TRUE(g.RunUntil([&] { return late[0]->ClientId() != 0; }, 400));
    EXPECT_TRUE(EndTexts(*late[0]).empty());
}

// A client that stops polling is dropped by the server at its time-out; the
// client's own time-out is far off.  When it polls again, its first datagram
// reaches a peer slot ENet has reset and would ignore: the server answers
// it, and the client's disconnect event comes at once with the reason, not
// 300 s later.  The server's new client in that slot is not disturbed.
TEST(Refusal, AClientDroppedWhileStalledIsToldWhenItIsHeardAgain)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(1));
    srv.Listen(5);
    Node &c = g.AddClient("stalled");
    c.api.Vorlan_SetTimeout(_VAR(300));
    c.Listen(2);
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_EQ(c.ClientId(), 1);

    c.clientPolling = false;
    ASSERT_TRUE(RunClockUntil(g, [&] { return !srv.EventsOf(5).empty(); }, 4000)) << "dropped by the server";
    RawPeer &next = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return next.Id() != 0; }, 400));

    c.clientPolling = true;
    ASSERT_TRUE(g.RunUntil([&] { return !EndTexts(c).empty(); }, 200)) << "told when heard again";
    EXPECT_EQ(EndTexts(c), (std::vector<std::string>{"dropped by the server"}));
    g.Run(20);
    EXPECT_TRUE(next.Connected() && !next.Disconnected());
}
