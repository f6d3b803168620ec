// Negotiated entity state: a peer that announces batches gets all the state
// of a poll in one EUB message (quantised, or unreliable, when the state mode
// says so); a peer of today that announces nothing gets today's EUT and EUS
// messages, byte for byte.
#include "entity_helpers.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace ent;
using harness::RawMessage;

namespace {

// One item of a batch.
struct Item {
    int kind;
    std::string bytes;
};

bool SplitBatch(const std::string &data, std::vector<Item> *out)
{
    size_t at = 0;
    while (data.size() - at >= 3) {
        int kind = (unsigned char)data[at];
        size_t n = (unsigned char)data[at + 1] | (size_t)(unsigned char)data[at + 2] << 8;
        at += 3;
        if (data.size() - at < n) return false;
        out->push_back({kind, data.substr(at, n)});
        at += n;
    }
    return at == data.size();
}

std::vector<RawMessage> Of(const RawPeer &p, const std::string &type)
{
    std::vector<RawMessage> out;
    for (const RawMessage &m : p.received)
        if (m.type == type) out.push_back(m);
    return out;
}

int32_t Le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; k--) v = v << 8 | (unsigned char)s[at + k];
    return (int32_t)v;
}

// Frames for about `seconds` of real time: for the refresh, which waits on
// the plug-in's own clock, not on the network.
void RunFor(Game &g, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct Batches : ::testing::Test {
    Game g;
    Node *srv = nullptr, *c1 = nullptr;
    RawPeer *today = nullptr, *batcher = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        c1 = &g.AddClient("c1");
        today = &g.AddRawPeer();
        batcher = &g.AddRawPeer();
        ASSERT_TRUE(g.RunUntilConnected(500));
    }
    // The raw peer announces forms; the server answers with its own.
    void Announce(RawPeer &p, const std::string &forms)
    {
        p.Send(p.Id() * 64, "CAP", forms);
        ASSERT_TRUE(g.RunUntil([&] { return !Of(p, "CAP").empty(); }, 200));
        EXPECT_EQ(Of(p, "CAP")[0].data, "75");
    }
    // An entity of c1's that it tracks with mask, once the server has it.
    ENTITY *Tracked(int mask)
    {
        ENTITY *e = Create(*c1, "a.mdl", 1, 2, 3);
        EXPECT_TRUE(g.RunUntil([&] { return Id(e) > 1000 && WithServerPart(*srv, Id(e) / 1000); }, 300));
        c1->api.Vorlan_TrackEntity(e, _VAR(mask));
        g.Run(5);
        for (RawPeer *p : {today, batcher}) p->received.clear();
        return e;
    }
};

}  // namespace

// c1 talks batches with the server (both announce); the relayed position
// reaches a peer of today as EUT and a batch peer inside one EUB.
TEST_F(Batches, TodaysPeersGetTodaysMessagesBatchPeersOnePacket)
{
    Announce(*batcher, "1");
    EXPECT_TRUE(Of(*today, "CAP").empty()) << "nothing new reaches a peer that announced nothing";
    ENTITY *e = Tracked(1);
    ENTITY *other = Create(*srv, "b.mdl", 0, 0, 0);
    srv->api.Vorlan_TrackEntity(other, _VAR(1));
    g.Run(5);
    for (RawPeer *p : {today, batcher}) p->received.clear();

    e->word[4] = _VAR(10);
    other->word[5] = _VAR(20);
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(*srv, Id(e) / 1000)->word[4] == _VAR(10); }, 200));
    ASSERT_TRUE(g.RunUntil([&] { return Of(*today, "EUT").size() >= 2; }, 200));
    g.Run(5);

    std::vector<RawMessage> plain = Of(*today, "EUT");
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_TRUE(Of(*today, "EUB").empty());
    for (const RawMessage &m : plain) {
        Eut u;
        ASSERT_TRUE(DecodeEut(m.data, &u));
        EXPECT_EQ(u.onDemand, 0);
        EXPECT_EQ(m.sender, 0);
    }

    EXPECT_TRUE(Of(*batcher, "EUT").empty());
    std::vector<RawMessage> batches = Of(*batcher, "EUB");
    ASSERT_FALSE(batches.empty());
    std::vector<Item> items;
    for (const RawMessage &m : batches) ASSERT_TRUE(SplitBatch(m.data, &items));
    ASSERT_EQ(items.size(), 2u);
    for (const Item &it : items) {
        EXPECT_EQ(it.kind, 1);
        Eut u;
        ASSERT_TRUE(DecodeEut(it.bytes, &u));
        EXPECT_EQ(u.mask, 1);
        ASSERT_EQ(u.reals.size(), 3u);
        if (u.id / 1000 == Id(e) / 1000) EXPECT_EQ(u.reals[0], 10.0);
        else EXPECT_EQ(u.reals[1], 20.0);
    }
    // The updates of one poll share a packet.
    EXPECT_LE(batches.size(), 2u);
}

