// Sessions over real ENet on loopback: leaving, reconnecting, true counts,
// checked addresses, creators on late joiners, cleanup after departed
// clients, and a client that wants to become a server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;
using harness::RawPeer;

namespace {

int IdOf(const ENTITY *e) { return e->word[ENTITY_WORD_CLIENT_ID]; }

ENTITY *Create(Node &n, const std::string &file, double x = 0, double y = 0, double z = 0)
{
    var pos[3] = {_VAR(x), _VAR(y), _VAR(z)};
    return n.api.Vorlan_ent_create(n.S(file), pos, n.S(""));
}

// The living entity of n whose id has server part s.
ENTITY *WithServerPart(Node &n, int s)
{
    for (ENTITY *e : n.eng.Entities())
        if (IdOf(e) > 0 && IdOf(e) / 1000 == s) return e;
    return nullptr;
}

// The server parts of n's replicated entities; a provisional id counts as 0.
std::multiset<int> ServerParts(Node &n)
{
    std::multiset<int> parts;
    for (ENTITY *e : n.eng.Entities())
        if (IdOf(e) != 0) parts.insert(IdOf(e) / 1000);
    return parts;
}

// The client holds exactly the server's entities, each with the server's
// model and creator.
bool Agree(Node &srv, Node &cl)
{
    if (ServerParts(srv) != ServerParts(cl)) return false;
    for (ENTITY *e : srv.eng.Entities()) {
        ENTITY *copy = WithServerPart(cl, IdOf(e) / 1000);
        if (!copy || srv.eng.ModelOf(e) != cl.eng.ModelOf(copy)) return false;
        if (srv.api.Vorlan_CreatorId(e) != cl.api.Vorlan_CreatorId(copy)) return false;
    }
    return true;
}

bool Ended(Node &cl)
{
    for (const EventCall &e : cl.EventsOf(2))
        if (e.type() == _VAR(5)) return true;
    return false;
}

int Count(Node &n) { return _INT(n.api.Vorlan_ClientsConnected()); }

}  // namespace

// ---------------------------------------------------------------- leaving

// Vorlan_Exit tells the other side at once: its normal disconnect event
// comes within a few frames, not after ENet's time-out.
TEST(Leaving, ExitIsSeenByTheOtherSideWithinAFewFrames)
{
    enum Who { CLIENT, SERVER, CLIENT_SERVER };
    for (Who who : {CLIENT, SERVER, CLIENT_SERVER}) {
        SCOPED_TRACE(who);
        Game g;
        Node &srv = g.AddServer("srv", who == CLIENT_SERVER);
        Node &c1 = g.AddClient("c1");
        ASSERT_TRUE(g.RunUntilConnected());
        srv.Listen(5);
        c1.Listen(2);
        Node &leaver = who == CLIENT ? c1 : srv;
        const int c1Id = c1.ClientId();   // 0 once the connection has ended
        leaver.api.Vorlan_Exit();
        leaver.clientPolling = leaver.serverPolling = false;
        if (who == CLIENT) {
            ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 10));
            EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(c1Id));
            EXPECT_NE(c1Id, 0);
            EXPECT_EQ(Count(srv), 0);
        } else {
            ASSERT_TRUE(g.RunUntil([&] { return Ended(c1); }, 10));
        }
    }
}

// ---------------------------------------------------------------- reconnect

