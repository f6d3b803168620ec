// Network core over real ENet on loopback: ids, connection events, the
// address rules, control and user messages, send modes, hostile envelopes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;

namespace {

int IntOf(intptr_t word) { return _INT((var)word); }

std::string TextOf(const STRING *s) { return (s && s->chars) ? s->chars : ""; }

}  // namespace

// ---------------------------------------------------------------- ids

TEST(ServerHost, ClientsGetLowestFreeIdsAndAFreedIdIsReused) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    Node &c3 = g.AddClient("c3");
    ASSERT_TRUE(g.RunUntilConnected());
    EXPECT_EQ(c1.ClientId() + c2.ClientId() + c3.ClientId(), 6);
    EXPECT_NE(c1.ClientId(), c2.ClientId());
    EXPECT_NE(c2.ClientId(), c3.ClientId());
    EXPECT_NE(c1.ClientId(), c3.ClientId());
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 3);

    Node *leaver = c1.ClientId() == 2 ? &c1 : c2.ClientId() == 2 ? &c2 : &c3;
    srv.Listen(5);
    leaver->api.Vorlan_Disconnect(0);
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 400));
    EXPECT_EQ(IntOf(srv.EventsOf(5)[0].c), 2);
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 2);

    Node &c4 = g.AddClient("c4");
    ASSERT_TRUE(g.RunUntil([&] { return c4.ClientId() != 0; }, 400));
    EXPECT_EQ(c4.ClientId(), 2);
}

// A client dropped by the server raises no disconnect event and keeps its
// record; once ENet hands its peer to a newcomer, the old record must not
// make the newcomer receive another client's messages or leave under
// another id.
TEST(ServerHost, DroppedClientsPeerGoesToANewcomerUnderOneIdOnly) {
    Game g;
    Node &srv = g.AddServer();
    RawPeer &dropped = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !dropped.received.empty(); }, 400));
    srv.api.Vorlan_Disconnect(_VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return dropped.Disconnected(); }, 400));

    RawPeer &newcomer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !newcomer.received.empty(); }, 400));
    const int id = std::atoi(newcomer.received[0].data.c_str() + 3);
    newcomer.received.clear();
    srv.api.Vorlan_ServerSend(_VAR(1), _VAR(12), srv.S("for one"));
    srv.api.Vorlan_ServerSend(_VAR(id), _VAR(12), srv.S("for you"));
    ASSERT_TRUE(g.RunUntil([&] { return !newcomer.received.empty(); }, 400));
    g.Run(10);
    std::vector<std::string> texts;
    for (const RawMessage &m : newcomer.received) texts.push_back(m.data);
    if (id == 1) EXPECT_EQ(texts, (std::vector<std::string>{"12:for one", "12:for you"}));
    else EXPECT_EQ(texts, (std::vector<std::string>{"12:for you"}));

    srv.Listen(5);
    newcomer.Disconnect();
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 400));
    EXPECT_EQ(IntOf(srv.EventsOf(5)[0].c), id);
}

TEST(ServerHost, NewClientReceivesSetIdWithItsIdAndNul) {
    Game g;
    g.AddServer();
    RawPeer &r1 = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !r1.received.empty(); }, 400));
    const RawMessage &m = r1.received[0];
    EXPECT_EQ(m.type, "SET");
    EXPECT_EQ(m.sender, 0);
    EXPECT_EQ(m.receiver, 0);
    EXPECT_EQ(m.data, std::string("ID:1:\0", 6));
    EXPECT_EQ(m.channel, 1);
}

TEST(ServerHost, SixtyFourthClientGetsOverflowIdAndLeavesLikeAnyOther) {
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetPeersPerAddress(_VAR(64));   // every node is on 127.0.0.1
    for (int i = 0; i < 64; i++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] {
        for (auto &r : g.raws) if (r->received.empty()) return false;
        return true;
    }, 2000));
    std::vector<int> ids;
    for (auto &r : g.raws) ids.push_back(std::atoi(r->received[0].data.c_str() + 3));
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < 64; i++) EXPECT_EQ(ids[i], i + 1);
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 64);

    RawPeer *overflow = nullptr;
    for (auto &r : g.raws) if (r->received[0].data.rfind("ID:64:", 0) == 0) overflow = r.get();
    ASSERT_NE(overflow, nullptr);
    // Id 64 is no receiver of the word: a message for it still shows the server as sender.
    overflow->received.clear();
    srv.api.Vorlan_ServerSend(_VAR(64), _VAR(12), srv.S("overflow"));
    ASSERT_TRUE(g.RunUntil([&] { return !overflow->received.empty(); }, 400));
    EXPECT_EQ(overflow->received[0].data, "12:overflow");
    EXPECT_EQ(overflow->received[0].sender, 0);
    EXPECT_EQ(overflow->received[0].receiver, 0);
    // Its departure frees id 64 and raises event 5 with that id, and the
    // departure of another client in the same poll follows it.
    RawPeer *other = g.raws[0].get() == overflow ? g.raws[1].get() : g.raws[0].get();
    const int otherId = std::atoi(other->received[0].data.c_str() + 3);
    srv.Listen(5);
    overflow->Disconnect();
    other->Disconnect();
    ASSERT_TRUE(g.RunUntil([&] { return srv.EventsOf(5).size() >= 2; }, 400));
    std::vector<int> gone;
    for (const EventCall &e : srv.EventsOf(5)) gone.push_back(IntOf(e.c));
    std::sort(gone.begin(), gone.end());
    EXPECT_EQ(gone, (std::vector<int>{std::min(otherId, 64), std::max(otherId, 64)}));
    EXPECT_FALSE(srv.eng.ErrorContains("Client to disconnect not found"));
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 62);
    // The freed overflow id goes to the next client when 1..63 are taken.
    RawPeer &late = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !late.received.empty(); }, 400));
    EXPECT_EQ(std::atoi(late.received[0].data.c_str() + 3), otherId);
}