// A quantised batch: positions exact, angles to a 65536th of a turn; a node
// applies it as it would the update itself.
TEST_F(Batches, QuantisedPositionsExactAnglesWithinAStep)
{
    Announce(*batcher, "3");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected(500));
    srv->api.Vorlan_SetStateMode(_VAR(2));
    ENTITY *e = Tracked(1 | 2);
    e->word[4] = _VAR(-1234.5);
    e->word[7] = _VAR(-90.25);      // arrives as 269.75
    e->word[8] = _VAR(359.999);
    ENTITY *far = nullptr;
    ASSERT_TRUE(g.RunUntil([&] {
        far = WithServerPart(c2, Id(e) / 1000);
        return far && far->word[4] == _VAR(-1234.5);
    }, 300));
    EXPECT_NEAR(_FLOAT(far->word[7]), 269.75, 360.0 / 65536);
    EXPECT_NEAR(std::fmod(_FLOAT(far->word[8]) + 0.001, 360.0), 0.0, 360.0 / 65536 + 0.001);
    EXPECT_TRUE(Of(*today, "EUB").empty());

    std::vector<Item> items;
    ASSERT_TRUE(g.RunUntil([&] { return !Of(*batcher, "EUB").empty(); }, 100));
    for (const RawMessage &m : Of(*batcher, "EUB")) ASSERT_TRUE(SplitBatch(m.data, &items));
    ASSERT_FALSE(items.empty());
    const Item &q = items.back();
    EXPECT_EQ(q.kind, 3);
    ASSERT_EQ(q.bytes.size(), 6u + 3 * 4 + 3 * 2);
    EXPECT_EQ(Le32(q.bytes, 0) / 1000, Id(e) / 1000);
    EXPECT_EQ((unsigned char)q.bytes[4] | (unsigned char)q.bytes[5] << 8, 3);
    EXPECT_EQ(Le32(q.bytes, 6), _VAR(-1234.5));
}

// Unreliable state: entity state goes unreliable, everything else keeps the
// send mode; the refresh repeats the newest state.
TEST_F(Batches, UnreliableStateKeepsOtherMessagesReliable)
{
    Announce(*batcher, "1");
    srv->api.Vorlan_SetStateMode(_VAR(1));
    ENTITY *e = Create(*srv, "b.mdl", 0, 0, 0);
    srv->api.Vorlan_TrackEntity(e, _VAR(1));
    g.Run(5);
    for (RawPeer *p : {today, batcher}) p->received.clear();
    e->word[4] = _VAR(3);
    srv->api.Vorlan_ServerSend(0, _VAR(12), srv->S("hi"));
    ASSERT_TRUE(g.RunUntil([&] { return !Of(*today, "EUT").empty() && !Of(*batcher, "EUB").empty(); }, 200));
    EXPECT_FALSE(Of(*today, "EUT")[0].reliable);
    EXPECT_FALSE(Of(*batcher, "EUB")[0].reliable);
    ASSERT_TRUE(g.RunUntil([&] { return !Of(*today, "USR").empty(); }, 200));
    EXPECT_TRUE(Of(*today, "USR")[0].reliable);
    // Unchanged, the state comes again after 0.25 s, to either peer.
    RunFor(g, 0.45);
    EXPECT_EQ(Of(*batcher, "EUB").size(), 2u);
    EXPECT_EQ(Of(*today, "EUT").size(), 2u);
}

