// items_net_test.cpp -- globals, player values, login and the verification
// key between real nodes over ENet on loopback.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tpl.h>

#include "harness.h"

namespace {

using harness::Game;
using harness::Node;
using harness::RawServer;
using harness::RawMessage;
using harness::RawPeer;

using Pairs = std::vector<std::pair<std::string, std::string>>;
struct Element { int player; std::string name, value; };

std::string Text(STRING *s) { return s && s->chars ? s->chars : "<null>"; }

std::string Global(Node &n, const std::string &name) { return Text(n.api.Vorlan_GetGlobal(n.S(name))); }

std::string Value(Node &n, int player, const std::string &name)
{
    STRING *out = n.S("<none>", 200);
    n.api.Vorlan_GetPlayerValue(_VAR(player), n.S(name), out);
    return Text(out);
}

std::vector<const RawMessage *> OfType(const RawPeer &r, const std::string &type)
{
    std::vector<const RawMessage *> out;
    for (const RawMessage &m : r.received)
        if (m.type == type) out.push_back(&m);
    return out;
}

Pairs DecodeGLO(const std::string &image)
{
    Pairs out;
    char *n = nullptr, *v = nullptr;
    tpl_node *tn = tpl_map(const_cast<char *>("A(s)A(s)"), &n, &v);
    if (tpl_load(tn, TPL_MEM, const_cast<char *>(image.data()), image.size()) == 0)
        while (tpl_unpack(tn, 1) > 0 && tpl_unpack(tn, 2) > 0) {
            out.emplace_back(n ? n : "", v ? v : "");
            free(n);
            free(v);
        }
    tpl_free(tn);
    return out;
}

std::string Dump(tpl_node *tn)
{
    void *image = nullptr;
    size_t size = 0;
    tpl_dump(tn, TPL_MEM, &image, &size);
    std::string out(static_cast<char *>(image), size);
    free(image);
    tpl_free(tn);
    return out;
}

std::string PLVImage(const std::vector<Element> &elements)
{
    int p = 0;
    char *n = nullptr, *v = nullptr;
    tpl_node *tn = tpl_map(const_cast<char *>("A(i)A(s)A(s)"), &p, &n, &v);
    for (const Element &e : elements) {
        p = e.player;
        n = const_cast<char *>(e.name.c_str());
        v = const_cast<char *>(e.value.c_str());
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
        tpl_pack(tn, 3);
    }
    return Dump(tn);
}

bool AnyLogContains(Game &g, const std::string &text)
{
    for (auto &n : g.nodes)
        if (n->eng.LogContains(text)) return true;
    return false;
}

// ---------------------------------------------------------------- globals

TEST(GlobalsNet, ARequestIsAnsweredWithWhatTheServerHasToTheAskerOnly)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetGlobal(srv.S("Bee"), srv.S("2"));

    raw.Send(raw.Id() * 64 + raw.Id(), "GET", "GLV:a,,b");
    ASSERT_TRUE(g.RunUntil([&] { return !OfType(raw, "GLO").empty(); }, 200));
    // b is not Bee: nothing found still gets its (empty) answer
    EXPECT_EQ(Pairs{}, DecodeGLO(OfType(raw, "GLO")[0]->data));
    raw.Send(raw.Id() * 64 + raw.Id(), "GET", "GLV:a,bee");
    ASSERT_TRUE(g.RunUntil([&] { return OfType(raw, "GLO").size() == 2; }, 200));
    EXPECT_EQ((Pairs{{"bee", "2"}}), DecodeGLO(OfType(raw, "GLO")[1]->data));

    EXPECT_EQ(1, _INT(c1.api.Vorlan_SynchronizeGlobals(c1.S("a,Bee"))));
    ASSERT_TRUE(g.RunUntil([&] { return Global(c1, "bee") == "2"; }, 200));
    g.Run(10);
    EXPECT_EQ("", Global(c2, "bee"));
}