TEST(ServerHost, PortInUseReportsErrorReturnsZeroAndGameGoesOn) {
    Game g;
    Node &first = g.AddServer("first");
    Node &second = g.AddNode("second");
    EXPECT_EQ(second.api.Vorlan_ServerInit(_VAR(g.port)), 0);
    EXPECT_TRUE(second.eng.ErrorContains("An error occurred while trying to create an ENet server host."));
    // and a line of ours with the port and the system's reason
    const std::string port = std::to_string(g.port);
#ifdef _WIN32
    // Winsock's own reason text: only our part of the line is the same.
    EXPECT_TRUE(second.eng.LogContains("Vorlan_ServerInit(" + port + "): UDP port " + port + " cannot be bound: "));
#else
    EXPECT_TRUE(second.eng.LogContains("Vorlan_ServerInit(" + port + "): UDP port " + port +
                                       " cannot be bound: " + std::strerror(EADDRINUSE)));
#endif
    EXPECT_EQ(second.Connection(), 0);
    EXPECT_EQ(first.Connection(), 1);
    int other = harness::FreeUdpPort();
    EXPECT_NE(second.api.Vorlan_ServerInit(_VAR(other)), 0);
    EXPECT_EQ(second.Connection(), 1);
    const int third_port = harness::FreeUdpPort();
    EXPECT_EQ(second.api.Vorlan_ServerInit(_VAR(third_port)), 0);  // a server runs already
    EXPECT_TRUE(second.eng.LogContains("Vorlan_ServerInit(" + std::to_string(third_port) +
                                       "): a server already runs on this node (port " + std::to_string(other)));
    Node &third = g.AddNode("third");
    EXPECT_EQ(third.api.Vorlan_ServerInit(0), 0);
    EXPECT_EQ(third.Connection(), 0);
}

// Once the connection has ended, however it ended, the old id names nobody:
// a script must not take the dead session for a live one.
TEST(ClientHost, ClientIdIsZeroOnceTheConnectionHasEnded) {
    enum How { Leave, Dropped, TimedOut };
    const struct {
        const char *name;
        How how;
    } cases[] = {{"Vorlan_Disconnect(0)", Leave}, {"dropped by the server", Dropped}, {"time-out", TimedOut}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        if (k.how == TimedOut) {
#ifdef _WIN32
            // Each plug-in copy is a DLL with its own ENet and its own clock
            // there: the test cannot move the client's clock forward.
            continue;
#endif
            harness::RawServer &rs = g.AddRawServer();
            Node &c = g.AddNode("c");
            c.api.Vorlan_SetTimeout(_VAR(2));
            ASSERT_TRUE(c.StartClient(g.port));
            ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
            rs.Send(rs.peers[0], 0, "SET", std::string("ID:5:\0", 6));
            ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 5; }, 400));
            // The server goes silent: it services nothing, so nothing is acknowledged.
            std::unique_ptr<harness::RawServer> silent = std::move(g.rawServers.back());
            g.rawServers.pop_back();
            enet_time_set(enet_time_get() + 1000);
            c.api.Vorlan_ClientSend(_VAR(0), _VAR(3), c.S("are you there"));
            g.Run(2);
            EXPECT_EQ(c.ClientId(), 5) << "still connected";
            enet_time_set(enet_time_get() + 2500);
            ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 0; }, 400));
            continue;
        }
        Node &srv = g.AddServer();
        Node &c = g.AddClient("c");
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 400));
        if (k.how == Leave) {
            c.api.Vorlan_Disconnect(0);
            EXPECT_EQ(c.ClientId(), 0) << "at once";
        } else {
            srv.api.Vorlan_Disconnect(_VAR(1));
            ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 0; }, 400));
        }
        g.Run(5);
        EXPECT_EQ(c.ClientId(), 0);
        // A new connection has an id again.
        ASSERT_TRUE(c.StartClient(g.port));
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }, 400));
    }
}

// ---------------------------------------------------------------- connection events

struct ConnectCase {
    const char *name;
    bool compat;
};

class ConnectionEvents : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectionEvents, RaisedByTheCallBackRule) {
    const bool compat = GetParam().compat;
    Game g;
    Node &srv = g.AddServer();
    if (compat) srv.api.Vorlan_Compatibility(_VAR(1));
    srv.Listen(1);
    srv.Listen(4);
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    // A connect function under 4 takes the connect; 1 stays silent.
    ASSERT_EQ(srv.EventsOf(4).size(), 1u);
    EXPECT_TRUE(srv.EventsOf(1).empty());
    const EventCall connect = srv.EventsOf(4)[0];
    EXPECT_EQ(connect.a, compat ? 0 : _VAR(4));
    EXPECT_EQ(IntOf(connect.c), 1);
    EXPECT_EQ(connect.d, 0);
    if (compat) EXPECT_GT(srv.eng.CallScriptCount(), 0);
    else EXPECT_EQ(srv.eng.CallScriptCount(), 0);

