// Delta state: to a peer that announced it, tracked attributes go as deltas
// against the state that peer acknowledged, bit packed and quantised to the
// precision the script set; every other peer gets today's bytes.
#include "entity_helpers.h"
#include "delta_wire.h"

#include <cmath>

using namespace ent;
using harness::RawMessage;

namespace {

std::vector<RawMessage> Of(const RawPeer &p, const std::string &type)
{
    std::vector<RawMessage> out;
    for (const RawMessage &m : p.received)
        if (m.type == type) out.push_back(m);
    return out;
}

constexpr int kDelta = 4;   // Vorlan_SetStateMode bit

struct Deltas : ::testing::Test {
    Game g;
    Node *srv = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        srv->api.Vorlan_SetStateMode(_VAR(kDelta));
    }
    void Announce(RawPeer &p, const std::string &forms)
    {
        p.Send(p.Id() * 64, "CAP", forms);
        ASSERT_TRUE(g.RunUntil([&] { return !Of(p, "CAP").empty(); }, 200));
    }
    ENTITY *Tracked(int mask, double x = 1, double y = 2, double z = 3)
    {
        ENTITY *e = Create(*srv, "a.mdl", x, y, z);
        srv->api.Vorlan_TrackEntity(e, _VAR(mask));
        return e;
    }
};

}  // namespace

// A node of today (no CAP) and a batch peer without the delta bit get the
// bytes they got before, while a new node beside them takes deltas.
TEST_F(Deltas, OldNodesBesideNewOnesGetTodaysBytes)
{
    Node &fresh = g.AddClient("new");
    RawPeer &today = g.AddRawPeer();
    RawPeer &batcher = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(batcher, "1");
    EXPECT_EQ(Of(batcher, "CAP")[0].data, "75");
    ENTITY *e = Tracked(1 | 2);
    ASSERT_TRUE(g.RunUntil([&] { return WithId(fresh, Id(e)) != nullptr; }, 300));
    g.Run(5);
    today.received.clear();
    batcher.received.clear();

    e->word[4] = _VAR(10.5);
    e->word[7] = _VAR(33.3);
    ENTITY *copy = WithId(fresh, Id(e));
    ASSERT_TRUE(g.RunUntil([&] { return copy->word[4] == _VAR(10.5) && !Of(today, "EUT").empty() &&
                                        !Of(batcher, "EUB").empty(); }, 300));
    g.Run(3);
    EXPECT_EQ(copy->word[7], e->word[7]) << "exact by default";
    std::vector<double> reals;
    for (int w = 4; w <= 9; w++) reals.push_back(_FLOAT(e->word[w]));
    const std::string image = EutImage(Id(e), 0, 3, reals, {});
    EXPECT_EQ(Of(today, "EUT").back().data, image);
    const std::string item = std::string("\x01", 1) + (char)(image.size() & 255) + (char)(image.size() >> 8) + image;
    EXPECT_EQ(Of(batcher, "EUB").back().data, item);
    for (RawPeer *p : {&today, &batcher})
        EXPECT_TRUE(Of(*p, "EUD").empty() && Of(*p, "EUK").empty());
    EXPECT_GT(delta::Received(fresh, "EUP"), 0);
    EXPECT_GT(delta::Received(*srv, "EUK"), 0);
}

