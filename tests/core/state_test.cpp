// The plug-in's process-wide state: diagnostics, time, the tracker
// interval, the connection state and the small exports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "harness.h"

using harness::Node;

namespace {

// A big text of the letters a..z repeated.
std::string Letters(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

}  // namespace

TEST(Diagnostics, LevelDecidesWhichLinesAreWritten)
{
    // One line of each level: ServerInit writes its port (0) and "server
    // initialized" (1); Vorlan_Events traces the registration (99).
    struct { const char *what; bool set; double level; bool news, init, trace; } rows[] = {
        {"default", false, 0, true, false, false},
        {"0", true, 0, true, false, false},
        {"1", true, 1, true, true, false},
        {"1.9 counts as 1", true, 1.9, true, true, false},
        {"99", true, 99, true, true, true},
        {"above 99", true, 1000, true, true, true},
        {"-1 silences all", true, -1, false, false, false},
    };
    for (auto &r : rows) {
        Node n("diag");
        if (r.set) {
            EXPECT_EQ(n.api.Vorlan_Debug(_VAR(r.level)), 0);
        }
        n.api.Vorlan_Events(_VAR(1), n.S("x"));
        ASSERT_TRUE(n.StartServer(harness::FreeUdpPort())) << r.what;
        EXPECT_EQ(n.eng.LogContains("ServerPort:"), r.news) << r.what;
        EXPECT_EQ(n.eng.LogContains("server initialized"), r.init) << r.what;
        EXPECT_EQ(n.eng.LogContains("event registered"), r.trace) << r.what;
    }
}

TEST(Diagnostics, LongTracesAreCutToTheirScratchText)
{
    harness::Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_Debug(_VAR(99));
    harness::RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !raw.received.empty(); }, 500));

    std::string text = Letters(3000);
    raw.Send(1 * 64, "USR", "12:" + text);
    srv.Listen(12);
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500));
    EXPECT_EQ(srv.EventsOf(12)[0].text.size(), 1023u);   // the user text's own limit
    srv.api.Vorlan_ServerSend(0, _VAR(12), srv.S(text));

    int receiveTraces = 0, sendTraces = 0;
    for (const std::string &line : srv.eng.Log()) {
        EXPECT_LE(line.size(), 255u) << line.substr(0, 40);
        if (line.rfind("\nSRV:INFO:L", 0) == 0) receiveTraces++;
        if (line.rfind("\nServersendAll:", 0) == 0) sendTraces++;
    }
    EXPECT_GE(receiveTraces, 1);
    EXPECT_EQ(sendTraces, 1);
}

TEST(Time, TimestampStartsNearZeroAndNeverGoesBack)
{
    Node n("time");
    var first = n.api.Vorlan_Timestamp();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, _VAR(60));   // counted from the library's load, a moment ago
    var last = first;
    for (int i = 0; i < 1000; i++) {
        var now = n.api.Vorlan_Timestamp();
        ASSERT_GE(now, last);
        last = now;
    }
}

// A node whose clock starts at start seconds instead of 0.
std::unique_ptr<Node> NodeWithClockAt(double start)
{
    setenv("VORLAN_TEST_CLOCK_START", std::to_string(start).c_str(), 1);
    auto n = std::make_unique<Node>("clock");
    unsetenv("VORLAN_TEST_CLOCK_START");
    return n;
}

// What a script's var subtraction gives: 32-bit, wrapping.
var VarMinus(var a, var b) { return (var)((uint32_t)a - (uint32_t)b); }

// The timestamp wraps past the var range every 2^22 s, so that the
// difference of two readings taken less than 2^21 s apart stays right.
TEST(Time, TimestampWrapsSoThatDifferencesStayRight)
{
    const double wrap = 2097152.0;   // 2^21 s: 2^31 in var
    const struct { double start; var expected; } rows[] = {
        {wrap + 1000, (var)INT32_MIN + _VAR(1000)},
        {2 * wrap + 5, _VAR(5)},
        {3 * wrap + 7, (var)INT32_MIN + _VAR(7)},
    };
    for (const auto &row : rows) {
        auto n = NodeWithClockAt(row.start);
        var now = n->api.Vorlan_Timestamp();
        EXPECT_GE(VarMinus(now, row.expected), 0) << row.start;
        EXPECT_LT(VarMinus(now, row.expected), _VAR(60)) << row.start;
    }

    // Across the wrap itself: a reading before it and one after differ by
    // the time between them.  Bounded by a wall-clock cap, never waited for.
    auto n = NodeWithClockAt(wrap - 0.2);
    var before = n->api.Vorlan_Timestamp();
    ASSERT_GT(before, 0) << "loading took longer than 0.2 s";
    auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    var after = before;
    const var quarter = _VAR(1) / 4;
    while (VarMinus(after, before) < quarter && std::chrono::steady_clock::now() < cap) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = n->api.Vorlan_Timestamp();
    }
    EXPECT_LT(after, 0) << "the reading wrapped";
    EXPECT_GE(VarMinus(after, before), quarter);
    EXPECT_LT(VarMinus(after, before), _VAR(2));
}