    // With only a function under 1, it gets the connect once, with the SET ID text.
    Game g2;
    Node &s2 = g2.AddServer();
    if (compat) s2.api.Vorlan_Compatibility(_VAR(1));
    s2.Listen(1);
    Node &d1 = g2.AddClient("d1");
    ASSERT_TRUE(g2.RunUntilConnected());
    ASSERT_EQ(s2.EventsOf(1).size(), 1u);
    EXPECT_EQ(s2.EventsOf(1)[0].a, compat ? 0 : _VAR(4));
    EXPECT_EQ(s2.EventsOf(1)[0].text, "ID:1:");
    EXPECT_EQ(IntOf(s2.EventsOf(1)[0].c), 1);

    // A client that leaves: type 5, its id as sender and as text.
    d1.api.Vorlan_Disconnect(0);
    ASSERT_TRUE(g2.RunUntil([&] { return s2.EventsOf(1).size() == 2; }, 400));
    const EventCall leave = s2.EventsOf(1)[1];
    EXPECT_EQ(leave.a, compat ? 0 : _VAR(5));
    EXPECT_EQ(IntOf(leave.c), 1);
    EXPECT_EQ(leave.d, 0);
    EXPECT_EQ(leave.text, "1");
    (void)c1;
}

TEST_P(ConnectionEvents, ClientEventOnConnectAndWhenDropped) {
    const bool compat = GetParam().compat;
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddNode("c1");
    if (compat) c1.api.Vorlan_Compatibility(_VAR(1));
    c1.Listen(2);
    ASSERT_NE(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(g.port)), 0);
    EXPECT_EQ(c1.Connection(), 0);  // attempt pending
    EXPECT_EQ(c1.ClientId(), 0);
    c1.clientPolling = true;
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_EQ(c1.EventsOf(2).size(), 1u);
    // The client's call passes its type also in compatibility mode.
    EXPECT_EQ(c1.EventsOf(2)[0].a, _VAR(4));
    EXPECT_EQ(c1.EventsOf(2)[0].c, _VAR(-1));
    EXPECT_EQ(c1.EventsOf(2)[0].d, _VAR(-1));

    srv.Listen(1);
    srv.api.Vorlan_Disconnect(_VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.EventsOf(2).size() == 2; }, 400));
    EXPECT_EQ(c1.EventsOf(2)[1].a, _VAR(5));
    g.Run(20);
    EXPECT_TRUE(srv.EventsOf(1).empty());  // a dropped client raises nothing at the server
    EXPECT_EQ(c1.Connection(), 2);         // ended by the other side: isClient stays
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionEvents,
                         ::testing::Values(ConnectCase{"direct", false}, ConnectCase{"compatibility", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServerHost, TimedOutClientReportsZeroAsItsText) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.Listen(5);
    c1.clientPolling = false;  // the client goes silent: it acknowledges nothing
    // ENet's clock was set to 0 a moment ago, and a command sent at time 0
    // never times out (0 means "no time" to ENet): step past it first.
    enet_time_set(enet_time_get() + 1000);
    srv.api.Vorlan_ServerSend(_VAR(1), _VAR(3), srv.S("are you there"));
    g.Run(2);                  // the reliable message leaves and stays unacknowledged
    enet_time_set(enet_time_get() + 60000);
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 200));
    EXPECT_EQ(srv.EventsOf(5)[0].text, "");      // a DISEVENT function gets sData unchanged
    EXPECT_EQ(IntOf(srv.EventsOf(5)[0].c), 1);

    Game g2;
    Node &s2 = g2.AddServer();
    Node &d1 = g2.AddClient("d1");
    ASSERT_TRUE(g2.RunUntilConnected());
    s2.Listen(1);
    d1.clientPolling = false;
    enet_time_set(enet_time_get() + 1000);
    s2.api.Vorlan_ServerSend(_VAR(1), _VAR(3), s2.S("are you there"));
    g2.Run(2);
    enet_time_set(enet_time_get() + 60000);
    ASSERT_TRUE(g2.RunUntil([&] { return !s2.EventsOf(1).empty(); }, 200));
    EXPECT_EQ(s2.EventsOf(1)[0].a, _VAR(5));
    EXPECT_EQ(s2.EventsOf(1)[0].text, "0");
}

TEST(ServerHost, ClientIpAnswersZeroDuringConnectEventAndTheNameAfter) {
    Game g;
    Node &srv = g.AddServer();
    var during = -1;
    srv.Listen(4, [&](const EventCall &e) {
        during = srv.api.Vorlan_ClientIP(e.sender(), srv.S("", 64));
    });
    g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    EXPECT_EQ(during, 0);
    STRING *name = srv.S("", 64);
    var n = srv.api.Vorlan_ClientIP(_VAR(1), name);
    EXPECT_GT(_INT(n), 0);
    EXPECT_EQ(_INT(n), (int)TextOf(name).size());
    EXPECT_EQ(srv.api.Vorlan_ClientIP(_VAR(2), name), 0);
    EXPECT_EQ(srv.api.Vorlan_ClientIP(_VAR(65), name), 0);
}

// ---------------------------------------------------------------- client host

TEST(ClientHost, SecondInitDuringPendingAttemptReplacesIt) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddNode("c1");
    ASSERT_NE(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(g.port)), 0);
    ASSERT_NE(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(g.port)), 0);
    c1.clientPolling = true;
    ASSERT_TRUE(g.RunUntilConnected());
    g.Run(30);
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 1);
    EXPECT_EQ(c1.ClientId(), 1);
    EXPECT_EQ(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(g.port)), 0);  // connected: refused
}

