// Shared variables and strings between real nodes over loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawPeer;

namespace {

// The peer's log is not cleared in these tests, so the count covers every message since the peer
// joined. An expected 1 therefore means "once so far", not "once since the last check".
int CountOf(const RawPeer &r, const std::string &type, const std::string &data)
{
    int n = 0;
    for (const auto &m : r.received)
        if (m.type == type && m.data == data) n++;
    return n;
}

// Ignores the text, so a result of 0 shows that no message of this type came at all, even one with
// an unexpected value. Each comparison adds 0 or 1.
int CountType(const RawPeer &r, const std::string &type)
{
    int n = 0;
    for (const auto &m : r.received) n += m.type == type;
    return n;
}

}  // namespace

// The client shows that a value arrives, but only the raw peer can show how often it was sent,
// because a repeated VAR would leave the client's variable unchanged.
TEST(SharedVars, TrackedVarIsSentOnlyWhenItChanges)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    // Has to hold before any counting: while the server does not know the raw peer, a count of
    // zero would prove nothing.
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200)) << "the server knows the raw peer";
    srv.eng.DefineVar("hp", 0);
    c1.eng.DefineVar("hp", 0);
    ASSERT_EQ(srv.api.Vorlan_TrackVar(srv.S("hp")), _VAR(1));

    g.Run(20);
    EXPECT_EQ(CountType(raw, "VAR"), 0) << "a var tracked at 0 is not sent before it changes";

    *srv.eng.Var("hp") = _VAR(5);
    ASSERT_TRUE(g.RunUntil([&] { return *c1.eng.Var("hp") == _VAR(5); }, 200));
    // A needless repeat would turn up during these extra rounds, so the exact count is taken after
    // them and not as soon as the client has the value.
    g.Run(20);
    EXPECT_EQ(CountOf(raw, "VAR", "hp:5.000"), 1);

    *srv.eng.Var("hp") = 0;
    // Going back to 0 is a change like any other. The silence at the start came from the value
    // being unchanged, not from its being zero.
    ASSERT_TRUE(g.RunUntil([&] { return *c1.eng.Var("hp") == 0; }, 200));
    g.Run(20);
    EXPECT_EQ(CountOf(raw, "VAR", "hp:0.000"), 1);
    EXPECT_EQ(CountType(raw, "VAR"), 2);
}

// A var counts 1024 units to the whole, while the message holds decimal text, so a value can lose
// one unit on the way. Sender and receiver may therefore differ by 1/1024 after a send.
TEST(SharedVars, ValuesTravelAsThreeDecimalsAndTruncateOnReceipt)
{
    struct Row { var sent; const char *text; var received; };
    // Sent and received are raw units. For the smallest one, 1 / 1024 = 0.00098 is printed as
    // 0.001, and 0.001 * 1024 = 1.024 is cut back to 1, so it survives.
    const Row rows[] = {
        {1023, "0.999", 1022},        // 0.999 * 1024 = 1022.97 -> 1022
        {-1536, "-1.500", -1536},     // whole eighths arrive exactly
        {1536, "1.500", 1536},
        {-1023, "-0.999", -1022},     // truncation goes toward zero
        {1, "0.001", 1},
        {_VAR(100000), "100000.000", _VAR(100000)},
    };
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200)) << "the server knows the raw peer";
    srv.eng.DefineVar("v", 0);
    // 77 marks "nothing arrived yet". No row may have 77 as its received value, or the wait below
    // would run out. It is put back before each send, so a value left by the previous row cannot
    // pass for a new one.
    var *got = c1.eng.DefineVar("v", 77);
    for (const Row &row : rows) {
        *srv.eng.Var("v") = row.sent;
        *got = 77;
        // The variable is not tracked here, so this call is what sends it. It returns 0 on
        // success, the reverse of the tracking calls, which return _VAR(1).
        EXPECT_EQ(srv.api.Vorlan_SendVar(_VAR(0), srv.S("v")), 0);
        ASSERT_TRUE(g.RunUntil([&] { return *got != 77; }, 200)) << row.text;
        EXPECT_EQ(*got, row.received) << row.text;
        EXPECT_EQ(CountOf(raw, "VAR", std::string("v:") + row.text), 1) << row.text;
    }
}

