// The traffic profile: counts per message type and per peer on both ends of
// a link, the server's Vorlan_Stats and Vorlan_Ping, and a node that hosts
// nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

using harness::Game;
using harness::Node;

namespace {

std::string Profile(Node &n)
{
    STRING *s = n.S("");
    var length = n.api.Vorlan_TrafficStats(s);
    std::string text = s->chars ? s->chars : "";
    EXPECT_EQ(_INT(length), (int)text.size());
    return text;
}

// {sent messages, sent bytes, received messages, received bytes} of a type in
// the profile; all -1 when the type is not listed.
struct Counts {
    long long sm = -1, sb = -1, rm = -1, rb = -1;
};
Counts TypeCounts(const std::string &profile, const std::string &tag)
{
    Counts c;
    const std::string head = "\"" + tag + "\":{\"sent\":[";
    size_t at = profile.find(head);
    if (at != std::string::npos)
        sscanf(profile.c_str() + at + head.size(), "%lld,%lld],\"recv\":[%lld,%lld]", &c.sm, &c.sb, &c.rm, &c.rb);
    return c;
}

}  // namespace

TEST(Traffic, NodeThatHostsNothingAnswersZeros)
{
    Game g;
    Node &n = g.AddNode("idle");
    EXPECT_EQ(Profile(n), "{\"types\":{},\"peers\":[]}");
    for (int which = 0; which <= 6; which++) EXPECT_EQ(n.api.Vorlan_Stats(_VAR(which)), 0) << which;
    EXPECT_EQ(n.api.Vorlan_Ping(), 0);
    EXPECT_EQ(n.api.Vorlan_TrafficStats(nullptr), _VAR(23));   // the length, nothing written

    // A host that started counts what it replicates: nothing yet.
    Node &srv = g.AddServer();
    EXPECT_EQ(Profile(srv), "{\"types\":{},\"peers\":[],\"counts\":{\"entities\":0,\"vars\":0,\"strings\":0}}");
    EXPECT_EQ(srv.api.Vorlan_Ping(), 0);                       // a server without clients
}

// "counts" follows the tables as they fill and empty, on both ends.
TEST(Traffic, CountsFollowEntitiesVarsAndStrings)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected(500));
    auto counts = [](Node &n) {
        std::string p = Profile(n);
        size_t at = p.find(",\"counts\":{");
        return at == std::string::npos ? std::string("none") : p.substr(at + 10);
    };
    for (const char *name : {"hp", "round"}) {
        srv.eng.DefineVar(name, _VAR(3));
        ASSERT_EQ(srv.api.Vorlan_TrackVar(srv.S(name)), _VAR(1));
    }
    srv.eng.DefineString("motd", "hello");
    ASSERT_EQ(srv.api.Vorlan_TrackString(srv.S("motd")), _VAR(1));
    var pos[3] = {0, 0, 0};
    ENTITY *a = srv.api.Vorlan_ent_create(srv.S("a.mdl"), pos, srv.S(""));
    ENTITY *b = c1.api.Vorlan_ent_create(c1.S("b.mdl"), pos, c1.S(""));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string both = "{\"entities\":2,\"vars\":2,\"strings\":1}}";
    ASSERT_TRUE(g.RunUntil([&] { return counts(srv) == both; }, 300)) << counts(srv);
    ASSERT_TRUE(g.RunUntil([&] { return counts(c1).rfind("{\"entities\":2,", 0) == 0; }, 300)) << counts(c1);

    srv.api.Vorlan_ent_remove(a);
    ASSERT_TRUE(g.RunUntil([&] { return counts(srv) == "{\"entities\":1,\"vars\":2,\"strings\":1}}"; }, 300))
        << counts(srv);
}

TEST(Traffic, BothEndsCountTheSameMessagesAndBytes)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected(500));
    for (int k = 0; k < 5; k++) c1.api.Vorlan_ClientSend(0, _VAR(12), c1.S("hello " + std::to_string(k)));
    ASSERT_TRUE(g.RunUntil([&] { return TypeCounts(Profile(srv), "USR").rm == 5; }, 300));
    g.Run(5);

    std::string atServer = Profile(srv), atClient = Profile(c1);
    Counts s = TypeCounts(atServer, "USR"), c = TypeCounts(atClient, "USR");
    EXPECT_EQ(c.sm, 5);
    EXPECT_EQ(s.rm, 5);
    EXPECT_EQ(s.rb, c.sb);
    EXPECT_GT(s.rb, 5 * 7);                                    // whole envelopes, not only the texts
    // The id the client got travelled as SET from the server.
    EXPECT_EQ(TypeCounts(atServer, "SET").sb, TypeCounts(atClient, "SET").rb);
    EXPECT_GE(TypeCounts(atServer, "SET").sm, 1);

    // One peer each: the server sees client 1, the client sees its server.
    const std::string id = std::to_string(c1.ClientId());
    EXPECT_NE(atServer.find("{\"host\":\"server\",\"id\":" + id + ",\"rtt\":"), std::string::npos) << atServer;
    EXPECT_NE(atClient.find("{\"host\":\"client\",\"id\":0,\"rtt\":"), std::string::npos) << atClient;
    EXPECT_EQ(atServer.find("\"host\":\"client\""), std::string::npos);

    // A message to everybody leaves once per client and counts so.
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected(500));
    srv.api.Vorlan_ServerSend(0, _VAR(13), srv.S("to all"));
    ASSERT_TRUE(g.RunUntil([&] { return TypeCounts(Profile(c2), "USR").rm == 1 && TypeCounts(Profile(c1), "USR").rm == 1; }, 300));
    EXPECT_EQ(TypeCounts(Profile(srv), "USR").sm, 2);
    EXPECT_EQ(TypeCounts(Profile(srv), "USR").sb, TypeCounts(Profile(c1), "USR").rb + TypeCounts(Profile(c2), "USR").rb);

    // The server's figures are real now: the mean round trip of its clients.
    EXPECT_GT(srv.api.Vorlan_Ping(), 0);
    EXPECT_GE(srv.api.Vorlan_Stats(_VAR(1)), 0);

    // A forged tag is counted as "?", and takes no slot of its own.
    harness::RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 300));
    raw.Send(raw.Id() * 64, "ZZZ", "x");
    raw.SendBytes("not an envelope", 15);
    ASSERT_TRUE(g.RunUntil([&] { return TypeCounts(Profile(srv), "?").rm == 2; }, 300));
    EXPECT_EQ(Profile(srv).find("ZZZ"), std::string::npos);
}