// A leave followed at once, before any poll, by a new attempt or by the
// shutdown still reaches the server as a leave with the client's id.
TEST(ClientHost, LeaveIsSentWhenTheHostIsReleasedBeforeTheNextPoll) {
    for (const char *next : {"ClientInit", "Exit"}) {
        SCOPED_TRACE(next);
        Game g;
        Node &srv = g.AddServer();
        Node &c1 = g.AddClient("c1");
        ASSERT_TRUE(g.RunUntilConnected());
        srv.Listen(1);
        c1.api.Vorlan_Disconnect(0);
        if (std::string(next) == "Exit") {
            c1.api.Vorlan_Exit();
            c1.clientPolling = false;
        } else {
            ASSERT_NE(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(g.port)), 0);
        }
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(1).empty(); }, 400));
        EXPECT_EQ(srv.EventsOf(1)[0].a, _VAR(5));
        EXPECT_EQ(srv.EventsOf(1)[0].text, "1");
        if (std::string(next) == "ClientInit") {
            ASSERT_TRUE(g.RunUntil([&] { return c1.ClientId() != 0; }, 400));
            EXPECT_EQ(c1.ClientId(), 1);  // the id was freed by the leave
        }
    }
}

TEST(ClientHost, ClientsConnectedAsksTheServerAndAnswersThePreviousCount) {
    Game g;
    g.AddServer();
    Node &c1 = g.AddClient("c1");
    g.AddClient("c2");
    g.AddClient("c3");
    ASSERT_TRUE(g.RunUntilConnected());
    EXPECT_EQ(c1.ClientsConnected(), 0);
    ASSERT_TRUE(g.RunUntil([&] { return _INT(c1.api.Vorlan_ClientsConnected()) == 3; }, 400));
}

TEST(ClientHost, StatsAndPingOutsideAConnection) {
    Node n("n");
    for (int which : {0, 6, -1, 100}) EXPECT_EQ(n.api.Vorlan_Stats(_VAR(which)), 0) << which;
    EXPECT_EQ(n.api.Vorlan_Ping(), 0);
    EXPECT_EQ(n.api.Vorlan_Disconnect(0), 0);
}

// The statistics window closes after more than a second of the monotonic
// clock; this test waits for the clock (not for the network) to pin the
// arithmetic: bytes per second of the closed window, whole KiB in the total.
TEST(ClientHost, StatisticsWindowArithmetic) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    auto frameAndWait = [&] {
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    // Wait until a window closes, so the next one starts empty of old bytes.
    var last = c1.api.Vorlan_Stats(_VAR(1));
    for (int i = 0; i < 1000; i++) {
        frameAndWait();
        var now = c1.api.Vorlan_Stats(_VAR(1));
        if (now < last) break;
        last = now;
    }
    // 3000 bytes of envelopes in this window.
    std::string overhead = harness::PackEnvelopeForTest(0, "USR", "");
    std::string text(1000 - overhead.size() - 2, 'x');  // "9:" + text
    ASSERT_EQ(harness::PackEnvelopeForTest(0, "USR", "9:" + text).size(), 1000u);
    var before = c1.api.Vorlan_Stats(_VAR(2));
    for (int i = 0; i < 3; i++) srv.api.Vorlan_ServerSend(_VAR(1), _VAR(9), srv.S(text));
    bool closed = false;
    for (int i = 0; i < 1000 && !closed; i++) {
        frameAndWait();
        closed = c1.api.Vorlan_Stats(_VAR(2)) != before;
    }
    ASSERT_TRUE(closed);
    double window = _FLOAT(c1.api.Vorlan_Stats(_VAR(1)));
    EXPECT_GE(window, 1.0);
    EXPECT_EQ(_INT(c1.api.Vorlan_Stats(_VAR(2)) - before), 2);  // 3000 / 1024, remainder dropped
    // Stats(1) is the window cut to 1/1024 s: the rate lies between the
    // rates of the two ends of that step.
    int rate = _INT(c1.api.Vorlan_Stats(_VAR(3)));
    EXPECT_GE(rate, (int)(3000.0 / (window + 1.0 / 1024)));
    EXPECT_LE(rate, (int)(3000.0 / window));
}

// ---------------------------------------------------------------- client-server

TEST(ClientServer, ConnectionThreeOwnBroadcastIgnoredAndDisconnectLeavesLocalClient) {
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    EXPECT_EQ(cs.Connection(), 3);
    EXPECT_NE(cs.ClientId(), 0);

    cs.Listen(12);
    c1.Listen(12);
    cs.api.Vorlan_ServerSend(0, _VAR(12), cs.S("to all"));
    ASSERT_TRUE(g.RunUntil([&] { return !c1.EventsOf(12).empty(); }, 400));
    g.Run(10);
    EXPECT_EQ(c1.EventsOf(12)[0].text, "to all");
    EXPECT_TRUE(cs.EventsOf(12).empty());  // came back to its own client host: ignored

    int remote = c1.ClientId();
    cs.api.Vorlan_Disconnect(0);
    EXPECT_EQ(cs.Connection(), 1);
    g.Run(30);
    EXPECT_EQ(c1.Connection(), 2);
    EXPECT_EQ(c1.ClientId(), remote);
    c1.api.Vorlan_ClientSend(0, _VAR(12), c1.S("still here"));
    ASSERT_TRUE(g.RunUntil([&] { return !cs.EventsOf(12).empty(); }, 400));
    EXPECT_EQ(cs.EventsOf(12)[0].text, "still here");
}

