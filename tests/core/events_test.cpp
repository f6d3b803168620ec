// The event table and the call-back rule, driven by user messages and
// connections from a raw ENet peer (which becomes client 1).
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

using harness::EventCall;
using harness::Node;

namespace {

struct EventsGame : ::testing::Test {
    harness::Game g;
    Node *srv = nullptr;
    harness::RawPeer *raw = nullptr;

    // The server runs; the raw peer joins once Join() is called.
    void SetUp() override { srv = &g.AddServer(); }

    void Join()
    {
        raw = &g.AddRawPeer();
        ASSERT_TRUE(g.RunUntil([&] { return !raw->received.empty(); }, 500)) << "no SET ID";
    }

    // A user message of type k from client 1 to everybody.
    void Usr(int k, const std::string &text) { raw->Send(1 * 64 + 0, "USR", std::to_string(k) + ":" + text); }

    // Sends a marker message the server listens to under 99 and runs until it arrived,
    // so every message sent before it has been handled.
    void Drain()
    {
        size_t before = srv->EventsOf(99).size();
        Usr(99, "marker");
        ASSERT_TRUE(g.RunUntil([&] { return srv->EventsOf(99).size() > before; }, 500));
    }
};

}  // namespace

TEST_F(EventsGame, EveryNumberFrom0To103TakesAFunction)
{
    srv->Listen(99);
    Join();
    for (int k : {0, 5, 12, 98, 103}) {
        srv->Listen(k);
        Usr(k, "hello " + std::to_string(k));
    }
    Drain();
    for (int k : {0, 5, 12, 98, 103}) {
        auto calls = srv->EventsOf(k);
        ASSERT_EQ(calls.size(), 1u) << k;
        EXPECT_EQ(calls[0].type(), _VAR(k)) << k;
        EXPECT_EQ(calls[0].text, "hello " + std::to_string(k)) << k;
        EXPECT_EQ(calls[0].sender(), _VAR(1)) << k;
        EXPECT_EQ(calls[0].receiver(), 0) << k;
    }
}

TEST_F(EventsGame, NumbersOutsideTheTableAreRefused)
{
    srv->Listen(99);
    srv->eng.DefineFunction("bad", nullptr);
    for (double k : {104.0, -1.0, 1000.0, -104.0, 103.99 + 1})
        EXPECT_EQ(srv->api.Vorlan_Events(_VAR(k), srv->S("bad")), 0) << k;
    Join();
    for (int k : {0, 103, 104, -1, 1000}) Usr(k, "x");
    Drain();
    EXPECT_EQ(srv->eng.CallCount("bad"), 0);
}

TEST_F(EventsGame, RegisteringAnUnknownNameEmptiesTheSlot)
{
    srv->Listen(99);
    srv->Listen(12);
    Join();
    Usr(12, "first");
    Drain();
    ASSERT_EQ(srv->EventsOf(12).size(), 1u);

    srv->api.Vorlan_Events(_VAR(12), srv->S("no_such_function"));
    Usr(12, "second");
    Drain();
    EXPECT_EQ(srv->EventsOf(12).size(), 1u);
    EXPECT_EQ(srv->eng.CallCount("ev12"), 1);
}

TEST(CallBackModes, DirectCallsTheHandleCompatibilityGoesThroughTheEngine)
{
    // mode, first argument of the connect event, calls through engine_callscript
    struct { double mode; var connectType; int viaEngine; } rows[] = {
        {0, _VAR(4), 0},
        {1, 0, 2},
        {2, 0, 2},     // any mode but 0 is compatibility
    };
    for (auto &r : rows) {
        harness::Game g;
        Node &srv = g.AddServer();
        srv.api.Vorlan_Compatibility(_VAR(r.mode));
        srv.Listen(4);
        srv.Listen(12);
        harness::RawPeer &raw = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(4).empty() && !raw.received.empty(); }, 500));
        raw.Send(1 * 64 + 0, "USR", "12:ping");
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500));

        const EventCall connect = srv.EventsOf(4)[0];
        EXPECT_EQ(connect.type(), r.connectType) << r.mode;
        EXPECT_EQ(connect.sender(), _VAR(1)) << r.mode;
        EXPECT_EQ(connect.receiver(), 0) << r.mode;
        const EventCall usr = srv.EventsOf(12)[0];
        EXPECT_EQ(usr.type(), _VAR(12)) << r.mode;   // user messages keep their type in both modes
        EXPECT_EQ(usr.text, "ping") << r.mode;
        EXPECT_EQ(srv.eng.CallCount("ev4"), 1) << r.mode;
        EXPECT_EQ(srv.eng.CallCount("ev12"), 1) << r.mode;
        EXPECT_EQ(srv.eng.CallScriptCount(), r.viaEngine) << r.mode;
    }
}

// The text a user message's event gets is the poll's data text; once the
// event returns it reads "" to anything that looks: another script in the
// same poll, the script after the poll.
TEST(DataText, EmptyAfterTheUserEventForEveryReader)
{
    harness::Game g;
    Node &srv = g.AddServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntilConnected());
    for (Node *n : {&srv, &c}) n->eng.DefineVar("speed", 0);
    STRING *kept = nullptr;
    std::string inVariableEvent = "not run";
    c.Listen(20, [&](const EventCall &e) { kept = reinterpret_cast<STRING *>(e.b); });
    c.Listen(8, [&](const EventCall &) { if (kept) inVariableEvent = kept->chars ? kept->chars : ""; });

    // Sent in one frame: they arrive together, the variable right after the text.
    srv.api.Vorlan_ServerSend(0, _VAR(20), srv.S("hello"));
    *srv.eng.Var("speed") = _VAR(5);
    srv.api.Vorlan_SendVar(0, srv.S("speed"));
    ASSERT_TRUE(g.RunUntil([&] { return *c.eng.Var("speed") == _VAR(5) && c.EventsOf(20).size() == 1; }, 300));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(c.EventsOf(20)[0].text, "hello");
    EXPECT_EQ(inVariableEvent, "");
    EXPECT_STREQ(kept->chars, "") << "after the poll";
}