// In both call-back modes: direct, and through the engine's script caller.
class VariableEvent : public ::testing::TestWithParam<bool> {};

// The client sends to 0; the server writes its own copy and passes the value to both clients, the
// sender among them. That echo is what raises the sender's event.
TEST_P(VariableEvent, PureServerWritesAndForwardsToAllIncludingTheSender)
{
    const bool compatibility = GetParam();
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    for (Node *n : {&srv, &c1, &c2}) n->eng.DefineVar("speed", 0);
    // Listening starts before the send, so the event cannot slip by unrecorded.
    c1.Listen(8);
    c1.api.Vorlan_Compatibility(_VAR(compatibility ? 1 : 0));

    *c1.eng.Var("speed") = _VAR(7);
    // The value is read during the call: the variable is set to 3 right afterwards, yet 7 is what
    // the others receive.
    EXPECT_EQ(c1.api.Vorlan_SendVar(_VAR(0), c1.S("speed")), 0);
    *c1.eng.Var("speed") = _VAR(3);   // the forwarded copy writes 7 again
    ASSERT_TRUE(g.RunUntil([&] {
        return *c2.eng.Var("speed") == _VAR(7) && *c1.eng.Var("speed") == _VAR(7);
    }, 300));
    EXPECT_EQ(*srv.eng.Var("speed"), _VAR(7));

    auto calls = c1.EventsOf(8);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, (intptr_t)c1.eng.Var("speed")) << "the variable's address";
    EXPECT_EQ(calls[0].sender(), _VAR(0)) << "the forwarded copy comes from the server";
    EXPECT_EQ(calls[0].receiver(), _VAR(0));
    // The event is recorded in both modes, so this counter is what tells them apart: 1 when the
    // call went through the engine's script caller, 0 when it was direct.
    EXPECT_EQ(c1.eng.CallScriptCount(), compatibility ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(DirectAndCompatibility, VariableEvent, ::testing::Bool());

// A received value must also go into the tracker's record. Otherwise the tracker would take the 9
// from the client for a change of the server's own and send it to everyone.
TEST(SharedVars, ClientServerWritesButNeitherForwardsNorSendsBack)
{
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200)) << "the server knows the raw peer";
    for (Node *n : {&cs, &c1, &c2}) {
        n->eng.DefineVar("hp", 0);
        n->eng.DefineVar("hp2", 0);
    }
    // hp2 first: a received "hp" must update the record of hp, not of hp2.
    ASSERT_EQ(cs.api.Vorlan_TrackVar(cs.S("hp2")), _VAR(1));
    ASSERT_EQ(cs.api.Vorlan_TrackVar(cs.S("hp")), _VAR(1));

    *c1.eng.Var("hp") = _VAR(9);
    c1.api.Vorlan_SendVar(_VAR(0), c1.S("hp"));
    ASSERT_TRUE(g.RunUntil([&] { return *cs.eng.Var("hp") == _VAR(9); }, 300));
    // Nothing is expected to happen, so there is no condition to wait for. These rounds give a
    // forwarded or tracked copy time to show up before the checks for silence.
    g.Run(40);
    EXPECT_EQ(*c2.eng.Var("hp"), 0);
    EXPECT_EQ(CountType(raw, "VAR"), 0) << "nothing forwarded, nothing sent back by the tracker";

    *cs.eng.Var("hp") = _VAR(2);      // a change of the server's own is still tracked
    // Also shows that the silence above was not a tracker that had stopped working.
    ASSERT_TRUE(g.RunUntil([&] { return *c2.eng.Var("hp") == _VAR(2); }, 300));
    EXPECT_EQ(CountOf(raw, "VAR", "hp:2.000"), 1);
}