// ---------------------------------------------------------------- address rules

TEST(Dispatch, ClientKeepsOnlyMessagesForAllOrForItself) {
    Game g;
    harness::RawServer &rs = g.AddRawServer();
    Node &c = g.AddClient("c");
    c.Listen(12);
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
    rs.Send(rs.peers[0], 0, "SET", std::string("ID:5:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 5; }, 400));
    // Its announcement of the state forms it reads comes first.
    ASSERT_TRUE(g.RunUntil([&] { return !rs.received.empty(); }, 400));
    EXPECT_EQ(rs.received[0].type, "CAP");
    rs.received.clear();
    rs.Send(rs.peers[0], 7, "USR", "12:to seven");
    rs.Send(rs.peers[0], 0, "USR", "12:to all");
    rs.Send(rs.peers[0], 5, "USR", "12:to five");
    ASSERT_TRUE(g.RunUntil([&] { return c.EventsOf(12).size() >= 2; }, 400));
    g.Run(10);
    ASSERT_EQ(c.EventsOf(12).size(), 2u);
    EXPECT_EQ(c.EventsOf(12)[0].text, "to all");
    EXPECT_EQ(c.EventsOf(12)[1].text, "to five");

    // Its own messages carry its id in the word: 5 * 64 + receiver.
    c.api.Vorlan_ClientSend(0, _VAR(1), c.S("a"));
    c.api.Vorlan_ClientSend(_VAR(7), _VAR(1), c.S("b"));
    // No receiver beyond 63: it would spill into the sender id, or, cut to
    // six bits, reach another client.  Refused with a diagnostic.
    c.api.Vorlan_Debug(_VAR(1));
    c.api.Vorlan_ClientSend(_VAR(64), _VAR(1), c.S("c"));
    c.api.Vorlan_ClientSend(_VAR(70), _VAR(1), c.S("d"));
    c.api.Vorlan_ClientSend(_VAR(-1), _VAR(1), c.S("e"));
    ASSERT_TRUE(g.RunUntil([&] { return rs.received.size() >= 2; }, 400));
    g.Run(10);
    EXPECT_EQ(rs.received.size(), 2u);
    EXPECT_TRUE(c.eng.LogContains("receiver 70 is outside 0..63"));
    EXPECT_EQ(rs.received[0].sender * 64 + rs.received[0].receiver, 320);
    EXPECT_EQ(rs.received[1].sender * 64 + rs.received[1].receiver, 327);
    EXPECT_EQ(rs.received[1].sender, 5);
    EXPECT_EQ(rs.received[1].receiver, 7);
    EXPECT_EQ(rs.received[0].data, "1:a");  // text messages carry no NUL
}

TEST(Dispatch, ServerKeepsEveryReceiverButDropsForgedSenders) {
    Game g;
    Node &srv = g.AddServer();
    for (int i = 0; i < 3; i++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] {
        for (auto &r : g.raws) if (r->received.empty()) return false;
        return true;
    }, 400));
    RawPeer *three = nullptr;
    for (auto &r : g.raws) if (r->received[0].data.rfind("ID:3:", 0) == 0) three = r.get();
    ASSERT_NE(three, nullptr);
    srv.Listen(12);
    three->received.clear();
    three->Send(4 * 64 + 0, "USR", "12:forged");
    three->Send(4 * 64 + 0, "GET", "CLIENTSCONNECTED");  // forged: no answer
    three->Send(-64, "USR", "12:negative");
    three->Send(-5, "GET", "CLIENTSCONNECTED");  // sender 0 but receiver -5: no word a node builds
    three->Send(3 * 64 + 7, "USR", "12:own");
    // Sender 0 is an unidentified client: accepted (a server's USR handler
    // ignores sender 0 as its own message, so ask for the count instead).
    three->Send(0 * 64 + 0, "GET", "CLIENTSCONNECTED");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty() && !three->received.empty(); }, 400));
    g.Run(10);
    ASSERT_EQ(srv.EventsOf(12).size(), 1u);
    EXPECT_EQ(srv.EventsOf(12)[0].text, "own");
    EXPECT_EQ(IntOf(srv.EventsOf(12)[0].c), 3);
    EXPECT_EQ(IntOf(srv.EventsOf(12)[0].d), 7);
    ASSERT_EQ(three->received.size(), 1u);
    EXPECT_EQ(three->received[0].data, "CLIENTSCONNECTED:3");
    EXPECT_EQ(three->received[0].receiver, 0);
}

// ---------------------------------------------------------------- user messages

TEST(UserMessages, ClientSendReachesTheFunctionUnderItsTypeAndEmptiesData) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    STRING *seen = nullptr;
    srv.Listen(12, [&](const EventCall &e) { seen = (STRING *)e.b; });
    c1.api.Vorlan_ClientSend(0, _VAR(12), c1.S("hello"));
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 400));
    const EventCall e = srv.EventsOf(12)[0];
    EXPECT_EQ(e.a, _VAR(12));
    EXPECT_EQ(e.text, "hello");
    EXPECT_EQ(IntOf(e.c), 1);
    EXPECT_EQ(e.d, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(TextOf(seen), "");  // sData is emptied after the call
}