// A raw delta peer: the first state comes whole, an acknowledgement makes
// it the baseline (unchanged words one bit each, a small move a few), and a
// refused baseline brings the entity whole again.
TEST_F(Deltas, AnAckMovesTheBaselineARefusalBringsTheStateWhole)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    ENTITY *e = Tracked(1 | 2, 100, 200, 300);
    auto next = [&](delta::Packet *p) {
        peer.received.clear();
        EXPECT_TRUE(g.RunUntil([&] { return !Of(peer, "EUD").empty(); }, 200));
        std::vector<RawMessage> got = Of(peer, "EUD");
        ASSERT_EQ(got.size(), 1u);
        ASSERT_TRUE(delta::ReadPacket(got[0].data, p));
        ASSERT_EQ(p->items.size(), 1u);
        EXPECT_EQ(p->items[0].id, Id(e));
    };
    delta::Packet first;
    next(&first);
    EXPECT_EQ(first.items[0].base, 0);
    EXPECT_EQ(first.items[0].mask, 3);
    EXPECT_EQ(first.items[0].deltas, (std::vector<int32_t>{_VAR(100), _VAR(200), _VAR(300), 0, 0, 0}));

    peer.Send(peer.Id() * 64, "EUK", delta::Ack(first.seq));
    g.Run(3);
    e->word[5] = _VAR(200) + 3;
    delta::Packet second;
    next(&second);
    EXPECT_EQ(second.seq, first.seq + 1);
    EXPECT_TRUE(second.hasCommon);
    EXPECT_EQ(second.common, first.seq);
    EXPECT_EQ(second.items[0].base, 1);
    EXPECT_EQ(second.items[0].deltas, (std::vector<int32_t>{0, 3, 0, 0, 0, 0}));
    EXPECT_LE(Of(peer, "EUD")[0].data.size(), 12u) << "header, one item: a few bytes (today's EUT: 70)";

    // No acknowledgement of the second: the third is against the first still.
    e->word[5] = _VAR(200) + 5;
    delta::Packet third;
    next(&third);
    EXPECT_EQ(third.items[0].base, 1);
    EXPECT_EQ(third.items[0].deltas[1], 5);

    // Refused: whole again, without a change.
    peer.Send(peer.Id() * 64, "EUK", delta::Ack(third.seq, {Id(e)}));
    delta::Packet fourth;
    next(&fourth);
    EXPECT_EQ(fourth.items[0].base, 0);
    EXPECT_EQ(fourth.items[0].deltas[1], _VAR(200) + 5);

    // Acknowledgements that are not one are dropped.
    for (const std::string &bad : {std::string("\x01"), delta::Ack(0) + "xy", std::string(200, '\0')})
        peer.Send(peer.Id() * 64, "EUK", bad);
    g.Run(5);
    e->word[4] = _VAR(101);
    delta::Packet fifth;
    next(&fifth);
    EXPECT_EQ(fifth.items[0].base, 0) << "the refusal stands until an ack of a packet that held it";
}

// Loss, in today's reliable state mode: EUD travels unreliable, and a state
// the peer has not acknowledged goes again in every flush (whole while there
// is no baseline) until an acknowledgement names a packet that held it;
// then nothing more goes while nothing changes.  An acknowledgement's bits
// report the packets before its newest one: an older packet acknowledged
// only by its bit becomes the baseline all the same.
TEST_F(Deltas, UnacknowledgedStateGoesAgainUntilAPacketHoldingItIsAcknowledged)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    ENTITY *e = Tracked(1, 100, 200, 300);
    peer.received.clear();
    g.Run(6);
    std::vector<delta::Packet> got;
    for (const RawMessage &m : Of(peer, "EUD")) {
        delta::Packet p;
        ASSERT_TRUE(delta::ReadPacket(m.data, &p));
        EXPECT_FALSE(m.reliable) << "deltas are never resent by ENet";
        got.push_back(p);
    }
    ASSERT_GE(got.size(), 4u) << "no acknowledgement: the state goes again every frame";
    for (const delta::Packet &p : got) {
        ASSERT_EQ(p.items.size(), 1u);
        EXPECT_EQ(p.items[0].base, 0);
        EXPECT_EQ(p.items[0].deltas[1], _VAR(200));
    }

    // The ack names a later packet (one that held nothing) and, by its bit,
    // the first one: the first becomes the baseline, and as it held the
    // newest state nothing more is owed.
    const delta::Packet &first = got[0];
    const int newest = got.back().seq;
    peer.Send(peer.Id() * 64, "EUK", delta::Ack(newest + 1, {}, 1u << (newest + 1 - 1 - first.seq)));
    g.Run(3);
    peer.received.clear();
    g.Run(10);
    EXPECT_TRUE(Of(peer, "EUD").empty()) << "acknowledged and unchanged: nothing to send";

    e->word[6] = _VAR(300) + 2;
    ASSERT_TRUE(g.RunUntil([&] { return !Of(peer, "EUD").empty(); }, 100));
    delta::Packet moved;
    ASSERT_TRUE(delta::ReadPacket(Of(peer, "EUD")[0].data, &moved));
    ASSERT_EQ(moved.items.size(), 1u);
    EXPECT_NE(moved.items[0].base, 0);
    EXPECT_EQ(moved.items[0].deltas, (std::vector<int32_t>{0, 0, 2}));
}