TEST(SmallExports, ResultsAndStoredSettings)
{
    Node n("exports");
    EXPECT_EQ(n.api.Vorlan_GetTrackIntervall(), 0);
    struct { double set; var expected; } intervals[] = {{2.5, 2560}, {-0.5, -512}, {0, 0}, {1.0 / 1024, 1}};
    for (auto &r : intervals) {
        EXPECT_EQ(n.api.Vorlan_SetTrackIntervall(_VAR(r.set)), 0);
        EXPECT_EQ(n.api.Vorlan_GetTrackIntervall(), r.expected) << r.set;
    }

    EXPECT_EQ(n.api.Vorlan_KeepAlive(_VAR(3.5)), 0);
    EXPECT_EQ(n.api.Vorlan_Compatibility(_VAR(1)), 0);

    STRING *small = n.S("", 1);   // too small: str_cpy must grow it
    EXPECT_EQ(n.api.Vorlan_Version(small), _VAR(5));
    EXPECT_STREQ(small->chars, "0.7.6");
    EXPECT_EQ(n.api.Vorlan_Version(nullptr), _VAR(5));
}

TEST(SmallExports, WDLBeepCallsBeeptwiceDirectly)
{
    Node n("beep");
    STRING *text = n.S("beep!");
    EXPECT_EQ(n.api.WDLBeep(text), 0);   // no such script function: nothing called

    intptr_t args[4] = {-1, -1, -1, -1};
    n.eng.DefineFunction("beeptwice", [&](intptr_t a, intptr_t b, intptr_t c, intptr_t d) -> intptr_t {
        args[0] = a; args[1] = b; args[2] = c; args[3] = d;
        return 77;
    });
    n.api.Vorlan_Compatibility(_VAR(1));   // WDLBeep calls directly whatever the mode
    EXPECT_EQ(n.api.WDLBeep(text), 77);
    EXPECT_EQ(args[0], 0);
    EXPECT_EQ(reinterpret_cast<const char *>(args[1]), text->chars);
    EXPECT_EQ(args[2], 0);
    EXPECT_EQ(args[3], _VAR(5));
    EXPECT_EQ(n.eng.CallCount("beeptwice"), 1);
    EXPECT_EQ(n.eng.CallScriptCount(), 0);
}

TEST(Connection, StateOfEveryRole)
{
    harness::Game g;
    Node &idle = g.AddNode("idle");
    EXPECT_EQ(idle.Connection(), 0);
    Node &srv = g.AddServer("server", /*clientToo=*/true);
    EXPECT_EQ(srv.Connection(), 1);   // its local client is not connected yet
    Node &c1 = g.AddClient("c1");
    EXPECT_EQ(c1.Connection(), 0);    // a client counts once connected
    ASSERT_TRUE(g.RunUntilConnected(500));
    EXPECT_EQ(srv.Connection(), 3);
    EXPECT_EQ(c1.Connection(), 2);
    EXPECT_EQ(idle.Connection(), 0);
}

TEST(Diagnostics, NoLineShowsTheVerificationKey)
{
    const std::string key = "k3y-5ecret";
    harness::Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_Debug(_VAR(99));
    srv.api.Vorlan_SetVerifyKey(srv.S(key));
    srv.Listen(1);   // only SERVEREVENT: it gets the SET ID text, key included
    harness::RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !raw.received.empty(); }, 500));
    ASSERT_NE(raw.received[0].data.find(key), std::string::npos) << "the key is not in the SET ID";
    Node &c1 = g.AddClient("c1");
    c1.api.Vorlan_Debug(_VAR(99));
    c1.api.Vorlan_SetVerifyKey(c1.S(key));
    ASSERT_TRUE(g.RunUntilConnected(500));
    g.Run(5);

    ASSERT_FALSE(srv.EventsOf(1).empty());
    EXPECT_NE(srv.EventsOf(1)[0].text.find(key), std::string::npos);   // the script may see it
    for (Node *n : {&srv, &c1})
        for (const std::string &line : n->eng.Log())
            EXPECT_EQ(line.find(key), std::string::npos) << n->Name() << ": " << line;
}

TEST(Diagnostics, DepartureInTheSamePollAsAConnectShowsNoKey)
{
    // A connect without a function under 4 leaves the SET ID text, key
    // included, in the server's data; a departure that a function under 5
    // takes in the same poll must not trace it.
    const std::string key = "k3y-5ecret";
    harness::Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetVerifyKey(srv.S(key));
    harness::RawPeer &leaver = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !leaver.received.empty(); }, 500));
    srv.api.Vorlan_Debug(_VAR(99));
    srv.Listen(5);
    srv.serverPolling = false;

    // The newcomer's handshake up to its last step, then the leave: one
    // server poll then sees the connect first and the departure after it.
    harness::RawPeer &joiner = g.AddRawPeer();
    joiner.Service();              // CONNECT out
    srv.api.Vorlan_ServerPoll();   // VERIFY_CONNECT back, no event yet
    joiner.Service();              // connected; its acknowledgement out
    ASSERT_TRUE(joiner.Connected());
    leaver.Disconnect();
    srv.api.Vorlan_ServerPoll();

    ASSERT_EQ(srv.EventsOf(5).size(), 1u);
    EXPECT_NE(srv.EventsOf(5)[0].text.find(key), std::string::npos);   // the script may see it
    ASSERT_TRUE(srv.eng.LogContains("Disconnect:5:"));
    for (const std::string &line : srv.eng.Log())
        EXPECT_EQ(line.find(key), std::string::npos) << line;
}
