// The link simulator between real nodes over loopback: loss repaired by
// ENet, delay in ENet time, duplicates dropped by ENet, seeded draws that
// repeat, a full loss that cuts the link and a setting of 0 that restores
// it, and tables that overflow without losing anything.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;

namespace {

// Vorlan_SimulateLinkStats' counters.
enum {
    kReceiveLost = 0,
    kReceiveDelayed = 1,
    kReceiveDuplicated = 2,
    kSendLost = 3,
    kSendDelayed = 4,
    kSendLate = 5,
    kOverflow = 6,
};

int Stat(Node &n, int which) { return _INT(n.api.Vorlan_SimulateLinkStats(_VAR(which))); }

void Simulate(Node &n, int peer, double loss, int delay, int jitter, double duplicate)
{
    ASSERT_EQ(n.api.Vorlan_SimulateLink(_VAR(peer), _VAR(loss), _VAR(delay), _VAR(jitter), _VAR(duplicate)),
              _VAR(1));
}

std::vector<std::string> Texts(const Node &n, int type)
{
    std::vector<std::string> texts;
    for (const EventCall &e : n.EventsOf(type)) texts.push_back(e.text);
    return texts;
}

std::vector<std::string> Numbered(const std::string &prefix, int count)
{
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) texts.push_back(prefix + std::to_string(i));
    return texts;
}

// One frame of the game with ENet's clock moved on by ms first.
void Step(Game &g, int ms)
{
    enet_time_set(enet_time_get() + ms);
    g.Frame();
}

}  // namespace

// The settings a call refuses change nothing.
TEST(LinkSimulator, RefusesSettingsOutsideTheirRanges)
{
    Game g;
    Node &n = g.AddNode("n");
    const struct { int peer; double loss; int delay; int jitter; double duplicate; } refused[] = {
        {65, 0, 0, 0, 0}, {-1, 0, 0, 0, 0}, {0, 101, 0, 0, 0}, {0, -1, 0, 0, 0},
        {0, 0, -1, 0, 0}, {0, 0, 10001, 0, 0}, {0, 0, 0, 10001, 0}, {0, 0, 0, 0, 100.5},
    };
    for (const auto &r : refused)
        EXPECT_EQ(n.api.Vorlan_SimulateLink(_VAR(r.peer), _VAR(r.loss), _VAR(r.delay), _VAR(r.jitter),
                                            _VAR(r.duplicate)), 0)
            << r.peer << " " << r.loss << " " << r.delay << " " << r.jitter << " " << r.duplicate;
    EXPECT_TRUE(n.eng.LogContains("nothing changed"));
    EXPECT_EQ(n.api.Vorlan_SimulateLink(_VAR(64), _VAR(100), _VAR(10000), _VAR(10000), _VAR(100)), _VAR(1));
}