TEST(GlobalsNet, SendGlobalsReachesEveryClientOrOne)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetGlobal(srv.S("map"), srv.S("harbour"));
    srv.api.Vorlan_SetGlobal(srv.S("round"), srv.S("3"));
    EXPECT_EQ(0, _INT(srv.api.Vorlan_SendGlobals(0, srv.S("map"))));
    ASSERT_TRUE(g.RunUntil([&] { return Global(c1, "map") == "harbour" && Global(c2, "map") == "harbour"; }, 200));
    EXPECT_EQ(0, _INT(srv.api.Vorlan_SendGlobals(_VAR(c2.ClientId()), srv.S("round"))));
    ASSERT_TRUE(g.RunUntil([&] { return Global(c2, "round") == "3"; }, 200));
    g.Run(10);
    EXPECT_EQ("", Global(c1, "round"));
    // Only servers send globals; a client's GLO is not taken by the server.
    c1.api.Vorlan_SetGlobal(c1.S("map"), c1.S("forged"));
    EXPECT_EQ(1, _INT(c1.api.Vorlan_SendGlobals(0, c1.S("map"))));
    EXPECT_EQ(1, _INT(srv.api.Vorlan_SynchronizeGlobals(srv.S("map"))));
}

// ---------------------------------------------------------------- player values

TEST(PlayerValuesNet, AnAnswerNeverCarriesAPasswordAndGoesToTheAskerOnly)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetPlayerValue(_VAR(9), srv.S("VRNPlayername"), srv.S("Zed"));
    srv.api.Vorlan_SetPlayerValue(_VAR(9), srv.S("VRNPassword"), srv.S("Zed-Pw-771"));
    srv.api.Vorlan_Debug(_VAR(99));

    EXPECT_EQ(1, _INT(c1.api.Vorlan_SynchronizePlayerValues(_VAR(9), c1.S("VRNPlayername,vrnpassword"))));
    ASSERT_TRUE(g.RunUntil([&] { return Value(c1, 9, "VRNPlayername") == "Zed"; }, 200));
    g.Run(10);
    EXPECT_EQ("<none>", Value(c1, 9, "VRNPassword"));
    EXPECT_EQ("<none>", Value(c2, 9, "VRNPlayername"));
    EXPECT_FALSE(AnyLogContains(g, "Zed-Pw-771"));

    // Nor does a push of the server's that lists the password.
    EXPECT_EQ(0, _INT(srv.api.Vorlan_SendPlayerValues(_VAR(0), _VAR(9), srv.S("VRNPlayername,VRNPassword"))));
    ASSERT_TRUE(g.RunUntil([&] { return Value(c2, 9, "VRNPlayername") == "Zed"; }, 200));
    g.Run(10);
    EXPECT_EQ("<none>", Value(c1, 9, "VRNPassword"));
    EXPECT_EQ("<none>", Value(c2, 9, "VRNPassword"));
}

TEST(PlayerValuesNet, ClientsSendTheirOwnRowToTheServerOnly)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    int id1 = c1.ClientId(), id2 = c2.ClientId();
    c1.api.Vorlan_SetPlayerValue(_VAR(id1), c1.S("Gold"), c1.S("40"));
    c1.api.Vorlan_SetPlayerValue(_VAR(id2), c1.S("Gold"), c1.S("0"));
    EXPECT_EQ(1, _INT(c1.api.Vorlan_SendPlayerValues(0, _VAR(id2), c1.S("Gold"))));
    EXPECT_EQ(0, _INT(c1.api.Vorlan_SendPlayerValues(0, _VAR(id1), c1.S("Gold"))));
    ASSERT_TRUE(g.RunUntil([&] { return Value(srv, id1, "Gold") == "40"; }, 200));
    g.Run(10);
    EXPECT_EQ("<none>", Value(c2, id1, "Gold"));   // not passed on
    EXPECT_EQ("<none>", Value(srv, id2, "Gold"));

    srv.api.Vorlan_SetPlayerValue(_VAR(id1), srv.S("Rank"), srv.S("7"));
    EXPECT_EQ(0, _INT(srv.api.Vorlan_SendPlayerValues(0, _VAR(id1), srv.S("Rank"))));
    ASSERT_TRUE(g.RunUntil([&] { return Value(c1, id1, "Rank") == "7" && Value(c2, id1, "Rank") == "7"; }, 200));
}