TEST(UserMessages, DataIsSplitAtTheFirstColon) {
    struct Row { std::string data; int type; std::string text; };
    const std::vector<Row> rows = {
        {"7:a:b", 7, "a:b"},
        {"7:", 7, ""},
        {"x", 0, ""},
        {"12:ab\0cd", 12, "ab"},   // a NUL inside the blob ends the text
        {"103:last", 103, "last"},
    };
    Game g;
    Node &srv = g.AddServer();
    RawPeer &r = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 1; }, 400));
    for (int k : {0, 7, 12, 103}) srv.Listen(k);
    for (const Row &row : rows) {
        srv.ClearEvents();
        r.Send(64, "USR", row.data);
        ASSERT_TRUE(g.RunUntil([&] { return !srv.events.empty(); }, 400)) << row.data;
        EXPECT_EQ(srv.events[0].event, row.type) << row.data;
        EXPECT_EQ(srv.events[0].text, row.text) << row.data;
    }
    // Without a function the text stays in sData until the next poll empties it.
    std::string longText(3000, 'y');
    r.Send(64, "USR", "50:" + longText);  // longer than a scratch text: cut, no overrun
    r.Send(64, "USR", "12:" + longText);
    srv.ClearEvents();
    ASSERT_TRUE(g.RunUntil([&] { return !srv.events.empty(); }, 400));
    EXPECT_EQ(srv.events[0].text, std::string(1023, 'y'));
    // At the script's limit the text comes whole; one more is cut.
    for (size_t n : {1022, 1023, 1024}) {
        srv.ClearEvents();
        r.Send(64, "USR", "12:" + std::string(n, 'z'));
        ASSERT_TRUE(g.RunUntil([&] { return !srv.events.empty(); }, 400)) << n;
        EXPECT_EQ(srv.events[0].text, std::string(n < 1023 ? n : 1023, 'z')) << n;
    }
}

TEST(UserMessages, ClientSendCutsItsMessageToTheTextLimit) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    RawPeer &r = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 2; }, 400));
    srv.Listen(103);
    srv.Listen(0);
    // "%u:%s" in 1024 characters with its NUL: 1023 characters on the wire.
    const struct { int type; size_t length; std::string data; } rows[] = {
        {103, 1019, "103:" + std::string(1019, 'q')},
        {103, 1020, "103:" + std::string(1019, 'q')},
        {0, 5000, "0:" + std::string(1021, 'q')},
    };
    for (const auto &row : rows) {
        srv.ClearEvents();
        c1.api.Vorlan_ClientSend(0, _VAR(row.type), c1.S(std::string(row.length, 'q')));
        ASSERT_TRUE(g.RunUntil([&] { return !srv.events.empty(); }, 400)) << row.length;
        EXPECT_EQ(srv.events[0].event, row.type);
        EXPECT_EQ(srv.events[0].text, row.data.substr(row.data.find(':') + 1)) << row.length;
        // The server passes it on: its bytes are those the client wrote.
        r.received.clear();
        srv.api.Vorlan_ServerSend(0, _VAR(row.type), srv.S(srv.events[0].text));
        auto usr = [&]() -> const RawMessage * {
            for (const RawMessage &m : r.received)
                if (m.type == "USR") return &m;
            return nullptr;
        };
        ASSERT_TRUE(g.RunUntil([&] { return usr() != nullptr; }, 400)) << row.length;
        EXPECT_EQ(usr()->data, row.data) << row.length;
    }
}

TEST(UserMessages, ServerSendToOneClientOrToAll) {
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    c1.Listen(3);
    c2.Listen(3);
    srv.api.Vorlan_ServerSend(_VAR(c2.ClientId()), _VAR(3), srv.S("just you"));
    srv.api.Vorlan_ServerSend(0, _VAR(3), srv.S("everyone"));
    ASSERT_TRUE(g.RunUntil([&] { return c2.EventsOf(3).size() == 2 && !c1.EventsOf(3).empty(); }, 400));
    g.Run(5);
    ASSERT_EQ(c1.EventsOf(3).size(), 1u);
    EXPECT_EQ(c1.EventsOf(3)[0].text, "everyone");
    EXPECT_EQ(c1.EventsOf(3)[0].c, 0);
    EXPECT_EQ(c2.EventsOf(3)[0].text, "just you");
    // A node that is not a server sends nothing with ServerSend.
    c1.api.Vorlan_ServerSend(0, _VAR(3), c1.S("not a server"));
    g.Run(10);
    EXPECT_EQ(c2.EventsOf(3).size(), 2u);
}

// ---------------------------------------------------------------- control messages

TEST(ControlMessages, GetIdAndClientsConnectedAnswerTheRequester) {
    Game g;
    Node &srv = g.AddServer();
    for (int i = 0; i < 12; i++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] {
        for (auto &r : g.raws) if (r->received.empty()) return false;
        return true;
    }, 1000));
    RawPeer *twelve = nullptr;
    for (auto &r : g.raws) if (r->received[0].data.rfind("ID:12:", 0) == 0) twelve = r.get();
    ASSERT_NE(twelve, nullptr);
    twelve->received.clear();
    twelve->Send(12 * 64, "GET", "CLIENTSCONNECTED");
    twelve->Send(12 * 64, "GET", "ID");
    ASSERT_TRUE(g.RunUntil([&] { return twelve->received.size() >= 2; }, 400));
    EXPECT_EQ(twelve->received[0].type, "SET");
    EXPECT_EQ(twelve->received[0].data, "CLIENTSCONNECTED:12");
    EXPECT_EQ(twelve->received[0].sender * 64 + twelve->received[0].receiver, 12);
    EXPECT_EQ(twelve->received[1].data, "ID:12:");  // no key in the answer

    // SET messages that a client sends to the server change nothing there.
    twelve->Send(12 * 64, "SET", "CLIENTSCONNECTED:99");
    twelve->Send(12 * 64, "SET", "ID:40:");
    g.Run(20);
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 12);
    EXPECT_EQ(srv.ClientId(), 0);
}