// A server that runs its pass at the end of the frame (Vorlan_Flush) and a
// peer that has not acknowledged yet: the poll's own flush, between two
// passes, sends nothing again, so an entity the script moves after the poll
// goes once a frame, as its newest state, not also as the older one.
TEST_F(Deltas, AMovingEntityGoesOnceAFrameWhileItsStateIsUnacknowledged)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    ENTITY *e = Tracked(1, 100, 200, 300);
    srv->api.Vorlan_Flush();   // the pass leaves the polls
    g.Run(3);
    for (int f = 1; f <= 8; f++) {
        peer.received.clear();
        g.Frame();                          // the server's poll, then the peer reads
        e->word[4] = _VAR(100 + f);         // the script moves it after its poll
        srv->api.Vorlan_Flush();
        if (f == 1) continue;               // what the first frame's poll read
        size_t items = 0;
        for (const RawMessage &m : Of(peer, "EUD")) {
            delta::Packet p;
            ASSERT_TRUE(delta::ReadPacket(m.data, &p));
            items += p.items.size();
        }
        EXPECT_EQ(items, 1u) << "frame " << f << ": the newest state once, nothing again from the poll";
    }
}

// A server flushes twice a frame when the script ends its frame with
// Vorlan_Flush (its poll sends the relays, the end-of-frame call its tracker
// pass): what the peer has not acknowledged of an entity at rest goes once a
// frame, not in both flushes.
TEST_F(Deltas, UnacknowledgedStateGoesOncePerPollWithTheEndOfFrameCall)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    Tracked(1, 100, 200, 300);
    auto frame = [&] {
        g.Frame();
        srv->api.Vorlan_Flush();
    };
    for (int k = 0; k < 3; k++) frame();
    peer.received.clear();
    constexpr int kFrames = 8;
    for (int k = 0; k < kFrames; k++) frame();
    g.Frame();   // the peer reads what the last end-of-frame call sent
    const size_t got = Of(peer, "EUD").size();
    EXPECT_GE(got, (size_t)kFrames - 1) << "no acknowledgement: the state still goes again every frame";
    EXPECT_LE(got, (size_t)kFrames + 2) << "once a frame, not once a flush";
}

// The same for a client's entity that the server relays: the relay goes in
// the server's poll, and the end-of-frame call sends nothing of it again.
TEST_F(Deltas, ARelayedEntityGoesOnceAFrameWhileItsStateIsUnacknowledged)
{
    Node &c = g.AddClient("c");
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    ENTITY *mine = Create(c, "m.mdl", 1, 1, 1);
    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) > 1000; }, 300));
    c.api.Vorlan_TrackEntity(mine, _VAR(1));
    srv->api.Vorlan_Flush();   // the server's pass leaves its polls
    g.Run(3);
    for (int f = 1; f <= 8; f++) {
        mine->word[4] = _VAR(10 + f);       // the client moves it every frame
        peer.received.clear();
        g.Frame();
        srv->api.Vorlan_Flush();
        if (f <= 2) continue;               // the first moves on their way
        size_t items = 0;
        for (const RawMessage &m : Of(peer, "EUD")) {
            delta::Packet p;
            ASSERT_TRUE(delta::ReadPacket(m.data, &p));
            items += p.items.size();
        }
        EXPECT_EQ(items, 1u) << "frame " << f << ": the relay once, nothing again from the end-of-frame call";
    }
}

// A client-server in delta mode: a remote client takes deltas and
// acknowledges them; the server's own client, which shares its table and
// drops what its server sends, takes today's batches, so that nothing is
// owed to it for ever: once every state is acknowledged the server sends
// no more EUD while nothing changes.
TEST(DeltaForms, AClientServersOwnClientIsOwedNoDeltas)
{
    Game g;
    Node &srv = g.AddServer("server", true);
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntilConnected(500));
    srv.api.Vorlan_SetStateMode(_VAR(kDelta));
    ENTITY *e = Create(srv, "a.mdl", 1, 2, 3);
    srv.api.Vorlan_TrackEntity(e, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(c, Id(e) / 1000) != nullptr; }, 300));
    e->word[4] = _VAR(7);
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(c, Id(e) / 1000)->word[4] == _VAR(7); }, 300));
    g.Run(10);
    const long long sent = delta::Received(srv, "EUP", true);
    EXPECT_GT(sent, 0);
    g.Run(30);
    EXPECT_EQ(delta::Received(srv, "EUP", true), sent) << "acknowledged and unchanged: nothing more to send";
}