TEST(PlayerValuesNet, TheServerTakesFromAClientOnlyItsOwnRowAndNeverItsVerdict)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    RawPeer &anon = g.AddRawPeer();   // speaks with sender 0, as a client without an id
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    int id = raw.Id();
    raw.Send(id * 64, "PLV", PLVImage({{id + 1, "Score", "1"},
                                       {id, "VRNVerified", "1"},
                                       {id, "vrnverified", "1"},
                                       {id, "Gold", "5"}}));
    anon.Send(0, "PLV", PLVImage({{0, "Gold", "9"}}));
    ASSERT_TRUE(g.RunUntil([&] { return Value(srv, id, "Gold") == "5"; }, 200));
    g.Run(10);
    EXPECT_EQ("<none>", Value(srv, id, "VRNVerified"));
    EXPECT_EQ("<none>", Value(srv, id + 1, "Score"));
    EXPECT_EQ("<none>", Value(srv, 0, "Gold"));
}

// Hostile images and requests: each fixture is one way a received image or
// request can lie about itself.
struct BadInput { const char *type; std::string data; };

std::vector<BadInput> BadImages(int player)
{
    uint32_t huge = 0x80000000u;   // a count tpl_load lets through
    char *n = nullptr, *v = nullptr;
    std::string hugeGLO = Dump(tpl_map(const_cast<char *>("A(s)A(s)"), &n, &v));
    memcpy(&hugeGLO[hugeGLO.size() - 8], &huge, 4);
    memcpy(&hugeGLO[hugeGLO.size() - 4], &huge, 4);
    std::string hugePLV = PLVImage({});
    for (int k = 1; k <= 3; k++) memcpy(&hugePLV[hugePLV.size() - 4 * k], &huge, 4);
    int p = player;
    n = const_cast<char *>("Gold");
    tpl_node *tn = tpl_map(const_cast<char *>("A(i)A(s)A(s)"), &p, &n, &v);
    tpl_pack(tn, 1);   // two numbers, one name, no value
    tpl_pack(tn, 1);
    tpl_pack(tn, 2);
    std::string uneven = Dump(tn);
    n = v = nullptr;
    tn = tpl_map(const_cast<char *>("A(i)A(s)A(s)"), &p, &n, &v);
    tpl_pack(tn, 1);   // NULL name and value
    tpl_pack(tn, 2);
    tpl_pack(tn, 3);
    std::string nullStrings = Dump(tn);
    return {{"PLV", ""},         {"PLV", "not an image"}, {"PLV", hugePLV},
            {"PLV", uneven},     {"PLV", nullStrings},    {"PLV", hugeGLO},
            {"GLO", hugeGLO},    {"GLO", hugePLV},        {"GLO", "tpl"}};
}

TEST(PlayerValuesNet, TheServerDropsMalformedImagesAndRequests)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    int id = raw.Id();
    srv.api.Vorlan_Debug(_VAR(99));
    for (const BadInput &b : BadImages(id)) raw.Send(id * 64, b.type, b.data);
    for (const char *request : {"PLV", "PLV:5", "PLV:x", "PLV:999:a", "PLV:-3:Gold", "GLV"})
        raw.Send(id * 64, "GET", request);
    g.Run(20);
    EXPECT_EQ("<none>", Value(srv, id, "Gold"));
    EXPECT_TRUE(srv.eng.LogContains("dropped"));
    raw.Send(id * 64, "PLV", PLVImage({{id, "Gold", "6"}}));
    ASSERT_TRUE(g.RunUntil([&] { return Value(srv, id, "Gold") == "6"; }, 200));
}

