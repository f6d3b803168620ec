// Array ranges between real nodes over loopback, and hostile array updates.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tpl.h>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawPeer;

namespace {

int CountType(const RawPeer &r, const std::string &type)
{
    int n = 0;
    for (const auto &m : r.received) n += m.type == type;
    return n;
}

// An array update image as any sender could build it.
std::string ArrayImage(const char *name, int start, int end, const std::vector<int32_t> &words,
                       int extraBytes = 0)
{
    char format[] = "siiiB";
    char *n = const_cast<char *>(name);
    int onDemand = 1;
    std::vector<char> bytes(words.size() * 4 + extraBytes, 0);
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), words.size() * 4);
    tpl_bin bin;
    bin.addr = bytes.data();
    bin.sz = (uint32_t)bytes.size();
    tpl_node *tn = tpl_map(format, &n, &onDemand, &start, &end, &bin);
    tpl_pack(tn, 0);
    void *image = nullptr;
    size_t size = 0;
    tpl_dump(tn, TPL_MEM, &image, &size);
    tpl_free(tn);
    std::string out((const char *)image, size);
    free(image);
    return out;
}

std::vector<var> Words(const var *a, int n) { return std::vector<var>(a, a + n); }

}  // namespace

// A client's range reaches the server and, forwarded, every client; words
// are copied exactly and only the integer parts of start and end count.
class ArrayForwarding : public ::testing::TestWithParam<bool> {};

TEST_P(ArrayForwarding, RangeIsWrittenExactlyEverywhere)
{
    const bool clientServer = GetParam();
    Game g;
    Node &srv = g.AddServer("srv", clientServer);
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    for (Node *n : {&srv, &c1, &c2}) n->eng.DefineArray("arr", 8, 11);
    var *src = c1.eng.Var("arr");
    src[2] = 12345;
    src[3] = INT32_MIN + 1;
    src[4] = -7;

    EXPECT_EQ(c1.api.Vorlan_SendArray(_VAR(0), c1.S("arr"), _VAR(2.7), _VAR(4.2)), 0);
    const std::vector<var> want = {11, 11, 12345, INT32_MIN + 1, -7, 11, 11, 11};
    ASSERT_TRUE(g.RunUntil([&] { return Words(c2.eng.Var("arr"), 8) == want; }, 300));
    EXPECT_EQ(Words(srv.eng.Var("arr"), 8), want);

    // Addressed to c2 only: the server still writes and forwards it.
    src[0] = 99;
    c1.api.Vorlan_SendArray(_VAR(c2.ClientId()), c1.S("arr"), 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return c2.eng.Var("arr")[0] == 99; }, 300));
    EXPECT_EQ(srv.eng.Var("arr")[0], 99);
}

INSTANTIATE_TEST_SUITE_P(PureAndClientServer, ArrayForwarding, ::testing::Bool());

TEST(ArrayUpdates, SenderRefusesRangesOutsideTheArrayAndImagesOverOneMessage)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    srv.api.Vorlan_Debug(_VAR(1));
    srv.eng.DefineArray("arr", 10);
    srv.eng.DefineArray("big", 300);
    srv.eng.DefineVar("hp");
    srv.eng.DefineString("title", "t");

    const struct { const char *name; int start, end; } refused[] = {
        {"arr", 8, 10},      // one past the end
        {"arr", -1, 2},      // before the start
        {"arr", 10, 10},
        {"hp", 0, 0},        // a var is no array
        {"title", 0, 0},
        {"nosuch", 0, 0},
        {"big", 0, 246},     // 247 words: the image needs 1025 bytes
        {"big", 0, 299},
        {"arr", 5, 4},       // end below start: nothing, silently
    };
    for (const auto &r : refused)
        EXPECT_EQ(srv.api.Vorlan_SendArray(0, srv.S(r.name), _VAR(r.start), _VAR(r.end)), 0);
    EXPECT_TRUE(srv.eng.LogContains("refused"));

    srv.api.Vorlan_SendArray(0, srv.S("big"), 0, _VAR(245));   // 246 words still fit
    ASSERT_TRUE(g.RunUntil([&] { return CountType(raw, "EUA") > 0; }, 300));
    g.Run(10);
    EXPECT_EQ(CountType(raw, "EUA"), 1);
}

TEST(ArrayUpdates, ReceiverRefusesUpdatesThatLeaveItsArray)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    srv.api.Vorlan_Debug(_VAR(1));
    var *arr = srv.eng.DefineArray("arr", 4, 5);
    var *hp = srv.eng.DefineVar("hp", 6);
    var *done = srv.eng.DefineArray("done", 1, 0);

    const std::string refused[] = {
        ArrayImage("arr", 2, 4, {1, 2, 3}),   // runs one past the end
        ArrayImage("arr", -1, 0, {1, 2}),     // starts before it
        ArrayImage("arr", INT_MAX, INT_MAX, {1}),
        ArrayImage("arr", 0, 0, {}),          // no words
        ArrayImage("arr", 0, 0, {1}, 2),      // not whole words
        ArrayImage("hp", 0, 0, {1}),          // a var is no array
        ArrayImage("nosuch", 0, 0, {1}),
        ArrayImage("", 0, 0, {1}),
        std::string("garbage"),
        ArrayImage("arr", 0, 0, {1}).substr(0, 30),   // cut short
    };
    const int word = raw.Id() * 64;
    for (const auto &image : refused) raw.Send(word, "EUA", image);
    raw.Send(word, "EUA", ArrayImage("done", 0, 0, {42}));
    ASSERT_TRUE(g.RunUntil([&] { return done[0] == 42; }, 300));
    EXPECT_EQ(Words(arr, 4), std::vector<var>(4, 5));
    EXPECT_EQ(*hp, 6);
    EXPECT_TRUE(srv.eng.LogContains("refused"));
    g.Run(10);
    // "hp" and "nosuch" name no array of the server: it passes them on unwritten.
    EXPECT_EQ(CountType(raw, "EUA"), 3) << "only well-formed updates are forwarded";
}
