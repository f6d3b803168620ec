// A server that trusts its clients only as far as it says: sender 0 is the
// delivering client on every node, relays carry only what a message's mask
// or range calls for, and authority mode (Vorlan_SetAuthority) refuses what
// a client may not change, counting each refusal for its peer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../entities/entity_helpers.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;
using namespace ent;

namespace {

constexpr int kAll = 7;   // every authority check

std::vector<RawMessage> Of(const RawPeer &p, const std::string &type)
{
    std::vector<RawMessage> out;
    for (const RawMessage &m : p.received)
        if (m.type == type) out.push_back(m);
    return out;
}

// The refusals of one kind that n's profile counts for client id; -1 when
// the profile does not list that peer with them.
long long Refused(Node &n, int id, const std::string &kind)
{
    STRING *s = n.S("");
    n.api.Vorlan_TrafficStats(s);
    std::string text = s->chars ? s->chars : "";
    size_t at = text.find("{\"host\":\"server\",\"id\":" + std::to_string(id) + ",");
    if (at == std::string::npos) return -1;
    size_t refused = text.find("\"refused\":{", at);
    size_t end = text.find('}', at);
    if (refused == std::string::npos || refused > end) return -1;
    size_t k = text.find("\"" + kind + "\":", refused);
    if (k == std::string::npos) return -1;
    long long v = -1;
    sscanf(text.c_str() + k + kind.size() + 3, "%lld", &v);
    return v;
}

// An EUB batch of one EUT item.
std::string BatchOf(const std::string &eut)
{
    std::string b;
    b += char(1);
    b += char(eut.size() & 0xff);
    b += char(eut.size() >> 8);
    return b + eut;
}

// A USR message that a's server script gets as event 12: everything a sent
// before it has been handled once it arrives.
void Barrier(Game &g, Node &srv, RawPeer &a)
{
    srv.ClearEvents();
    a.Send(a.Id() * 64, "USR", "12:barrier");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 300));
    g.Run(3);
}

}  // namespace

// Sender 0 from a client that has its id is that client, on a pure server
// and a client-server alike: a pure server used to drop such a VAR and EUT
// as its own, a client-server wrote them as the server's (no relay, sender
// 0 in its variable event).  In authority mode they are checked as that
// client's.
TEST(SenderZero, IsTheDeliveringClientOnEveryServer)
{
    for (bool clientServer : {false, true}) {
        SCOPED_TRACE(clientServer ? "client-server" : "pure server");
        Game g;
        Node &srv = g.AddServer("server", clientServer);
        RawPeer &a = g.AddRawPeer();
        RawPeer &b = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntilConnected());
        srv.eng.DefineVar("hp", 0);
        srv.Listen(8);
        srv.Listen(12);
        ENTITY *e = Create(srv, "a.mdl", 0, 0, 0);
        int id = Id(e);
        g.Run(5);
        b.received.clear();

        a.Send(0, "VAR", "hp:5.000");
        ASSERT_TRUE(g.RunUntil([&] { return *srv.eng.Var("hp") == _VAR(5); }, 200)) << "taken as a's";
        if (clientServer) {
            ASSERT_FALSE(srv.EventsOf(8).empty());
            EXPECT_EQ(_INT(srv.EventsOf(8)[0].sender()), a.Id()) << "not the server's own";
        } else {
            ASSERT_TRUE(g.RunUntil([&] { return !Of(b, "VAR").empty(); }, 200)) << "passed on as a's";
            EXPECT_EQ(Of(b, "VAR")[0].data, "hp:5.000");
        }

        a.Send(0, "EUT", EutImage(id, 1, 1, {7, 8, 9}, {}));
        ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(7) && !Of(b, "EUT").empty(); }, 200))
            << "applied and relayed as a's";
        EXPECT_EQ(Of(b, "EUT")[0].sender, srv.ClientId()) << "from the server";

        srv.api.Vorlan_SetAuthority(_VAR(kAll));
        a.Send(0, "VAR", "hp:6.000");
        a.Send(0, "EUT", EutImage(id, 1, 1, {1, 1, 1}, {}));
        Barrier(g, srv, a);
        EXPECT_EQ(*srv.eng.Var("hp"), _VAR(5));
        EXPECT_EQ(e->word[4], _VAR(7));
        EXPECT_EQ(Refused(srv, a.Id(), "shared"), 1);
        EXPECT_EQ(Refused(srv, a.Id(), "entity"), 1);
        EXPECT_EQ(Refused(srv, b.Id(), "entity"), 0);
    }
}