// A server of the test's own that sends a client whatever it likes.
TEST(PlayerValuesNet, AClientDropsMalformedImagesFromItsServer)
{
    Game g;
    harness::RawServer &fake = g.AddRawServer();
    Node &cl = g.AddClient("cl");
    cl.api.Vorlan_Debug(_VAR(99));
    auto frames = [&](const std::function<bool()> &cond, int max) { return g.RunUntil(cond, max); };
    ASSERT_TRUE(frames([&] { return !fake.peers.empty(); }, 200));
    ENetPeer *client = fake.peers[0];
    fake.Send(client, 0, "SET", std::string("ID:3:", 6));
    for (const BadInput &b : BadImages(3)) fake.Send(client, 3, b.type, b.data);
    std::string good;
    {
        char *n = const_cast<char *>("map"), *v = const_cast<char *>("harbour");
        tpl_node *tn = tpl_map(const_cast<char *>("A(s)A(s)"), &n, &v);
        tpl_pack(tn, 1);
        tpl_pack(tn, 2);
        good = Dump(tn);
    }
    fake.Send(client, 0, "GLO", good);
    ASSERT_TRUE(frames([&] { return Global(cl, "map") == "harbour"; }, 200));
    EXPECT_EQ(3, cl.ClientId());
    EXPECT_EQ("<none>", Value(cl, 3, "Gold"));
    EXPECT_TRUE(cl.eng.LogContains("dropped"));
}

// ---------------------------------------------------------------- login

TEST(LoginNet, LoginThenVerificationReachesEveryNode)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    for (auto &n : g.nodes) n->api.Vorlan_Debug(_VAR(99));
    int id1 = c1.ClientId();
    std::string eventName;
    srv.Listen(7, [&](const harness::EventCall &e) {
        eventName = Text(reinterpret_cast<STRING *>(e.a));
    });

    EXPECT_EQ(0, _INT(c1.api.Vorlan_VerifyPlayer(_VAR(id1))));
    EXPECT_EQ(0, _INT(c1.api.Vorlan_LoginPlayer(c1.S("Anna"), c1.S("Pw-Anna-5531"))));
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(7).empty(); }, 200));
    const harness::EventCall login = srv.EventsOf(7)[0];
    EXPECT_EQ("Anna", eventName);
    EXPECT_EQ("Pw-Anna-5531", login.text);
    EXPECT_EQ(_VAR(id1), login.sender());
    EXPECT_EQ(id1, _INT(srv.api.Vorlan_GetPlayerId(srv.S("anna"))));

    EXPECT_EQ(0, _INT(srv.api.Vorlan_VerifyPlayer(_VAR(id1 + 20))));   // nobody by that number
    EXPECT_EQ(1, _INT(srv.api.Vorlan_VerifyPlayer(_VAR(id1))));
    ASSERT_TRUE(g.RunUntil([&] { return _INT(c1.api.Vorlan_VerifyPlayer(_VAR(id1))) == 1; }, 200));
    ASSERT_TRUE(g.RunUntil([&] { return Value(c2, id1, "VRNVerified") == "1"; }, 200));
    EXPECT_EQ(0, _INT(c2.api.Vorlan_VerifyPlayer(_VAR(id1))));   // not c2's own number
    EXPECT_EQ("<none>", Value(c2, id1, "VRNPassword"));
    EXPECT_FALSE(AnyLogContains(g, "Pw-Anna-5531"));
}