// What a hostile or confused sender puts in a delta: a baseline the
// receiver never had is refused and named in its acknowledgement; a cut or
// malformed packet changes nothing and is not acknowledged.
TEST_F(Deltas, DeltasAgainstBaselinesNotHeldAreRefused)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "9");
    ENTITY *e = Create(*srv, "b.mdl", 0, 0, 0);
    srv->api.Vorlan_SetCreatorId(e, _VAR(peer.Id()));
    const int id = Id(e);
    g.Run(3);
    peer.received.clear();
    auto acks = [&] {
        std::vector<std::pair<int, std::vector<int32_t>>> out;
        for (const RawMessage &m : Of(peer, "EUK")) {
            int seq = 0;
            std::vector<int32_t> refused;
            EXPECT_TRUE(delta::ReadAck(m.data, &seq, &refused));
            out.push_back({seq, refused});
        }
        peer.received.clear();
        return out;
    };

    // Whole, then against it.
    peer.Send(peer.Id() * 64, "EUD", delta::ForgePacket(7, {{id, -1, 1, {_VAR(4), _VAR(5), _VAR(6)}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4); }, 200));
    ASSERT_TRUE(g.RunUntil([&] { return !Of(peer, "EUK").empty(); }, 200));
    EXPECT_EQ(acks().back(), (std::pair<int, std::vector<int32_t>>{7, {}}));
    peer.Send(peer.Id() * 64, "EUD", delta::ForgePacket(8, {{id, 7, 1, {1, 0, -1}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4) + 1; }, 200));
    EXPECT_EQ(e->word[6], _VAR(6) - 1);

    // A baseline it never had.
    g.Run(3);
    peer.received.clear();
    peer.Send(peer.Id() * 64, "EUD", delta::ForgePacket(9, {{id, 77, 1, {100, 0, 0}}}));
    ASSERT_TRUE(g.RunUntil([&] { return !Of(peer, "EUK").empty(); }, 200));
    EXPECT_EQ(acks().back(), (std::pair<int, std::vector<int32_t>>{9, {id}}));
    EXPECT_EQ(e->word[4], _VAR(4) + 1);

    // Cut, a step on the angles, on an integer group or below 2, a part out
    // of range, too many items, too long: nothing applied, nothing acknowledged.
    const std::string good = delta::ForgePacket(10, {{id, 8, 1, {50, 0, 0}}});
    const std::vector<delta::Forged> many(256, delta::Forged{5, -1, 1, {1, 2, 3}});
    const std::string spoilt[] = {
        good.substr(0, good.size() - 2),
        delta::ForgePacket(10, {{id, 8, 1, {50, 0, 0}}}, 2, 64),
        delta::ForgePacket(10, {{id, 8, 1, {50, 0, 0}}}, 8, 64),
        delta::ForgePacket(10, {{id, 8, 1, {50, 0, 0}}}, 1, 1),
        delta::ForgePacket(10, {{1000 * 1000 + 1, -1, 1, {50, 0, 0}}}),
        delta::ForgePacket(10, many),
        good + std::string(1200, '\0'),
        std::string(),
    };
    for (const std::string &bad : spoilt) peer.Send(peer.Id() * 64, "EUD", bad);
    g.Run(10);
    EXPECT_EQ(e->word[4], _VAR(4) + 1);
    EXPECT_TRUE(acks().empty());
    peer.Send(peer.Id() * 64, "EUD", good);
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4) + 51; }, 200));
}