// A connection ended from the other side may start again; the node then
// agrees with the server on its id, the entities and the shared values.
// The copies of the old session go; the node's own creation is announced
// to the new session and keeps its ENTITY.
TEST(Reconnect, AfterAServerRestartOrAKickTheClientAgreesWithTheServer)
{
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "server restarted on the same port" : "kicked by the same server");
        Game g;
        Node *srv = &g.AddServer("s1");
        Node &c1 = g.AddClient("c1");
        ASSERT_TRUE(g.RunUntilConnected());
        Create(*srv, "beacon.mdl", 0, 0, 10);
        ENTITY *avatar = Create(c1, "avatar.mdl", 1, 2, 3);
        ASSERT_TRUE(g.RunUntil([&] { return IdOf(avatar) > 1000 && Agree(*srv, c1); }, 200));
        c1.Listen(2);

        const int port = g.port;
        if (restart) {
            srv->api.Vorlan_Exit();
            srv->serverPolling = false;
            ASSERT_TRUE(g.RunUntil([&] { return Ended(c1); }, 20));
            srv = &g.AddServer("s2");
            ASSERT_EQ(g.port, port);
            Create(*srv, "tower.mdl", 5, 5, 5);
            Create(*srv, "tower.mdl", 6, 6, 6);   // a new layout: the old server parts mean nothing
        } else {
            srv->api.Vorlan_Disconnect(_VAR(1));
            ASSERT_TRUE(g.RunUntil([&] { return Ended(c1); }, 20));
            EXPECT_EQ(Count(*srv), 0);
        }
        srv->eng.DefineVar("round", _VAR(3));
        c1.eng.DefineVar("round", 0);
        ASSERT_EQ(srv->api.Vorlan_TrackVar(srv->S("round")), _VAR(1));

        EXPECT_EQ(c1.Connection(), 2);   // ended: the role stays until a new start
        ASSERT_EQ(c1.api.Vorlan_ClientInit(c1.S("127.0.0.1"), _VAR(port)), _VAR(1));
        EXPECT_EQ(c1.ClientId(), 0);
        ASSERT_TRUE(g.RunUntil([&] { return c1.ClientId() != 0; }, 200));
        EXPECT_EQ(c1.ClientId(), 1);
        c1.api.Vorlan_Synchronize(0);
        *srv->eng.Var("round") = _VAR(4);
        ASSERT_TRUE(g.RunUntil([&] { return Agree(*srv, c1) && *c1.eng.Var("round") == _VAR(4); }, 300))
            << "server has " << ServerParts(*srv).size() << ", client " << ServerParts(c1).size();
        EXPECT_TRUE(c1.eng.Alive(avatar));
        EXPECT_EQ(c1.api.Vorlan_CreatorId(avatar), _VAR(1));
        EXPECT_EQ(Count(*srv), 1);
        // The same server kept the first session's avatar (cleanup is off):
        // the client holds it as one more copy, as the server does.
        EXPECT_EQ(ServerParts(c1).size(), 3u);   // restart: avatar, two towers; kick: two avatars, beacon
    }
}

// ---------------------------------------------------------------- counts

// Kicked, cut-off and departed clients free their ids and leave the count,
// which stays between 0 and the connected peers; a kick raises no event.
TEST(Counts, KicksCutOffsAndDeparturesFreeTheirIds)
{
    Game g;
    Node &srv = g.AddServer();
    // A DIS cuts its sender off (no DIS function): again and again, the id
    // is free for the next one and the count returns to 0.
    for (int k = 0; k < 20; k++) {
        RawPeer &r = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntil([&] { return r.Id() != 0; }, 100));
        EXPECT_EQ(r.Id(), 1);
        r.Send(64, "DIS", "bye");
        ASSERT_TRUE(g.RunUntil([&] { return Count(srv) == 0; }, 100)) << "cycle " << k;
    }

    g.raws.clear();
    for (int k = 0; k < 3; k++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return Count(srv) == 3; }, 100));
    srv.Listen(1);
    srv.Listen(5);
    for (int id = 1; id <= 3; id++) {
        srv.api.Vorlan_Disconnect(_VAR(id));
        EXPECT_EQ(Count(srv), 3 - id);
    }
    srv.api.Vorlan_Disconnect(_VAR(2));   // gone already
    g.Run(20);
    EXPECT_EQ(Count(srv), 0);
    EXPECT_TRUE(srv.events.empty()) << "a kick raises no event";

    RawPeer &last = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return last.Id() == 1 && Count(srv) == 1; }, 100));
    last.Disconnect();
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 100));
    EXPECT_EQ(Count(srv), 0);
}

// On a client-server the count is the server's: its own client leaving
// takes one off, and it never goes below 0 nor is told below 0.
TEST(Counts, ClientServerWhoseOwnClientLeftCountsItsClients)
{
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return Count(cs) == 2; }, 100));
    cs.api.Vorlan_Disconnect(0);
    ASSERT_TRUE(g.RunUntil([&] { return Count(cs) == 1; }, 100));
    c1.api.Vorlan_Disconnect(0);
    ASSERT_TRUE(g.RunUntil([&] { return Count(cs) == 0; }, 100));
    g.Run(10);
    EXPECT_EQ(Count(cs), 0);

    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntil([&] { return c2.ClientId() != 0; }, 200));
    c2.ClientsConnected();
    ASSERT_TRUE(g.RunUntil([&] { return Count(c2) == 1; }, 100));
    EXPECT_EQ(Count(cs), 1);
}