// An update with values beyond its mask or skill range is applied and
// relayed only as far as they go: one message must not be sent on to every
// client at up to 64 KiB.  (A valid one goes on byte for byte: relay_test.)
TEST(RelaySize, ExtraValuesAreNeitherAppliedNorSentOn)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &a = g.AddRawPeer();
    RawPeer &b = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ENTITY *e = Create(srv, "a.mdl", 0, 0, 0);
    srv.api.Vorlan_SetCreatorId(e, _VAR(a.Id()));
    int id = Id(e);
    g.Run(5);

    std::vector<double> reals(4000, 3.0);
    reals[0] = 11;
    reals[1] = 12;
    reals[2] = 13;
    std::vector<int32_t> skills(50, 77);
    struct Case {
        const char *name;
        std::string type, data;
    } cases[] = {
        {"explicit EUT", "EUT", EutImage(id, 1, 1, reals, {5, 6, 7})},
        {"tracker EUT", "EUT", EutImage(id, 0, 1, reals, {})},
        {"EUS past its range", "EUS", EusImage(id, 1, 2, 3, skills)},
        {"EUT in a batch", "EUB", BatchOf(EutImage(id, 0, 1, std::vector<double>(60, 11.0), {}))},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        b.received.clear();
        e->word[4] = 0;
        for (int w = 37; w < 37 + 100; w++) e->word[w] = 0;
        a.Send(a.Id() * 64, k.type, k.data);
        const std::string relayed = k.type == "EUS" ? "EUS" : "EUT";
        ASSERT_TRUE(g.RunUntil([&] { return !Of(b, relayed).empty(); }, 200));
        RawMessage got = Of(b, relayed)[0];
        if (relayed == "EUT") {
            Eut u;
            ASSERT_TRUE(DecodeEut(got.data, &u));
            EXPECT_EQ(u.reals.size(), 3u);
            EXPECT_TRUE(u.ints.empty());
            EXPECT_EQ(u.reals[0], 11);
            EXPECT_EQ(e->word[4], _VAR(11));
            EXPECT_LT(got.data.size(), 100u);
        } else {
            int gid, od, first, last;
            ASSERT_TRUE(DecodeEus(got.data, &gid, &od, &first, &last));
            EXPECT_EQ(first, 2);
            EXPECT_EQ(last, 3);
            EXPECT_EQ(got.data.size(), EusImage(id, 1, 2, 3, {77, 77}).size());
            EXPECT_EQ(e->word[37 + 2], 77);
            EXPECT_EQ(e->word[37 + 3], 77);
            EXPECT_EQ(e->word[37 + 4], 0) << "not written past the range";
        }
    }
}

// Moving or reskilling an entity: off, any client moves any entity (today's
// games); on, only its owner, that is its creator or the client the server
// handed it to.  A plain client, as in the report that found it.
TEST(Authority, OnlyTheOwnerMovesAnEntityAndTheServerHandsEntitiesOver)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ENTITY *e = Create(srv, "a.mdl", 0, 0, 0);
    int id = Id(e);
    ASSERT_TRUE(g.RunUntil([&] { return WithId(c1, id) && WithId(c2, id); }, 300));
    ENTITY *at1 = WithId(c1, id), *at2 = WithId(c2, id);

    at1->word[4] = _VAR(999);
    c1.api.Vorlan_SendEntity(0, at1, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(999); }, 200)) << "off: taken, as games had it";

    srv.api.Vorlan_SetAuthority(_VAR(kAll));
    srv.api.Vorlan_Debug(_VAR(99));   // refusals are traced
    at1->word[4] = _VAR(555);
    c1.api.Vorlan_SendEntity(0, at1, _VAR(1));
    c1.api.Vorlan_SendSkills(0, at1, _VAR(1), _VAR(1));
    c1.api.Vorlan_ent_morph(at1, c1.S("a.mdl"));
    srv.api.Vorlan_AllowClientModel(srv.S("a.mdl"));
    srv.Listen(12);
    for (std::string type : {"EUT", "EUB"})
        raw.Send(raw.Id() * 64, type, type == "EUT" ? EutImage(id, 1, 1, {1, 1, 1}, {}) : BatchOf(EutImage(id, 0, 1, {2, 2, 2}, {})));
    ASSERT_TRUE(g.RunUntil([&] { return Refused(srv, c1.ClientId(), "entity") == 3; }, 300));
    Barrier(g, srv, raw);
    EXPECT_EQ(Refused(srv, raw.Id(), "entity"), 2);
    EXPECT_EQ(e->word[4], _VAR(999));
    EXPECT_EQ(at2->word[4], _VAR(999));
    EXPECT_TRUE(srv.eng.LogContains("EUT from client"));

    // Handed over: c1 learns it, moves it by its tracker, and the server
    // and c2 follow; c2 may not.
    EXPECT_EQ(srv.api.Vorlan_SetEntityOwner(e, _VAR(c1.ClientId())), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.api.Vorlan_CreatorId(at1) == _VAR(c1.ClientId()); }, 200));
    EXPECT_EQ(c2.api.Vorlan_CreatorId(at2), _VAR(c1.ClientId()));
    EXPECT_EQ(c1.api.Vorlan_TrackEntity(at1, _VAR(1)), _VAR(1));
    at1->word[4] = _VAR(42);
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(42) && at2->word[4] == _VAR(42); }, 300));
    at2->word[4] = _VAR(7);
    c2.api.Vorlan_SendEntity(0, at2, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return Refused(srv, c2.ClientId(), "entity") == 1; }, 300));
    EXPECT_EQ(e->word[4], _VAR(42));

    // Back to the server: c1's tracker stops, and its sends are refused.
    EXPECT_EQ(srv.api.Vorlan_SetEntityOwner(e, 0), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.api.Vorlan_CreatorId(at1) == 0; }, 200));
    c1.api.Vorlan_SendEntity(0, at1, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return Refused(srv, c1.ClientId(), "entity") == 4; }, 300));
    EXPECT_EQ(srv.api.Vorlan_SetEntityOwner(e, _VAR(40)), 0) << "no client 40";
    EXPECT_EQ(c1.api.Vorlan_SetEntityOwner(at1, 0), 0) << "only a server hands over";
}

