// Numbers out of range in a message: the message is dropped with a trace and
// the node stays as it was.  Each row once read as some other, valid number
// (atoi wraps or clamps), or as undefined behaviour.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawPeer;
namespace fs = std::filesystem;

namespace {

struct Row {
    const char *type, *data;
};

int CountType(const RawPeer &r, const std::string &type)
{
    int n = 0;
    for (const auto &m : r.received) n += m.type == type;
    return n;
}

}  // namespace

TEST(OutOfRange, ClientDropsServerMessagesWithANumberOutOfRange)
{
    Game g;
    harness::RawServer &rs = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty(); }, 400));
    auto forge = [&](const std::string &type, const std::string &data) { rs.Send(rs.peers[0], 0, type, data); };
    forge("SET", "ID:3:");
    forge("SET", "CLIENTSCONNECTED:7");
    forge("ECR", "1001:a.mdl:0.0:0.0:0.0:");
    ASSERT_TRUE(g.RunUntil([&] {
        return c.ClientId() == 3 && c.ClientsConnected() == 7 && c.eng.Entities().size() == 1;
    }, 400));
    for (int k : {5, 6, 12}) c.Listen(k);
    c.api.Vorlan_Debug(_VAR(99));

    const Row rows[] = {
        {"SET", "ID:18446744073709551617:"},   // 20 digits: once id -1
        {"SET", "ID:65:"},                     // above every id a server hands out
        {"SET", "ID:-1:"},
        {"SET", "CLIENTSCONNECTED:99999999999999999999"},
        {"USR", "4294967301:aliased"},         // 2^32 + 5: once event 5
        {"ECR", "99999999999999999999:x.mdl:1.0:2.0:3.0:"},
        {"ERM", "4294968297"},                 // 2^32 + 1001
        {"EMO", "4294968297:evil.mdl"},
        {"EFF", "fx:99999999999999999999:0:0:0:0:0:0"},   // once an effect of count -1
        {"FIL:99999999999:x.txt", "bytes"},    // once written with a wrapped number
    };
    for (const Row &row : rows) forge(row.type, row.data);
    forge("USR", "12:done");
    ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(12).empty(); }, 400));

    EXPECT_EQ(c.ClientId(), 3);
    EXPECT_EQ(c.ClientsConnected(), 7);
    EXPECT_TRUE(c.EventsOf(5).empty());
    EXPECT_TRUE(c.EventsOf(6).empty());
    ASSERT_EQ(c.eng.Entities().size(), 1u);
    EXPECT_EQ(c.eng.ModelOf(c.eng.Entities()[0]), "a.mdl");
    EXPECT_TRUE(c.eng.Effects().empty());
    EXPECT_FALSE(fs::exists(c.Dir() + "x.txt"));
    EXPECT_EQ(c.eng.LogCount("out of range"), (int)(sizeof rows / sizeof rows[0])) << "one trace per row";
}

// Array indexes travel as 32-bit words inside the EUA image, so no text can
// put them out of range; the array tests cover starts outside the array.
TEST(OutOfRange, ServerDropsClientRequestsWithANumberOutOfRange)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetPlayerValue(_VAR(0), srv.S("VRNPlayername"), srv.S("zero"));
    var pos[3] = {0, 0, 0};
    ENTITY *e = srv.api.Vorlan_ent_create(srv.S("a.mdl"), pos, srv.S(""));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->word[ENTITY_WORD_CLIENT_ID], 1001);
    ASSERT_TRUE(g.RunUntil([&] { return CountType(raw, "ECR") == 1; }, 300));
    g.Run(10);
    const int euts = CountType(raw, "EUT"), euss = CountType(raw, "EUS");   // what the tracker sent
    for (int k : {5, 12}) srv.Listen(k);
    srv.api.Vorlan_Debug(_VAR(99));

    const Row rows[] = {
        {"GET", "PLV:4294967296:VRNPlayername"},   // 2^32: once player 0
        {"USR", "4294967301:aliased"},             // 2^32 + 5: once event 5
        {"ESY", "1001:99999999999999999999"},      // once every group
        {"ESY", "4294968297:65535"},               // 2^32 + 1001
        {"SSY", "1001:1:99999999999999999999"},
    };
    const int word = raw.Id() * 64 + raw.Id();
    for (const Row &row : rows) raw.Send(word, row.type, row.data);
    raw.Send(word, "USR", "12:done");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 400));
    g.Run(10);

    EXPECT_TRUE(srv.EventsOf(5).empty());
    EXPECT_EQ(CountType(raw, "PLV"), 0);
    EXPECT_EQ(CountType(raw, "EUT"), euts) << "no answer to a request";
    EXPECT_EQ(CountType(raw, "EUS"), euss);
    EXPECT_EQ(srv.eng.LogCount("out of range"), (int)(sizeof rows / sizeof rows[0])) << "one trace per row";
}