TEST(ControlMessages, SetIdWithoutANumberLeavesTheClientUnidentified) {
    Game g;
    harness::RawServer &rs = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
    for (const char *bad : {"ID", "ID:", "ID:x:", "IDENT"}) rs.Send(rs.peers[0], 0, "SET", bad);
    rs.Send(rs.peers[0], 0, "SET", "CLIENTSCONNECTED:7");
    ASSERT_TRUE(g.RunUntil([&] { return _INT(c.api.Vorlan_ClientsConnected()) == 7; }, 400));
    EXPECT_EQ(c.ClientId(), 0);
    rs.Send(rs.peers[0], 0, "SET", "ID:6:");
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 6; }, 400));
}

TEST(ControlMessages, DisKeepsTheConnectionWhenADisEventFunctionExists) {
    Game g;
    Node &srv = g.AddServer();
    RawPeer &r = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 1; }, 400));
    srv.Listen(5);
    srv.Listen(12);
    r.Send(64, "DIS", "bye");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 400));
    EXPECT_EQ(srv.EventsOf(5)[0].a, _VAR(5));
    EXPECT_EQ(srv.EventsOf(5)[0].text, "bye");
    EXPECT_EQ(IntOf(srv.EventsOf(5)[0].c), 1);
    r.Send(64, "USR", "12:still connected");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 400));
}

TEST(ControlMessages, DisWithoutDisEventResetsTheSender) {
    Game g;
    Node &srv = g.AddServer();
    RawPeer &r = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 1; }, 400));
    srv.Listen(1);
    srv.Listen(12);
    r.Send(64, "DIS", "bye");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(1).empty(); }, 400));
    EXPECT_EQ(srv.EventsOf(1)[0].a, _VAR(5));
    EXPECT_EQ(srv.EventsOf(1)[0].text, "bye");
    r.Send(64, "USR", "12:after reset");
    g.Run(50);
    EXPECT_TRUE(srv.EventsOf(12).empty());
    EXPECT_EQ(_INT(srv.api.Vorlan_ClientsConnected()), 0);  // cut off: its record and id are free
}

// ---------------------------------------------------------------- send modes

TEST(SendModes, ReliabilityAndChannels) {
    Game g;
    harness::RawServer &rs = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
    EXPECT_EQ(c.api.Vorlan_SetSendMode(0), _VAR(1));
    EXPECT_EQ(c.api.Vorlan_SetSendMode(0), 0);
    EXPECT_EQ(c.api.Vorlan_GetSendMode(), 0);
    c.api.Vorlan_ClientSend(0, _VAR(1), c.S("mode0"));
    ASSERT_TRUE(g.RunUntil([&] { return rs.received.size() == 1; }, 400));
    EXPECT_EQ(rs.received[0].channel, 0);
    EXPECT_FALSE(rs.received[0].reliable);

    c.api.Vorlan_SetSendMode(_VAR(2));  // no channel 2: ENet refuses, nothing arrives
    c.api.Vorlan_ClientSend(0, _VAR(1), c.S("mode2"));
    c.api.Vorlan_SetSendMode(_VAR(1));
    c.api.Vorlan_ClientSend(0, _VAR(1), c.S("mode1"));
    ASSERT_TRUE(g.RunUntil([&] { return rs.received.size() == 2; }, 400));
    g.Run(10);
    ASSERT_EQ(rs.received.size(), 2u);
    EXPECT_EQ(rs.received[1].data, "1:mode1");
    EXPECT_EQ(rs.received[1].channel, 1);
    EXPECT_TRUE(rs.received[1].reliable);

    // The server's paths always use channel 1; mode 0 makes them unreliable.
    Game g2;
    Node &srv = g2.AddServer();
    RawPeer &r = g2.AddRawPeer();
    ASSERT_TRUE(g2.RunUntil([&] { return !r.received.empty(); }, 400));  // SET ID
    r.received.clear();
    srv.api.Vorlan_SetSendMode(_VAR(2));
    srv.api.Vorlan_ServerSend(0, _VAR(1), srv.S("server mode 2"));
    srv.api.Vorlan_SetSendMode(0);
    srv.api.Vorlan_ServerSend(_VAR(1), _VAR(1), srv.S("server mode 0"));
    ASSERT_TRUE(g2.RunUntil([&] { return r.received.size() == 2; }, 400));
    EXPECT_EQ(r.received[0].channel, 1);
    EXPECT_EQ(r.received[1].channel, 1);
    EXPECT_EQ(r.received[0].data, "1:server mode 2");
    EXPECT_TRUE(r.received[0].reliable);
    EXPECT_FALSE(r.received[1].reliable);
}