// The error table of the reference, setting by setting, between real
// nodes: a copy is within half the held step (the step in the engine's
// 1/1024 units) of the owner's value, and a value half a step off the grid
// shows that the half step is reached, so it is the largest error; angles in
// steps of bit 2 within half a 65536th of a turn and the engine's 1/1024;
// exact by default, for a step at or below 1/1024, for the integer groups,
// and again once the precision is taken back.
TEST_F(Deltas, QuantisationErrorStaysWithinTheStatedBound)
{
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntilConnected(500));
    srv->api.Vorlan_SetStateMode(_VAR(kDelta | 2));
    EXPECT_EQ(srv->api.Vorlan_SetPrecision(_VAR(2), _VAR(0.25)), 0) << "angles keep their own form";
    EXPECT_EQ(srv->api.Vorlan_SetPrecision(_VAR(8 | 16), _VAR(0.25)), 0) << "integer groups stay exact";
    EXPECT_EQ(srv->api.Vorlan_SetPrecision(_VAR(1), _VAR(-1)), 0);
    ENTITY *e = Tracked(1 | 2 | 8);
    ASSERT_TRUE(g.RunUntil([&] { return WithId(c, Id(e)) != nullptr; }, 300));
    ENTITY *copy = WithId(c, Id(e));

    struct Setting {
        double step;    // as the script passes it
        double bound;   // the reference's largest error
    };
    const Setting settings[] = {
        {0, 0},                          // default: exact
        {1.0 / 1024, 0},                 // at the engine's own step: exact
        {2.0 / 1024, 1.0 / 1024},
        {0.1, 102.0 / 1024 / 2},         // held as 102/1024 = 0.0996
        {0.25, 0.125},
        {1, 0.5},
        {16, 8},
    };
    const double values[] = {0, 0.124, -0.124, 0.126, 1000.37, -20000.6, 7.874, 2097151.999, -2097152, -0.5};
    const double angles[] = {0.003, 359.998, -45.678, 123.4567, 180, -720.25};
    for (const Setting &set : settings) {
        SCOPED_TRACE("step " + std::to_string(set.step));
        EXPECT_EQ(srv->api.Vorlan_SetPrecision(_VAR(1), _VAR(set.step)), _VAR(1));
        const double held = (int32_t)_VAR(set.step) / 1024.0;
        std::vector<double> all(std::begin(values), std::end(values));
        if (held > 1.0 / 1024) all.push_back(3 * held + held / 2);   // half a step off the grid
        double worst = 0;
        for (size_t k = 0; k < all.size(); k++) {
            e->word[4] = _VAR(all[k]);
            e->word[5] = _VAR(-all[k] / 3);
            e->word[6] = _VAR(all[k] * 0.7);
            e->word[7] = _VAR(angles[k % 6]);
            e->word[9] = _VAR(-angles[(k + 1) % 6]);
            e->word[13] = (int32_t)(0x12345678 * (k + 1));
            g.Run(4);
            for (int w = 4; w <= 6; w++) {
                double err = std::fabs(_FLOAT(copy->word[w]) - _FLOAT(e->word[w]));
                EXPECT_LE(err, set.bound) << all[k] << " word " << w;
                worst = std::max(worst, err);
            }
            for (int w = 7; w <= 9; w++) {
                double d = std::fmod(std::fabs(_FLOAT(copy->word[w]) - _FLOAT(e->word[w])), 360.0);
                EXPECT_LE(std::min(d, 360.0 - d), 360.0 / 65536 / 2 + 1.0 / 1024) << all[k] << " word " << w;
            }
            EXPECT_EQ(copy->word[13], e->word[13]);
        }
        EXPECT_EQ(worst, set.bound) << "the bound is the largest error, and it is reached";
        // From the largest word to the smallest in one move (2^31 steps at 2/1024).
        for (int32_t w : {INT32_MAX, INT32_MIN, INT32_MAX}) {
            e->word[4] = w;
            g.Run(4);
            EXPECT_LE(std::fabs(_FLOAT(copy->word[4]) - _FLOAT(w)), set.bound) << w;
        }
    }
    srv->api.Vorlan_SetPrecision(_VAR(1), 0);
    srv->api.Vorlan_SetStateMode(_VAR(kDelta));
    e->word[4] = _VAR(0.3);
    ASSERT_TRUE(g.RunUntil([&] { return copy->word[4] == e->word[4]; }, 100));
    for (int w = 4; w <= 9; w++) EXPECT_EQ(copy->word[w], e->word[w]) << w;
}