TEST(LoginNet, AClientServersPasswordReachesNoOtherClient)
{
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c2 = g.AddClient("c2");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    for (auto &n : g.nodes) n->api.Vorlan_Debug(_VAR(99));
    int own = cs.ClientId();
    ASSERT_NE(0, own);
    std::string eventName;
    cs.Listen(7, [&](const harness::EventCall &e) { eventName = Text(reinterpret_cast<STRING *>(e.a)); });

    EXPECT_EQ(0, _INT(cs.api.Vorlan_LoginPlayer(cs.S("Host"), cs.S("Pw-Host-9104"))));
    ASSERT_TRUE(g.RunUntil([&] { return !cs.EventsOf(7).empty(); }, 200));
    EXPECT_EQ("Host", eventName);
    EXPECT_EQ("Pw-Host-9104", cs.EventsOf(7)[0].text);
    g.Run(20);
    EXPECT_EQ("<none>", Value(c2, own, "VRNPassword"));
    for (const RawMessage &m : raw.received)
        EXPECT_EQ(std::string::npos, m.data.find("Pw-Host-9104")) << m.type;
    EXPECT_FALSE(AnyLogContains(g, "Pw-Host-9104"));

    // A server always takes the accepting branch, also for its own player.
    EXPECT_EQ(1, _INT(cs.api.Vorlan_VerifyPlayer(_VAR(own))));
    ASSERT_TRUE(g.RunUntil([&] { return Value(c2, own, "VRNVerified") == "1"; }, 200));
}

TEST(LoginNet, ThePasswordEventFollowsTheCompatibilityCallRule)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    int id = raw.Id();
    std::string eventName;
    srv.Listen(7, [&](const harness::EventCall &e) { eventName = Text(reinterpret_cast<STRING *>(e.a)); });
    srv.api.Vorlan_Compatibility(_VAR(1));
    // the password test respects case and takes a prefix: "vrnpassword" raises nothing
    raw.Send(id * 64, "PLV", PLVImage({{id, "VRNPlayername", "Raw"}, {id, "vrnpassword", "a"},
                                       {id, "VRNPassword2", "Pw-Raw-3"}}));
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(7).empty(); }, 200));
    g.Run(5);
    ASSERT_EQ(1u, srv.EventsOf(7).size());
    EXPECT_EQ(1, srv.eng.CallScriptCount());
    EXPECT_EQ("Raw", eventName);
    EXPECT_EQ("Pw-Raw-3", srv.EventsOf(7)[0].text);
    EXPECT_EQ(_VAR(id), srv.EventsOf(7)[0].sender());
}

TEST(LoginNet, AServerThatDoesNotPlayHasNoLogin)
{
    Game g;
    Node &srv = g.AddServer();
    EXPECT_EQ(1, _INT(srv.api.Vorlan_LoginPlayer(srv.S("Nobody"), srv.S("x"))));
    EXPECT_EQ("<none>", Value(srv, 0, "VRNPlayername"));
}

// ---------------------------------------------------------------- verification key