// Writing script objects by name: on, only the names the server's script
// marked client-writable; the server's own sends are never checked.
TEST(Authority, ClientsWriteOnlyClientWritableNames)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    for (Node *n : {&srv, &c1}) {
        n->eng.DefineVar("secret", 0);
        n->eng.DefineVar("hp", 0);
        n->eng.DefineString("motd", "");
        n->eng.DefineArray("arr", 4);
    }
    srv.Listen(12);
    *c1.eng.Var("secret") = _VAR(1);
    c1.api.Vorlan_SendVar(0, c1.S("secret"));
    ASSERT_TRUE(g.RunUntil([&] { return *srv.eng.Var("secret") == _VAR(1); }, 200)) << "off: taken";
    *srv.eng.Var("secret") = 0;

    srv.api.Vorlan_SetAuthority(_VAR(kAll));
    EXPECT_EQ(srv.api.Vorlan_AllowClientWrite(srv.S("hp")), _VAR(1));
    EXPECT_EQ(srv.api.Vorlan_AllowClientWrite(srv.S("hp")), _VAR(1)) << "listed once";
    EXPECT_EQ(srv.api.Vorlan_AllowClientWrite(srv.S("")), 0);

    *c1.eng.Var("secret") = _VAR(42);
    c1.api.Vorlan_SendVar(0, c1.S("secret"));
    *c1.eng.Var("hp") = _VAR(3);
    c1.api.Vorlan_SendVar(0, c1.S("hp"));
    ASSERT_TRUE(g.RunUntil([&] { return *srv.eng.Var("hp") == _VAR(3); }, 200));
    EXPECT_EQ(*srv.eng.Var("secret"), 0);
    EXPECT_EQ(Refused(srv, c1.ClientId(), "shared"), 1);

    raw.Send(raw.Id() * 64, "STR", "motd:owned");
    raw.Send(raw.Id() * 64, "EUA", [] {
        int32_t v = 9;
        char *n = const_cast<char *>("arr");
        int32_t od = 1, s = 1, en = 1;
        tpl_bin bin = {&v, 4};
        tpl_node *tn = tpl_map(const_cast<char *>("siiiB"), &n, &od, &s, &en, &bin);
        tpl_pack(tn, 0);
        return DumpImage(tn);
    }());
    Barrier(g, srv, raw);
    EXPECT_STREQ(srv.eng.String("motd")->chars, "");
    EXPECT_EQ(srv.eng.Var("arr")[1], 0);
    EXPECT_EQ(Refused(srv, raw.Id(), "shared"), 2);
    EXPECT_TRUE(Of(raw, "STR").empty() && Of(raw, "EUA").empty()) << "nothing passed on";

    srv.api.Vorlan_AllowClientWrite(srv.S("motd"));
    raw.Send(raw.Id() * 64, "STR", "motd:welcome");
    ASSERT_TRUE(g.RunUntil([&] { return std::string(srv.eng.String("motd")->chars) == "welcome"; }, 200));

    *srv.eng.Var("secret") = _VAR(8);   // the server's own write goes everywhere
    srv.api.Vorlan_SendVar(0, srv.S("secret"));
    ASSERT_TRUE(g.RunUntil([&] { return *c1.eng.Var("secret") == _VAR(8); }, 200));
}