// A client that joins late gets the scene by the join answer and the
// deltas after it; deltas from a client reach the server and the others.
TEST_F(Deltas, LateJoinAndClientDeltasStillWork)
{
    Node &a = g.AddClient("a");
    ASSERT_TRUE(g.RunUntilConnected(500));
    a.api.Vorlan_SetStateMode(_VAR(kDelta));
    ENTITY *mine = Create(a, "m.mdl", 1, 1, 1);
    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) > 1000; }, 300));
    a.api.Vorlan_TrackEntity(mine, _VAR(1));
    ENTITY *e = Tracked(1);
    for (int f = 0; f < 20; f++) {
        e->word[4] = _VAR(f);
        mine->word[5] = _VAR(-f);
        g.Frame();
    }
    Node &late = g.AddClient("late");
    ASSERT_TRUE(g.RunUntilConnected(500));
    late.api.Vorlan_Synchronize(_VAR(1));
    ASSERT_TRUE(g.RunUntil([&] {
        ENTITY *x = WithId(late, Id(e)), *y = WithServerPart(late, Id(mine) / 1000);
        return x && y && x->word[4] == _VAR(19) && y->word[5] == _VAR(-19);
    }, 500));
    for (int f = 20; f < 30; f++) {
        e->word[4] = _VAR(f);
        mine->word[5] = _VAR(-f);
        g.Frame();
    }
    ASSERT_TRUE(g.RunUntil([&] {
        ENTITY *x = WithId(late, Id(e)), *y = WithServerPart(late, Id(mine) / 1000);
        return x->word[4] == _VAR(29) && y->word[5] == _VAR(-29);
    }, 300));
    EXPECT_GT(delta::Received(late, "EUP"), 0);
    EXPECT_GT(delta::Received(*srv, "EUP"), 0) << "the client's own state went as deltas too";
}

// Predicted deltas (EUP): a client of the last release (no CAP bit 64)
// beside a new one.  Each gets its own form and the exact state; the new
// one's steady movers cost a few bits each, its old neighbour's far more.
TEST_F(Deltas, PredictedDeltasForNewNodesTodaysDeltasForTheLastRelease)
{
    Node &fresh = g.AddClient("new");
    setenv("VORLAN_TEST_STATE_FORMS", "63", 1);   // read at the plug-in's load
    Node &old = g.AddClient("old");
    unsetenv("VORLAN_TEST_STATE_FORMS");
    ASSERT_TRUE(g.RunUntilConnected(500));
    std::vector<ENTITY *> movers;
    for (int k = 0; k < 30; k++) movers.push_back(Tracked(1 | 2, k * 10, 0, 0));
    auto copiesExact = [&] {
        for (Node *n : {&fresh, &old})
            for (ENTITY *e : movers) {
                ENTITY *c = WithId(*n, Id(e));
                if (!c) return false;
                for (int w = 4; w <= 9; w++)
                    if (c->word[w] != e->word[w]) return false;
            }
        return true;
    };
    ASSERT_TRUE(g.RunUntil(copiesExact, 300));
    // Steady motion, then a turn: every copy ends exact.
    for (int f = 1; f <= 90; f++) {
        for (size_t k = 0; k < movers.size(); k++) {
            movers[k]->word[4] += _VAR(f < 60 ? 3 : -2);
            movers[k]->word[5] += _VAR(1.5);
            movers[k]->word[7] += _VAR(f < 60 ? 0.25 : 1);
        }
        g.Frame();
    }
    ASSERT_TRUE(g.RunUntil(copiesExact, 300));
    EXPECT_GT(delta::Received(fresh, "EUP"), 60);
    EXPECT_EQ(delta::Received(fresh, "EUD"), -1) << "none of the old form";
    EXPECT_GT(delta::Received(old, "EUD"), 60);
    EXPECT_EQ(delta::Received(old, "EUP"), -1) << "a node of the last release gets nothing it cannot read";
    const long long predicted = delta::Received(fresh, "EUP", false, true),
                    plain = delta::Received(old, "EUD", false, true);
    EXPECT_LT(predicted * 3, plain) << predicted << " bytes of EUP against " << plain << " of EUD";
}