// Variables and strings have separate tables, since both reach 999 in the same loop. The names are
// never defined in the engine, so tracking accepts a name before its object exists.
TEST(SharedVars, TablesHold999NamesAndRefuseThe1000th)
{
    Game g;
    Node &n = g.AddNode("n");
    for (int i = 1; i <= 999; i++) {
        ASSERT_EQ(n.api.Vorlan_TrackVar(n.S("v" + std::to_string(i))), _VAR(1)) << i;
        ASSERT_EQ(n.api.Vorlan_TrackString(n.S("s" + std::to_string(i))), _VAR(1)) << i;
    }
    // Checked before the 1000th name is tried, so the errors found below can only come from the
    // refusals.
    EXPECT_FALSE(n.eng.ErrorContains("Too much"));
    EXPECT_EQ(n.api.Vorlan_TrackVar(n.S("v1000")), 0);
    EXPECT_TRUE(n.eng.ErrorContains("Vorlan: Too much global vars"));
    EXPECT_EQ(n.api.Vorlan_TrackString(n.S("s1000")), 0);
    EXPECT_TRUE(n.eng.ErrorContains("Vorlan: Too much global strings"));
}

// Mind the opposite results: a refused tracking call returns 0, while a refused send returns
// _VAR(1).
TEST(SharedVars, UnusableNamesAndUnknownVarsAreRefused)
{
    Game g;
    Node &n = g.AddNode("n");
    n.eng.DefineString("title", "x");
    EXPECT_EQ(n.api.Vorlan_TrackVar(n.S("")), 0);
    EXPECT_EQ(n.api.Vorlan_TrackVar(n.S("a:b")), 0) << "a colon would split the name at the receiver";
    EXPECT_EQ(n.api.Vorlan_TrackString(nullptr), 0);
    EXPECT_EQ(n.api.Vorlan_SendVar(_VAR(0), n.S("nosuch")), _VAR(1));
    EXPECT_TRUE(n.eng.ErrorContains("sendvar: unknown var"));
    // Without this the error from "nosuch" would still be in the log and satisfy the check for
    // "title".
    n.eng.ClearLog();
    EXPECT_EQ(n.api.Vorlan_SendVar(_VAR(0), n.S("title")), _VAR(1)) << "a string is no var";
    EXPECT_TRUE(n.eng.ErrorContains("sendvar: unknown var"));
}

// The receiver splits a message at its first colon only; later ones belong to the text. In
// "motd:host:port:1234" the name is motd and the rest is the value.
TEST(SharedStrings, TextsArriveWholeColonsIncludedAndCutAt1023)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200)) << "the server knows the raw peer";
    srv.eng.DefineString("motd", "");
    STRING *got = c1.eng.DefineString("motd", "old");
    ASSERT_EQ(srv.api.Vorlan_TrackString(srv.S("motd")), _VAR(1));

    g.Run(20);
    EXPECT_EQ(CountType(raw, "STR"), 0) << "an empty tracked string is not sent";

    srv.eng.StrCpy(srv.eng.String("motd"), "host:port:1234");
    ASSERT_TRUE(g.RunUntil([&] { return std::string(got->chars) == "host:port:1234"; }, 200));
    g.Run(20);
    EXPECT_EQ(CountOf(raw, "STR", "motd:host:port:1234"), 1);

    // Longer than a shared string: the first 1023 characters travel, once.
    const std::string longText(1500, 'x');
    srv.eng.StrCpy(srv.eng.String("motd"), longText.c_str());
    // Any length over 100 tells the new text from the 14 characters of the old one without
    // assuming where it is cut, so a wrong cut fails in the comparison below and not as a timeout.
    ASSERT_TRUE(g.RunUntil([&] { return std::string(got->chars).size() > 100; }, 200));
    g.Run(20);
    EXPECT_EQ(std::string(got->chars), longText.substr(0, 1023));
    // One message for each change. A tracker that compared all 1500 characters with the 1023 it
    // had sent would see a difference every time and keep sending.
    EXPECT_EQ(CountType(raw, "STR"), 2);
}

TEST(SharedStrings, PureServerForwardsOnlyToTheAddressedClientAndWhole)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    Node &c3 = g.AddClient("c3");
    ASSERT_TRUE(g.RunUntilConnected());
    for (Node *n : {&srv, &c1, &c2, &c3}) n->eng.DefineString("chat", "");

    // 2 + 1021 = 1023 characters. With "chat:" in front the message text has 1028, so a relay that
    // allowed room for the string alone would cut it. The colon inside must not be taken for the
    // name's end either.
    const std::string full = "n:" + std::string(1021, 'y');   // a whole 1023-character string
    c1.eng.StrCpy(c1.eng.String("chat"), full.c_str());
    c1.api.Vorlan_SendString(_VAR(c2.ClientId()), c1.S("chat"));
    ASSERT_TRUE(g.RunUntil([&] { return c2.eng.String("chat")->chars[0] != 0; }, 300));
    EXPECT_EQ(std::string(c2.eng.String("chat")->chars), full);
    EXPECT_EQ(std::string(srv.eng.String("chat")->chars), full) << "the server applies every STR";
    // Lets a stray copy reach c3 before its string is checked for being empty.
    g.Run(20);
    EXPECT_EQ(std::string(c3.eng.String("chat")->chars), "");
}