// Batches a peer cannot mean: cut, unknown kinds, short quantised items.
// The items before a cut and every readable one are applied; nothing else.
TEST_F(Batches, HostileBatchesApplyOnlyWhatTheyHoldWhole)
{
    Announce(*batcher, "3");
    ENTITY *e = Create(*srv, "b.mdl", 0, 0, 0);
    srv->api.Vorlan_SetCreatorId(e, _VAR(batcher->Id()));
    int id = Id(e);
    auto item = [](int kind, const std::string &b) {
        return std::string(1, (char)kind) + std::string(1, (char)(b.size() & 255)) +
               std::string(1, (char)(b.size() >> 8)) + b;
    };
    std::string good = EutImage(id, 0, 1, {4, 5, 6}, {});
    std::string data = item(9, "zz") + item(3, "short") + item(2, "not an image") + item(1, good) +
                       item(1, EutImage(id, 0, 1, {7, 8, 9}, {})).substr(0, 20);
    batcher->Send(batcher->Id() * 64, "EUB", data);
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4); }, 200));
    g.Run(5);
    EXPECT_EQ(e->word[4], _VAR(4)) << "the cut item is not applied";
    EXPECT_EQ(e->word[6], _VAR(6));
    // Relayed once to the others; what comes back to the creator in a batch
    // shared with them is the state it sent, which it drops as its own.
    EXPECT_EQ(Of(*today, "EUT").size(), 1u);
    for (const RawMessage &m : Of(*batcher, "EUB")) {
        std::vector<Item> items;
        ASSERT_TRUE(SplitBatch(m.data, &items));
        for (const Item &it : items) {
            if (it.kind == 2) continue;   // the server's own skill tracking
            ASSERT_EQ(it.kind, 1);
            Eut u;
            ASSERT_TRUE(DecodeEut(it.bytes, &u));
            EXPECT_EQ(u.reals, (std::vector<double>{4, 5, 6}));
        }
    }
}

// A client-server whose own client joins after a batch peer took slot 0:
// the forms its client side notes for the server are not slot 0's, so that
// peer keeps getting batches.
TEST(BatchForms, ClientSideOfAClientServerLeavesTheServerSlotsAlone)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &batcher = g.AddRawPeer();   // slot 0 of the server host
    ASSERT_TRUE(g.RunUntilConnected(300));
    batcher.Send(batcher.Id() * 64, "CAP", "1");
    ASSERT_TRUE(g.RunUntil([&] { return !Of(batcher, "CAP").empty(); }, 200));
    ASSERT_TRUE(srv.StartClient(g.port));   // the server's own client, announcing its forms
    ASSERT_TRUE(g.RunUntil([&] { return srv.ClientId() != 0; }, 300));
    g.Run(10);

    ENTITY *e = Create(srv, "a.mdl", 1, 2, 3);
    srv.api.Vorlan_TrackEntity(e, _VAR(1));
    g.Run(10);
    batcher.received.clear();
    e->word[4] = _VAR(10);
    ASSERT_TRUE(g.RunUntil([&] { return !Of(batcher, "EUB").empty() || !Of(batcher, "EUT").empty(); }, 200));
    EXPECT_TRUE(Of(batcher, "EUT").empty());
    EXPECT_FALSE(Of(batcher, "EUB").empty());
}

// A client that sends quantised items: the server applies them and relays
// today's EUT of the same values to a peer of today, byte for byte the image
// a tracker of those values writes.
TEST_F(Batches, QuantisedItemsFromAClientReachTodaysPeersAsTodaysImage)
{
    c1->api.Vorlan_SetStateMode(_VAR(2));
    ENTITY *e = Tracked(1 | 2);
    e->word[4] = _VAR(12.5);
    e->word[5] = _VAR(-3);
    e->word[7] = _VAR(90);          // a whole number of steps: exact
    e->word[8] = _VAR(45.01);       // the nearest step
    ENTITY *there = WithServerPart(*srv, Id(e) / 1000);
    ASSERT_TRUE(g.RunUntil([&] { return there->word[4] == _VAR(12.5) && !Of(*today, "EUT").empty(); }, 300));
    g.Run(5);
    EXPECT_EQ(there->word[7], _VAR(90));
    EXPECT_NEAR(_FLOAT(there->word[8]), 45.01, 360.0 / 65536);
    EXPECT_NE(there->word[8], _VAR(45.01)) << "the angle came as a quantised item";
    std::vector<RawMessage> plain = Of(*today, "EUT");
    ASSERT_FALSE(plain.empty());
    std::vector<double> reals;
    for (int w = 4; w <= 9; w++) reals.push_back(_FLOAT(there->word[w]));
    EXPECT_EQ(plain.back().data, EutImage(Id(there), 0, 3, reals, {}));
}