// ---------------------------------------------------------------- addresses

// A bad port or server address is refused with an error text and result 0;
// nothing is attempted and nothing changes (a pending attempt goes on).
TEST(Addresses, BadPortsAndHostsAreRefusedAndNothingIsAttempted)
{
    Game g;
    Node &n = g.AddNode("n");
    for (int port : {0, -1, 65536, 70000}) {
        SCOPED_TRACE(port);
        n.eng.ClearLog();
        EXPECT_EQ(n.api.Vorlan_ServerInit(_VAR(port)), 0);
        EXPECT_TRUE(n.eng.ErrorContains("outside 1..65535"));
        EXPECT_EQ(n.Connection(), 0);
    }

    harness::RawServer &raw = g.AddRawServer();
    ASSERT_NE(raw.Host(), nullptr);
    ASSERT_EQ(n.api.Vorlan_ClientInit(n.S("127.0.0.1"), _VAR(g.port)), _VAR(1));
    n.clientPolling = true;
    struct Case {
        const char *host;
        int port;
        const char *error;
    };
    const Case cases[] = {
        {"", 0, "no server address"},  // port filled in below
        {"nosuchhost.invalid", 0, "cannot be resolved"},
        {"999.1.1.1", 0, "cannot be resolved"},
        {"127.0.0.1", -1, "outside 1..65535"},
        {"127.0.0.1", 65536, "outside 1..65535"},
        {"127.0.0.1", 70000, "outside 1..65535"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        n.eng.ClearLog();
        EXPECT_EQ(n.api.Vorlan_ClientInit(n.S(c.host), _VAR(c.port ? c.port : g.port)), 0);
        EXPECT_TRUE(n.eng.ErrorContains(c.error));
    }
    ASSERT_TRUE(g.RunUntil([&] { return raw.peers.size() == 1; }, 200));
    g.Run(20);
    EXPECT_EQ(raw.peers.size(), 1u) << "the first attempt went on, alone";
    EXPECT_EQ(n.Connection(), 2);
}

// ---------------------------------------------------------------- ownership

// A late joiner learns who created every entity, so the creator query
// agrees on every node.
TEST(Ownership, LateJoinerAgreesOnEveryCreator)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    Create(srv, "s.mdl");
    Create(c1, "one.mdl");
    Create(c2, "two.mdl");
    Create(c2, "two.mdl");
    ASSERT_TRUE(g.RunUntil([&] { return ServerParts(srv).size() == 4 && Agree(srv, c1) && Agree(srv, c2); }, 300));

    Node &late = g.AddClient("late");
    ASSERT_TRUE(g.RunUntilConnected());
    late.api.Vorlan_Synchronize(0);
    ASSERT_TRUE(g.RunUntil([&] { return Agree(srv, late); }, 300));
    std::multiset<var> creators;
    for (ENTITY *e : late.eng.Entities()) creators.insert(late.api.Vorlan_CreatorId(e));
    EXPECT_EQ(creators, (std::multiset<var>{0, _VAR(1), _VAR(2), _VAR(2)}));
}

// With the cleanup on, a departed client's entities go on every node,
// however it left; off (the default), they stay.
TEST(Ownership, CleanupRemovesADepartedClientsEntitiesOnlyWhenOn)
{
    enum Way { LEAVE, KICK, EXIT };
    for (bool on : {false, true})
        for (Way way : {LEAVE, KICK, EXIT}) {
            SCOPED_TRACE(std::string(on ? "on" : "off") + " way " + std::to_string(way));
            Game g;
            Node &srv = g.AddServer();
            Node &c1 = g.AddClient("c1");
            Node &c2 = g.AddClient("c2");
            ASSERT_TRUE(g.RunUntilConnected());
            EXPECT_EQ(srv.api.Vorlan_SetCleanup(_VAR(on ? 1 : 0)), _VAR(1));
            ENTITY *gone = Create(c1, "c1.mdl");
            Create(c1, "c1.mdl");
            ENTITY *stays = Create(c2, "c2.mdl");
            Create(srv, "s.mdl");
            ASSERT_TRUE(g.RunUntil([&] { return ServerParts(srv).size() == 4 && Agree(srv, c2); }, 300));
            const int goneS = IdOf(gone) / 1000, staysS = IdOf(stays) / 1000;

            if (way == LEAVE) c1.api.Vorlan_Disconnect(0);
            if (way == KICK) srv.api.Vorlan_Disconnect(_VAR(c1.ClientId()));
            if (way == EXIT) {
                c1.api.Vorlan_Exit();
                c1.clientPolling = false;
            }
            ASSERT_TRUE(g.RunUntil([&] { return Count(srv) == 1; }, 100));
            g.Run(20);
            EXPECT_EQ(WithServerPart(srv, goneS) != nullptr, !on);
            EXPECT_EQ(ServerParts(srv).size(), on ? 2u : 4u);
            EXPECT_TRUE(Agree(srv, c2));
            EXPECT_NE(WithServerPart(c2, staysS), nullptr);
        }
}