TEST(SharedVars, HostileVarAndStrMessagesWriteNothing)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200)) << "the server knows the raw peer";
    srv.api.Vorlan_Debug(_VAR(1));
    STRING *title = srv.eng.DefineString("title", "keep");
    var *hp = srv.eng.DefineVar("hp", _VAR(4));
    var *arr = srv.eng.DefineArray("arr", 3, _VAR(6));
    var *done = srv.eng.DefineVar("done", 0);

    const struct { const char *type, *data; } rows[] = {
        {"VAR", "title:5"},     // a string is no var
        {"VAR", "arr:5"},       // nor is an array
        {"VAR", "hp"},          // no colon
        {"VAR", "hp:"},         // no value
        {"VAR", ":5"},          // no name
        {"VAR", "nosuch:5"},
        {"STR", "hp:text"},     // a var is no string
        {"STR", "arr:text"},
        {"STR", "title"},
        {"VAR", ""},
    };
    // The sender's id stands above the low six bits, which stay zero here; an id of 3 would give
    // 192.
    const int word = raw.Id() * 64;
    for (const auto &row : rows) raw.Send(word, row.type, row.data);
    // Sent last as a marker: once done is 1, the server has handled all the rows before it, and
    // the unchanged values below mean something.
    raw.Send(word, "VAR", "done:1");
    ASSERT_TRUE(g.RunUntil([&] { return *done == _VAR(1); }, 300));
    EXPECT_EQ(std::string(title->chars), "keep");
    EXPECT_EQ(*hp, _VAR(4));
    EXPECT_EQ(arr[0], _VAR(6));
    EXPECT_TRUE(srv.eng.LogContains("refused"));
}

// The server's script need not be a copy of the clients': a relay touches no
// object at the server, so clients share what the server never declared.
TEST(SharedRelay, ServerWithoutTheObjectsStillPassesThemOn)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    // The server listens too, so that an empty event list later means nothing was raised, not that
    // nothing was recorded.
    srv.Listen(8);
    var *grid1 = c1.eng.DefineArray("grid", 3, 0);
    var *grid2 = c2.eng.DefineArray("grid", 3, 0);
    for (Node *n : {&c1, &c2}) {
        n->eng.DefineVar("speed", 0);
        n->eng.DefineString("chat", "");
    }
    c2.Listen(8);

    *c1.eng.Var("speed") = _VAR(7);
    c1.eng.StrCpy(c1.eng.String("chat"), "hello: all");
    grid1[0] = 11;
    grid1[1] = -22;
    grid1[2] = 33;
    EXPECT_EQ(c1.api.Vorlan_SendVar(_VAR(0), c1.S("speed")), 0);
    c1.api.Vorlan_SendString(_VAR(0), c1.S("chat"));
    // The range includes both ends, so 0 to 2 carries three elements. Elements arrive exactly: as
    // three decimals, -22 / 1024 would become -0.021 and come back as -21.
    c1.api.Vorlan_SendArray(_VAR(0), c1.S("grid"), _VAR(0), _VAR(2));

    ASSERT_TRUE(g.RunUntil([&] {
        return *c2.eng.Var("speed") == _VAR(7) && std::string(c2.eng.String("chat")->chars) == "hello: all" &&
               grid2[2] == 33;
    }, 300));
    EXPECT_EQ(std::vector<var>(grid2, grid2 + 3), (std::vector<var>{11, -22, 33}));
    EXPECT_EQ(c2.EventsOf(8).size(), 1u) << "the client with the variable gets its event";
    EXPECT_TRUE(srv.EventsOf(8).empty()) << "the server writes nothing and raises nothing";
    // Relaying must not create the variable at the server either.
    EXPECT_EQ(srv.eng.Var("speed"), nullptr);
}