// One user message's reliability, chosen per call: ENet's flag and the
// channel as the receiver sees them, and the global send mode untouched.
TEST(SendModes, PerCallReliabilityLeavesTheSendModeAlone) {
    Game g;
    harness::RawServer &rs = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
    struct Row {
        int globalMode, callMode;
        const char *text;
        int channel;
        bool reliable;
    } rows[] = {
        {1, 0, "unreliable in mode 1", 0, false},
        {1, 1, "reliable in mode 1", 1, true},
        {0, 1, "reliable in mode 0", 1, true},
        {0, 0, "unreliable in mode 0", 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        rs.received.clear();
        c.api.Vorlan_SetSendMode(_VAR(row.globalMode));
        EXPECT_EQ(c.api.Vorlan_ClientSendMode(0, _VAR(9), c.S(row.text), _VAR(row.callMode)), _VAR(1));
        ASSERT_TRUE(g.RunUntil([&] { return rs.received.size() == 1; }, 400));
        EXPECT_EQ(rs.received[0].type, "USR");
        EXPECT_EQ(rs.received[0].data, std::string("9:") + row.text) << "the bytes of a plain USR";
        EXPECT_EQ(rs.received[0].channel, row.channel);
        EXPECT_EQ(rs.received[0].reliable, row.reliable);
        EXPECT_EQ(_INT(c.api.Vorlan_GetSendMode()), row.globalMode);
    }
    rs.received.clear();
    EXPECT_EQ(c.api.Vorlan_ClientSendMode(0, _VAR(9), c.S("mode 2"), _VAR(2)), 0);
    EXPECT_TRUE(c.eng.LogContains("Vorlan_ClientSendMode: send mode 2 is neither 0 (unreliable) nor 1 (reliable)"));
    EXPECT_EQ(c.api.Vorlan_ServerSendMode(0, _VAR(9), c.S("not a server"), _VAR(1)), 0);
    g.Run(20);
    EXPECT_TRUE(rs.received.empty());

    // The server: to one client and to all, unreliable on channel 0, which
    // carries nothing reliable from it.
    Game g2;
    Node &srv = g2.AddServer();
    RawPeer &r = g2.AddRawPeer();
    ASSERT_TRUE(g2.RunUntil([&] { return r.Id() != 0; }, 400));
    r.received.clear();
    EXPECT_EQ(srv.api.Vorlan_ServerSendMode(_VAR(r.Id()), _VAR(4), srv.S("one unreliable"), 0), _VAR(1));
    EXPECT_EQ(srv.api.Vorlan_ServerSendMode(0, _VAR(4), srv.S("all unreliable"), 0), _VAR(1));
    srv.api.Vorlan_SetSendMode(0);
    EXPECT_EQ(srv.api.Vorlan_ServerSendMode(0, _VAR(4), srv.S("all reliable"), _VAR(1)), _VAR(1));
    EXPECT_EQ(srv.api.Vorlan_ServerSendMode(_VAR(7), _VAR(4), srv.S("nobody"), _VAR(1)), 0);
    ASSERT_TRUE(g2.RunUntil([&] { return r.received.size() == 3; }, 400));
    std::sort(r.received.begin(), r.received.end(),
              [](const RawMessage &a, const RawMessage &b) { return a.data < b.data; });
    EXPECT_EQ(r.received[0].data, "4:all reliable");
    EXPECT_TRUE(r.received[0].reliable);
    EXPECT_EQ(r.received[0].channel, 1);
    EXPECT_EQ(r.received[1].data, "4:all unreliable");
    EXPECT_FALSE(r.received[1].reliable);
    EXPECT_EQ(r.received[1].channel, 0);
    EXPECT_EQ(r.received[2].data, "4:one unreliable");
    EXPECT_FALSE(r.received[2].reliable);
    EXPECT_EQ(r.received[2].channel, 0);
    EXPECT_EQ(r.received[0].sender, 0);
    EXPECT_EQ(_INT(srv.api.Vorlan_GetSendMode()), 0);
}

// ---------------------------------------------------------------- hostile input

TEST(HostileInput, BrokenEnvelopesAreDroppedAndTheServerGoesOn) {
    Game g;
    Node &srv = g.AddServer();
    RawPeer &r = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 1; }, 400));
    srv.Listen(12);
    std::string good = harness::PackEnvelopeForTest(64, "USR", "12:ok");
    std::vector<std::string> bad = {
        std::string(),                                       // nothing
        "x",
        good.substr(0, good.size() / 2),                     // truncated
        good.substr(0, 12),
        good + "trailing",                                   // more bytes than the image
        harness::PackEnvelopeForTest(64, "USR", "12:ok").replace(8, 3, "iss"),  // other format
        std::string(64, '\xff'),
    };
    std::string huge = good;
    huge[huge.size() - 9] = '\x7f';  // inflate a length field inside the image
    bad.push_back(huge);
    for (const std::string &b : bad) r.SendBytes(b.data(), b.size());
    r.SendBytes(good.data(), good.size());
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 400));
    g.Run(10);
    EXPECT_EQ(srv.EventsOf(12).size(), 1u);
    EXPECT_EQ(srv.EventsOf(12)[0].text, "ok");

    // Unknown tags are ignored, SYNCX is not SYNC.
    r.Send(64, "SYNCX", "1:2");
    r.Send(64, "USRX", "12:nope");
    r.Send(64, "", "12:nope");
    g.Run(20);
    EXPECT_EQ(srv.EventsOf(12).size(), 1u);
}