TEST(VerifyKeyNet, TheClientChecksTheServersKeyWhenItGetsItsId)
{
    struct Case { const char *serverKey, *clientKey, *trace; bool stays; };
    const Case cases[] = {
        {"", "", "\nVorlan1: MAGICQUOTE OK", true},
        {"", "Key-Cl-4410", "\nVorlan1: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "Key-Sv-2207", "\nVorlan: MAGICQUOTE OK", true},
        // Whole keys: a server key that is only the beginning of the
        // client's (one character, most of it) fails, and so does a longer one.
        {"~", "~Key-Sv-2207", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-220", "Key-Sv-2207", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "Key-Sv-2207-and-more", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "Key-Sv-22", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "Key-Sv-2208", "\nVorlan: MAGICQUOTE FAILED", false},
        {"Key-Sv-2207", "key-sv-2207", "\nVorlan: MAGICQUOTE FAILED", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.serverKey) + " / " + c.clientKey);
        Game g;
        Node &srv = g.AddServer();
        srv.api.Vorlan_Debug(_VAR(99));
        srv.api.Vorlan_SetVerifyKey(srv.S(c.serverKey));
        Node &cl = g.AddNode("cl");
        cl.api.Vorlan_Debug(_VAR(99));
        cl.api.Vorlan_SetVerifyKey(cl.S(c.clientKey));
        ASSERT_TRUE(cl.StartClient(g.port));
        ASSERT_TRUE(g.RunUntil([&] { return cl.eng.LogContains("MAGICQUOTE"); }, 300));
        EXPECT_EQ(1, cl.eng.LogCount(c.trace));
        g.Run(10);
        EXPECT_EQ(c.stays, cl.ClientId() != 0);
        EXPECT_EQ(c.stays, (cl.Connection() & 2) != 0);
        for (const char *key : {c.serverKey, c.clientKey})
            if (*key) { EXPECT_FALSE(AnyLogContains(g, key)) << key; }
    }
}

TEST(VerifyKeyNet, AMaqKeyMustBeTheReceiversKey)
{
    struct Case { const char *serverKey, *data; bool stays; };
    const Case cases[] = {
        {"Key-Mq", "MAQ:Key-Mq", true},
        {"Key-Mq", "MAQ:Key-Mq-longer", false},
        {"Key-Mq", "MAQ:K", false},
        {"Key-Mq", "MAQ:Key-M", false},
        {"Key-Mq", "MAQ:other", false},
        {"Key-Mq", "MAQ:", false},
        {"Key-Mq", "MAQ", false},
        {"", "MAQ:anything", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        Game g;
        Node &srv = g.AddServer();
        srv.api.Vorlan_Debug(_VAR(99));
        srv.api.Vorlan_SetVerifyKey(srv.S(c.serverKey));
        RawPeer &raw = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
        raw.Send(raw.Id() * 64, "GET", c.data);
        if (c.stays) {
            ASSERT_TRUE(g.RunUntil([&] { return srv.eng.LogContains("\nVorlan: MAGICQUOTE OK"); }, 200));
            g.Run(20);
            EXPECT_FALSE(raw.Disconnected());
        } else {
            EXPECT_TRUE(g.RunUntil([&] { return raw.Disconnected(); }, 300));
            EXPECT_EQ(1, srv.eng.LogCount("\nVorlan: MAGICQUOTE FAILED"));
        }
        if (*c.serverKey) { EXPECT_FALSE(srv.eng.LogContains(c.serverKey)); }
    }
}

TEST(VerifyKeyNet, AMaqFromAClientWithoutIdDisconnectsNothing)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetVerifyKey(srv.S("Key-Mq"));
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    raw.Send(0, "GET", "MAQ:wrong");
    g.Run(30);
    EXPECT_FALSE(raw.Disconnected());
}

TEST(VerifyKeyNet, AServerThatJoinsAForeignServerWithAnotherKeyLeavesItAndKeepsItsClients)
{
    Game g;
    Node &a = g.AddServer("a");
    a.api.Vorlan_SetVerifyKey(a.S("Key-A"));
    Node &c = g.AddNode("c");
    c.api.Vorlan_SetVerifyKey(c.S("Key-A"));
    ASSERT_TRUE(c.StartClient(g.port));
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_EQ(1, c.ClientId());

    // A foreign server that gives a's client the same id 1 and another key.
    g.rawServers.push_back(std::make_unique<RawServer>(harness::FreeUdpPort()));
    RawServer &foreign = *g.rawServers.back();
    ASSERT_NE(nullptr, foreign.Host());
    ASSERT_NE(0, _INT(a.api.Vorlan_ClientInit(a.S("127.0.0.1"), _VAR(foreign.Host()->address.port))));
    a.clientPolling = true;
    ASSERT_TRUE(g.RunUntil([&] { return !foreign.peers.empty(); }, 300));
    foreign.Send(foreign.peers[0], 1, "SET", std::string("ID:1:Key-Other") + '\0');

    ASSERT_TRUE(g.RunUntil([&] { return foreign.disconnects == 1; }, 300));
    g.Run(20);
    EXPECT_EQ(1, c.ClientId());
    EXPECT_NE(0, c.Connection() & 2);
}

}  // namespace