// Reliable messages through a lossy link arrive, each once and in order,
// whether this node loses what it receives (ENet resends) or what it sends
// (a lost reliable packet is late), with and without sessions.
TEST(LinkSimulator, LossIsRepairedForReliableMessages)
{
#ifdef _WIN32
    GTEST_SKIP() << "each DLL copy has its own ENet clock, which the test cannot move";
#endif
    const struct { const char *name; bool atClient; bool sessions; } cases[] = {
        {"the client loses what it receives", true, false},
        {"the server loses what it sends to client 1", false, false},
        {"the client loses what it receives, in a session", true, true},
        {"the server loses what it sends, in a session", false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        Node &srv = g.AddNode("srv");
        Node &c = g.AddNode("c");
        if (k.sessions) {
            srv.api.Vorlan_SetServerIdentity(srv.S("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
            srv.api.Vorlan_SetSecurity(_VAR(2));
            c.api.Vorlan_SetSecurity(_VAR(2));
        }
        ASSERT_TRUE(srv.StartServer(g.port));
        ASSERT_TRUE(c.StartClient(g.port));
        ASSERT_TRUE(g.RunUntilConnected());
        c.Listen(9);
        if (k.atClient) Simulate(c, 0, 30, 0, 0, 0);
        else Simulate(srv, c.ClientId(), 30, 0, 0, 0);
        const int kMessages = 40;
        for (int i = 0; i < kMessages; i++) {
            srv.api.Vorlan_ServerSend(_VAR(c.ClientId()), _VAR(9), srv.S("m" + std::to_string(i)));
            Step(g, 20);
        }
        ASSERT_TRUE(g.RunUntil([&] {
            enet_time_set(enet_time_get() + 50);
            return c.EventsOf(9).size() >= (size_t)kMessages;
        }, 1000));
        g.Run(20);
        EXPECT_EQ(Texts(c, 9), Numbered("m", kMessages));
        if (k.atClient) EXPECT_GT(Stat(c, kReceiveLost), 0);
        else EXPECT_GT(Stat(srv, kSendLate), 0);
        EXPECT_EQ(c.ClientId(), 1) << "the link held";
    }
}

// A delay on either side makes a message arrive about that much later in
// ENet time: never sooner, and within a few frames of it.
TEST(LinkSimulator, DelayShiftsArrivalByTheDelay)
{
#ifdef _WIN32
    GTEST_SKIP() << "each DLL copy has its own ENet clock, which the test cannot move";
#endif
    const int kFrameMs = 10;
    const struct { const char *name; int clientReceive; int serverSend; int jitter; } cases[] = {
        {"no delay", 0, 0, 0},
        {"the client delays what it receives", 300, 0, 0},
        {"the server delays what it sends", 0, 300, 0},
        {"both, with jitter", 150, 150, 40},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        Node &srv = g.AddServer();
        Node &c = g.AddClient("c");
        ASSERT_TRUE(g.RunUntilConnected());
        c.Listen(9);
        if (k.clientReceive) Simulate(c, 0, 0, k.clientReceive, k.jitter, 0);
        if (k.serverSend) Simulate(srv, 0, 0, k.serverSend, k.jitter, 0);
        const int delay = k.clientReceive + k.serverSend;
        for (int round = 0; round < 3; round++) {
            c.ClearEvents();
            srv.api.Vorlan_ServerSend(_VAR(1), _VAR(9), srv.S("ping"));
            const enet_uint32 sent = enet_time_get();
            ASSERT_TRUE(g.RunUntil([&] {
                enet_time_set(enet_time_get() + kFrameMs);
                return !c.EventsOf(9).empty();
            }, 200));
            const int took = (int)(enet_time_get() - sent);
            const int least = delay > 0 ? delay - 2 * k.jitter : 0;
            EXPECT_GE(took, least) << "round " << round;
            EXPECT_LE(took, delay + 2 * k.jitter + 6 * kFrameMs) << "round " << round;
        }
    }
}

// Every received datagram arriving twice: ENet drops the copies, so the
// script gets each reliable and each unreliable message once, in order.
TEST(LinkSimulator, DuplicatesReachTheScriptOnce)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntilConnected());
    c.Listen(9);
    c.Listen(10);
    Simulate(c, 0, 0, 0, 0, 100);
    const int kMessages = 20;
    for (int i = 0; i < kMessages; i++) {
        srv.api.Vorlan_ServerSendMode(_VAR(1), _VAR(9), srv.S("r" + std::to_string(i)), _VAR(1));
        srv.api.Vorlan_ServerSendMode(_VAR(1), _VAR(10), srv.S("u" + std::to_string(i)), 0);
        g.Frame();
    }
    g.Run(20);
    EXPECT_EQ(Texts(c, 9), Numbered("r", kMessages));
    EXPECT_EQ(Texts(c, 10), Numbered("u", kMessages));
    EXPECT_GE(Stat(c, kReceiveDuplicated), kMessages);
}

// The same seed and the same sends lose the same packets; another seed
// loses others.
TEST(LinkSimulator, ASeededRunRepeats)
{
    auto run = [](int seed) {
        Game g;
        Node &srv = g.AddServer();
        Node &c = g.AddClient("c");
        EXPECT_TRUE(g.RunUntilConnected());
        srv.Listen(10);
        c.api.Vorlan_SimulateLinkSeed(_VAR(seed));
        Simulate(c, 0, 30, 0, 0, 0);
        for (int i = 0; i < 60; i++) {
            c.api.Vorlan_ClientSendMode(0, _VAR(10), c.S("u" + std::to_string(i)), 0);
            g.Frame();
        }
        g.Run(10);
        EXPECT_EQ(Stat(c, kSendLost) + (int)srv.EventsOf(10).size(), 60) << "lost or delivered, each";
        return Texts(srv, 10);
    };
    const std::vector<std::string> first = run(7), again = run(7), other = run(8);
    EXPECT_GT(first.size(), 20u);
    EXPECT_LT(first.size(), 58u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

// A full loss for longer than the detection time cuts the link: both sides
// see the departure.  Lifted before that, the link goes on: what was sent
// meanwhile arrives, in order, and nobody left.
TEST(LinkSimulator, FullLossCutsTheLinkAndZeroRestoresIt)
{
#ifdef _WIN32
    GTEST_SKIP() << "each DLL copy has its own ENet clock, which the test cannot move";
#endif
    for (bool lifted : {false, true}) {
        SCOPED_TRACE(lifted ? "lifted after 1 s" : "kept");
        Game g;
        Node &srv = g.AddServer();
        Node &c = g.AddNode("c");
        srv.api.Vorlan_SetTimeout(_VAR(3));
        c.api.Vorlan_SetTimeout(_VAR(3));
        ASSERT_TRUE(c.StartClient(g.port));
        ASSERT_TRUE(g.RunUntilConnected());
        srv.Listen(5);
        srv.Listen(9);
        c.Listen(2);
        c.Listen(9);
        Simulate(c, 0, 100, 0, 0, 0);
        for (int i = 0; i < 10; i++) {
            c.api.Vorlan_ClientSend(0, _VAR(9), c.S("c" + std::to_string(i)));
            srv.api.Vorlan_ServerSend(_VAR(1), _VAR(9), srv.S("s" + std::to_string(i)));
            Step(g, 100);
        }
        EXPECT_TRUE(c.EventsOf(9).empty()) << "nothing gets through";
        if (!lifted) {
            ASSERT_TRUE(g.RunUntil([&] {
                enet_time_set(enet_time_get() + 100);
                return !srv.EventsOf(5).empty() && c.ClientId() == 0;
            }, 100));
            continue;
        }
        Simulate(c, 0, 0, 0, 0, 0);
        ASSERT_TRUE(g.RunUntil([&] {
            enet_time_set(enet_time_get() + 50);
            return c.EventsOf(9).size() == 10 && srv.EventsOf(9).size() == 10;
        }, 200)) << c.EventsOf(9).size() << " " << srv.EventsOf(9).size() << " id " << c.ClientId() << " ev5 "
                 << srv.EventsOf(5).size() << " ev2 " << c.EventsOf(2).size();
        EXPECT_EQ(Texts(c, 9), Numbered("s", 10));
        EXPECT_EQ(Texts(srv, 9), Numbered("c", 10));
        EXPECT_TRUE(srv.EventsOf(5).empty());
        EXPECT_TRUE(c.EventsOf(2).empty());
        EXPECT_EQ(c.ClientId(), 1);
    }
}

// More to hold than the tables take: each overflow is counted, a sent
// packet leaves early and a received datagram is handled at once, and
// every reliable message still arrives in order.
TEST(LinkSimulator, FullTablesLoseNothing)
{
#ifdef _WIN32
    GTEST_SKIP() << "each DLL copy has its own ENet clock, which the test cannot move";
#endif
    const struct { const char *name; bool send; int messages; int size; int delay; } cases[] = {
        {"sent packets", true, 5000, 8, 2000},
        {"received datagrams", false, 700, 1000, 5000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        Node &srv = g.AddServer();
        Node &c = g.AddClient("c");
        ASSERT_TRUE(g.RunUntilConnected());
        srv.Listen(9);
        Node &holder = k.send ? c : srv;
        Simulate(holder, 0, 0, k.delay, 0, 0);
        std::vector<std::string> sent;
        for (int i = 0; i < k.messages; i++) {
            std::string text = std::to_string(i);
            text.resize(k.size, '.');
            sent.push_back(text);
            c.api.Vorlan_ClientSend(0, _VAR(9), c.S(text));
            if (!k.send && i % 50 == 49) g.Frame();   // ENet sends its window, datagram by datagram
        }
        ASSERT_TRUE(g.RunUntil([&] {
            enet_time_set(enet_time_get() + 100);
            return srv.EventsOf(9).size() >= sent.size();
        }, 1000));
        EXPECT_EQ(Texts(srv, 9), sent);
        EXPECT_GT(Stat(holder, kOverflow), 0);
        EXPECT_TRUE(holder.eng.LogContains("link simulator: all"));
    }
}