// ---------------------------------------------------------------- role change

// A connected client cannot start a server: its records are laid out by its
// server's ids.  Once it has left, it can, and its own creation becomes the
// new server's entity.
TEST(RoleChange, ConnectedClientIsRefusedAServerAndMayStartOneAfterLeaving)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    ENTITY *mine = Create(c1, "mine.mdl");
    ENTITY *beacon = Create(srv, "beacon.mdl");
    ASSERT_TRUE(g.RunUntil([&] { return IdOf(mine) > 1000 && Agree(srv, c1); }, 200));

    const int other = harness::FreeUdpPort();
    EXPECT_EQ(c1.api.Vorlan_ServerInit(_VAR(other)), 0);
    EXPECT_TRUE(c1.eng.ErrorContains("Vorlan_Disconnect(0)"));
    EXPECT_EQ(c1.Connection(), 2);
    beacon->word[4] = _VAR(12);
    srv.api.Vorlan_SendEntity(0, beacon, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(c1, IdOf(beacon) / 1000)->word[4] == _VAR(12); }, 100))
        << "the records still work";
    EXPECT_EQ(c1.api.Vorlan_CreatorId(mine), _VAR(1));

    c1.api.Vorlan_Disconnect(0);
    g.Run(5);
    ASSERT_EQ(c1.api.Vorlan_ServerInit(_VAR(other)), _VAR(1));
    c1.serverPolling = true;
    EXPECT_EQ(c1.Connection(), 1);
    EXPECT_EQ(Count(c1), 0);
    EXPECT_EQ(ServerParts(c1).size(), 1u) << "the old server's copy went";
    EXPECT_TRUE(c1.eng.Alive(mine));

    Node &joiner = g.AddNode("joiner");
    ASSERT_TRUE(joiner.StartClient(other));
    ASSERT_TRUE(g.RunUntil([&] { return joiner.ClientId() != 0; }, 200));
    joiner.api.Vorlan_Synchronize(0);
    ASSERT_TRUE(g.RunUntil([&] { return Agree(c1, joiner) && !ServerParts(joiner).empty(); }, 200));
    ENTITY *copy = WithServerPart(joiner, IdOf(mine) / 1000);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(joiner.eng.ModelOf(copy), "mine.mdl");
}

// The overflow client 64 (1..63 taken) leaves like any other: with the
// cleanup on its entity goes, and its departure raises event 5 with 64.
TEST(Ownership, TheOverflowClientsEntitiesGoWhenItLeaves)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetPeersPerAddress(_VAR(64));   // every node is on 127.0.0.1
    for (int i = 0; i < 63; i++) g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(2000));
    Node &last = g.AddClient("last");
    ASSERT_TRUE(g.RunUntil([&] { return last.ClientId() != 0; }, 400));
    ASSERT_EQ(last.ClientId(), 64);
    EXPECT_EQ(srv.api.Vorlan_SetCleanup(_VAR(1)), _VAR(1));
    srv.Listen(5);
    ENTITY *mine = Create(last, "last.mdl");
    ASSERT_TRUE(g.RunUntil([&] { return IdOf(mine) != 0 && WithServerPart(srv, IdOf(mine) / 1000); }, 300));
    const int part = IdOf(mine) / 1000;

    last.api.Vorlan_Disconnect(0);
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 300));
    EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(64));
    g.Run(10);
    EXPECT_EQ(WithServerPart(srv, part), nullptr) << "no entity left behind";
    EXPECT_FALSE(srv.eng.ErrorContains("Client to disconnect not found"));
}