// EUP read from the wire: a prediction follows the baseline's own motion
// over the ticks between them, and what a hostile sender puts in one (a
// prediction from a baseline that has no prior or is too far back, the
// item before's baseline where there is none, a wrong count, bytes after
// the last item) is refused, or not acknowledged and applied no further
// than its fault.
TEST_F(Deltas, PredictionsFollowTheBaselinesMotionAndBadOnesAreRefused)
{
    RawPeer &peer = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(500));
    Announce(peer, "73");   // batches, deltas, predicted deltas
    ENTITY *e = Create(*srv, "b.mdl", 0, 0, 0);
    srv->api.Vorlan_SetCreatorId(e, _VAR(peer.Id()));
    const int id = Id(e);
    g.Run(3);
    auto send = [&](const std::string &data) { peer.Send(peer.Id() * 64, "EUP", data); };
    auto refused = [&] {
        std::vector<int32_t> out;
        for (const RawMessage &m : Of(peer, "EUK")) {
            int seq = 0;
            std::vector<int32_t> ids;
            EXPECT_TRUE(delta::ReadAck(m.data, &seq, &ids));
            out.insert(out.end(), ids.begin(), ids.end());
        }
        peer.received.clear();
        return out;
    };

    // Whole at tick 10 (4, 5, 6); against it at 11 (5, 5, 5): the motion of 1 frame.
    send(delta::ForgePredictedPacket(7, 10, {{id, -1, false, 1, {_VAR(4), _VAR(5), _VAR(6)}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4); }, 200));
    send(delta::ForgePredictedPacket(8, 11, {{id, 7, false, 1, {_VAR(1), 0, -_VAR(1)}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(5); }, 200));
    // Predicted, nothing off the prediction: one tick on (6, 5, 4), then
    // two ticks on from there (8, 5, 2), then two more against a motion of
    // two ticks (10, 5, 0).
    const struct { int seq, tick, base; int32_t x, z; } steps[] = {
        {9, 12, 8, _VAR(6), _VAR(4)}, {10, 14, 9, _VAR(8), _VAR(2)}, {11, 16, 10, _VAR(10), 0}};
    for (auto &s : steps) {
        send(delta::ForgePredictedPacket(s.seq, s.tick, {{id, s.base, true, 1, {0, 0, 0}}}));
        ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == s.x; }, 200)) << s.seq;
        EXPECT_EQ(e->word[5], _VAR(5));
        EXPECT_EQ(e->word[6], s.z);
    }
    // A small difference off the prediction, in the fine code.
    send(delta::ForgePredictedPacket(12, 17, {{id, 11, true, 1, {1, -1, 0}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(11) + 1; }, 200));
    EXPECT_EQ(e->word[5], _VAR(5) - 1);
    EXPECT_EQ(e->word[6], -_VAR(1));
    g.Run(3);
    refused();

    // Predicted from the whole state (no prior), or 65 ticks on: refused, named.
    const int32_t before = e->word[4];
    for (const std::string &bad : {delta::ForgePredictedPacket(13, 18, {{id, 7, true, 1, {0, 0, 0}}}),
                                   delta::ForgePredictedPacket(14, 17 + 65, {{id, 12, true, 1, {0, 0, 0}}})}) {
        send(bad);
        ASSERT_TRUE(g.RunUntil([&] { return refused() == std::vector<int32_t>{id}; }, 200));
        EXPECT_EQ(e->word[4], before);
    }

    // Malformed: not acknowledged, and nothing from the fault on applied.
    const std::string good = delta::ForgePredictedPacket(15, 18, {{id, 12, false, 1, {_VAR(50), 0, 0}}});
    for (const std::string &bad : {
             delta::ForgePredictedPacket(15, 18, {{id, -2, true, 1, {_VAR(50), 0, 0}}}),   // no item before, no common one
             good.substr(0, good.size() - 1)}) {
        send(bad);
        g.Run(10);
        EXPECT_EQ(e->word[4], before);
        EXPECT_TRUE(Of(peer, "EUK").empty());
    }
    // A count past the items, bytes after the last: its whole items stay.
    for (const std::string &bad : {delta::ForgePredictedPacket(15, 18, {{id, 12, false, 1, {_VAR(50), 0, 0}}}, 2),
                                   good + std::string(1, '\0')}) {
        send(bad);
        g.Run(10);
        EXPECT_EQ(e->word[4], before + _VAR(50));
        EXPECT_TRUE(Of(peer, "EUK").empty());
    }
    send(delta::ForgePredictedPacket(16, 18, {{id, 12, false, 1, {_VAR(51), 0, 0}}}));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == before + _VAR(51) && !Of(peer, "EUK").empty(); }, 200));
    int seq = 0;
    std::vector<int32_t> ids;
    ASSERT_TRUE(delta::ReadAck(Of(peer, "EUK").back().data, &seq, &ids));
    EXPECT_EQ(seq, 16);
    EXPECT_TRUE(ids.empty());
}