// Creating entities: on, only with allowed models and action functions (no
// function is always allowed), and at most the entity limit at once per
// client; the server's own creations are never limited.
TEST(Authority, CreationOnlyWithAllowedModelsAndFunctionsUpToTheLimit)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    DefineEverywhere(g, "walk");
    DefineEverywhere(g, "evil");
    srv.Listen(12);
    srv.api.Vorlan_SetAuthority(_VAR(kAll));
    srv.api.Vorlan_AllowClientModel(srv.S("a.mdl"));
    srv.api.Vorlan_AllowClientFunction(srv.S("walk"));
    EXPECT_EQ(srv.api.Vorlan_SetEntityLimit(_VAR(3)), _VAR(64)) << "the default limit";
    EXPECT_EQ(srv.api.Vorlan_SetEntityLimit(_VAR(-1)), _VAR(-1));

    struct Case {
        const char *ecr;
        const char *kind;   // the refusal; nullptr: created
    } cases[] = {
        {"1:a.mdl:0.0:0.0:0.0:walk", nullptr},
        {"2:a.mdl:0.0:0.0:0.0:", nullptr},
        {"3:a.mdl:0.0:0.0:0.0:evil", "create"},
        {"4:b.mdl:0.0:0.0:0.0:walk", "create"},
    };
    int created = 0, refused = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.ecr);
        raw.Send(raw.Id() * 64, "ECR", k.ecr);
        Barrier(g, srv, raw);
        if (k.kind) refused++;
        else created++;
        EXPECT_EQ(Refused(srv, raw.Id(), "create"), refused);
        EXPECT_EQ(Replicated(c2), created);
    }
    // No node got an entity with the function the server did not allow.
    for (Node *n : {&srv, &c2}) {
        int walk = 0;
        for (ENTITY *x : n->eng.Entities()) {
            EXPECT_NE(n->eng.FunctionName(n->eng.FunctionOf(x)), "evil");
            walk += n->eng.FunctionName(n->eng.FunctionOf(x)) == "walk";
        }
        EXPECT_EQ(walk, 1) << n->Name();
    }

    // Filling the table: the limit holds whatever the client sends.
    for (int i = 5; i < 25; i++) raw.Send(raw.Id() * 64, "ECR", std::to_string(i) + ":a.mdl:0:0:0:");
    Barrier(g, srv, raw);
    EXPECT_EQ(Replicated(srv), 3);
    EXPECT_EQ(Refused(srv, raw.Id(), "limit"), 19);

    // A plain client with an allowed model and function is replicated.
    ENTITY *mine = Create(c1, "a.mdl", 1, 2, 3, "walk");
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(c2) == 4; }, 300));
    c1.api.Vorlan_ent_morph(mine, c1.S("b.mdl"));
    ASSERT_TRUE(g.RunUntil([&] { return Refused(srv, c1.ClientId(), "create") == 1; }, 300)) << "no morph to b.mdl";

    for (int i = 0; i < 5; i++) ASSERT_NE(Create(srv, "b.mdl", 0, 0, 0, "evil"), nullptr) << "the server's own";
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(c2) == 9; }, 300));
}

// An entity one client made, handed to another: the maker too learns that
// it is no longer its own, so it stops sending it and takes the new
// owner's moves.
TEST(Authority, AClientsCreationHandedToAnotherClient)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetAuthority(_VAR(kAll));
    srv.api.Vorlan_AllowClientModel(srv.S("a.mdl"));
    ENTITY *made = Create(c1, "a.mdl", 0, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return Id(made) > 1000 && Replicated(c2) == 1 && Replicated(srv) == 1; }, 300));
    ENTITY *atServer = WithServerPart(srv, Id(made) / 1000);
    ENTITY *at2 = WithServerPart(c2, Id(made) / 1000);
    ASSERT_TRUE(atServer && at2);
    c1.api.Vorlan_TrackEntity(made, _VAR(1));
    made->word[4] = _VAR(5);
    ASSERT_TRUE(g.RunUntil([&] { return at2->word[4] == _VAR(5); }, 300)) << "its maker moves it";

    ASSERT_EQ(srv.api.Vorlan_SetEntityOwner(atServer, _VAR(c2.ClientId())), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.api.Vorlan_CreatorId(made) == _VAR(c2.ClientId()); }, 200));
    made->word[4] = _VAR(6);   // no longer sent by c1's tracker
    c2.api.Vorlan_TrackEntity(at2, _VAR(1));
    at2->word[4] = _VAR(9);
    ASSERT_TRUE(g.RunUntil([&] { return made->word[4] == _VAR(9) && atServer->word[4] == _VAR(9); }, 300));
    g.Run(10);
    EXPECT_EQ(atServer->word[4], _VAR(9));
    EXPECT_EQ(Refused(srv, c1.ClientId(), "entity"), 0) << "c1's tracker sent nothing more";
}
