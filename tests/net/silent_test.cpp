// Peers that fall silent, over real ENet on loopback: while a peer answers
// nothing, the server sets its queue aside around every service (so that
// ENet does not walk it again and again); it must come back whole and in
// order when the peer does, and go with the peer when it is dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;

namespace {

std::vector<int> NumbersOf(const RawPeer &r)
{
    std::vector<int> n;
    for (const RawMessage &m : r.received)
        if (m.type == "USR" && m.data.rfind("12:", 0) == 0) n.push_back(std::stoi(m.data.substr(3)));
    return n;
}

std::vector<int> Upto(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++) v.push_back(i);
    return v;
}

}  // namespace

// Two raw peers stop reading while the server sends to every client: one
// comes back after 1.5 s (past the 1 s after which a peer owing answers
// counts as silent), the other never does.  The first gets every message
// once and in order; the second is dropped at the detection time (3 s)
// with its disconnect event, and what was set aside for it is released
// (AddressSanitizer's leak check holds that).
TEST(SilentPeers, AQueueSetAsideComesBackWholeOrGoesWithThePeer)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(3));
    srv.Listen(5);
    RawPeer &stalled = g.AddRawPeer();
    RawPeer &gone = g.AddRawPeer();
    RawPeer &player = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    // A peer that sends nothing of its own within the detection time is no
    // client: each says who it is, as every client does at once.
    for (RawPeer *r : {&stalled, &gone, &player}) r->Send(0, "CAP", "0");
    g.Run(5);
    enet_peer_timeout(stalled.Peer(), 0, 60000, 60000);
    const int goneId = gone.Id();

    // Out of the frame loop: nobody services them now.
    std::unique_ptr<RawPeer> stalledOwn = std::move(g.raws[0]), goneOwn = std::move(g.raws[1]);
    g.raws.erase(g.raws.begin(), g.raws.begin() + 2);

    const int kMessages = 3000;
    int sent = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int frames = 0; frames < 20000 && std::chrono::steady_clock::now() < until; frames++) {
        for (int k = 0; k < 10 && sent < kMessages; k++, sent++)
            srv.api.Vorlan_ServerSend(0, _VAR(12), srv.S(std::to_string(sent)));
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (sent < kMessages) srv.api.Vorlan_ServerSend(0, _VAR(12), srv.S(std::to_string(sent++)));
    ASSERT_TRUE(g.RunUntil([&] { return NumbersOf(player).size() == (size_t)kMessages; }, 2000));
    EXPECT_EQ(NumbersOf(player), Upto(kMessages));

    g.raws.push_back(std::move(stalledOwn));
    bool dropped = false;
    for (int frames = 0; frames < 20000; frames++) {
        dropped = !srv.EventsOf(5).empty();
        if (dropped && NumbersOf(stalled).size() >= (size_t)kMessages) break;
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(NumbersOf(stalled), Upto(kMessages)) << "once each, in order";
    EXPECT_FALSE(stalled.Disconnected());
    ASSERT_TRUE(dropped);
    ASSERT_EQ(srv.EventsOf(5).size(), 1u);
    EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(goneId));
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 2);
}
