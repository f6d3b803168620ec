// Per-client relevance: a client that reads ERV gets tracked state only for
// the entities near its avatar, its own and those of its groups; an entity
// that comes into range arrives whole, one that leaves is announced; a late
// joiner ends with the right state inside and outside the radius; a peer
// that does not announce the form, and every peer while relevance is off,
// gets today's messages.
#include "entity_helpers.h"
#include "delta_wire.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>

using namespace ent;

namespace {

constexpr double kRadius = 100;

std::vector<harness::RawMessage> Of(const RawPeer &p, const std::string &type)
{
    std::vector<harness::RawMessage> out;
    for (const harness::RawMessage &m : p.received)
        if (m.type == type) out.push_back(m);
    return out;
}

// The entity state a raw peer received, stream by stream: "EUT 0 1001"
// holds every EUT image of entity 1001 from sender 0 in arrival order,
// whether it came as a message of its own or as an item of an EUB batch;
// "types" lists the message types that carried them.  Within one stream the
// order is fixed by the frames; how streams of different entities
// interleave, and which items share a batch, follow ENet's acknowledgements
// and resends, which run on the wall clock (a loaded machine delays them),
// so two games are compared stream by stream.
std::map<std::string, std::vector<std::string>> StateStreams(const RawPeer &p)
{
    std::map<std::string, std::vector<std::string>> streams;
    auto add = [&](const std::string &type, int sender, const std::string &image) {
        // The entity id is the image's first int, after tpl's "tpl\0", its
        // length and its format string; a quantised item starts with it.
        size_t at = type == "EUQ" ? 0 : image.find('\0', 8);
        if (type != "EUQ" && at != std::string::npos) at++;
        int32_t id = 0;
        if (at != std::string::npos && at + 4 <= image.size()) std::memcpy(&id, image.data() + at, 4);
        streams[type + " " + std::to_string(sender) + " " + std::to_string(id)].push_back(image);
    };
    std::set<std::string> types;
    for (const harness::RawMessage &m : p.received) {
        if (m.type == "EUT" || m.type == "EUS") {
            add(m.type, m.sender, m.data);
        } else if (m.type == "EUB") {
            static const char *const kKinds[] = {"?", "EUT", "EUS", "EUQ"};
            size_t at = 0;
            while (m.data.size() - at >= 3) {
                int kind = (unsigned char)m.data[at];
                size_t n = (unsigned char)m.data[at + 1] | (size_t)(unsigned char)m.data[at + 2] << 8;
                at += 3;
                if (m.data.size() - at < n) break;
                add(kind >= 1 && kind <= 3 ? kKinds[kind] : kKinds[0], m.sender, m.data.substr(at, n));
                at += n;
            }
            EXPECT_EQ(at, m.data.size()) << "a batch that splits into whole items";
        } else {
            continue;
        }
        types.insert(m.type);
    }
    for (const std::string &t : types) streams["types"].push_back(t);
    return streams;
}

size_t Items(const std::map<std::string, std::vector<std::string>> &streams)
{
    size_t n = 0;
    for (const auto &s : streams)
        if (s.first != "types") n += s.second.size();
    return n;
}

// What a node's OnRelevance function was called with.
struct RelevanceCall {
    ENTITY *e;
    int in, id;
};

struct Relevance : ::testing::Test {
    Game g;
    Node *srv = nullptr;
    std::vector<RelevanceCall> calls[4];   // per client node index (1..)

    void SetUp() override
    {
        srv = &g.AddServer();
        srv->api.Vorlan_SetRelevance(_VAR(kRadius));
    }
    // A client node whose OnRelevance calls are recorded in calls[slot].
    Node &Client(const std::string &name, int slot)
    {
        Node &c = g.AddClient(name);
        c.eng.DefineFunction("on_relevance", [this, slot](intptr_t a, intptr_t b, intptr_t cc, intptr_t) {
            calls[slot].push_back({(ENTITY *)a, _INT((var)b), _INT((var)cc)});
            return (intptr_t)0;
        });
        EXPECT_EQ(c.api.Vorlan_OnRelevance(c.S("on_relevance")), _VAR(1));
        return c;
    }
    // c's avatar at x, tracked by position, once the server has it.
    ENTITY *Avatar(Node &c, double x)
    {
        ENTITY *e = Create(c, "avatar.mdl", x, 0, 0);
        EXPECT_TRUE(g.RunUntil([&] { return Id(e) > 1000 && WithServerPart(*srv, Id(e) / 1000); }, 300));
        c.api.Vorlan_TrackEntity(e, _VAR(1));
        return e;
    }
    // A server entity at x tracked by position and skill 1.
    ENTITY *Thing(double x)
    {
        ENTITY *e = Create(*srv, "thing.mdl", x, 0, 0);
        srv->api.Vorlan_TrackEntity(e, _VAR(1));
        return e;
    }
    ENTITY *On(Node &n, ENTITY *e) { return WithServerPart(n, Id(e) / 1000); }
    // The entity is in range at n as its OnRelevance calls and Vorlan_IsRelevant tell.
    bool Shown(Node &n, ENTITY *e) { return On(n, e) && n.api.Vorlan_IsRelevant(On(n, e)) == _VAR(1); }
    int Calls(int slot, ENTITY *e, int in)
    {
        int k = 0;
        for (const RelevanceCall &c : calls[slot])
            if (c.id / 1000 == Id(e) / 1000 && c.in == in) k++;
        return k;
    }
};

}  // namespace

// Entry and exit, for the server's own entities and for the client
// entities it relays: out of range an entity's moves do not reach a client;
// back in range it arrives whole (words and skills that no tracker sends,
// which only a whole state carries), after its announcement.
TEST_F(Relevance, AnEntityThatLeavesIsAnnouncedOneThatComesBackArrivesWhole)
{
    Node &a = Client("a", 1);
    Node &b = Client("b", 2);
    ASSERT_TRUE(g.RunUntilConnected(500));
    ENTITY *avA = Avatar(a, 0);
    ENTITY *avB = Avatar(b, 500);
    ENTITY *m = Thing(50);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, m) && On(b, m) && On(a, avB) && On(b, avA); }, 300));

    // The first update after the avatars came: each client hears that what
    // is far from it is out of range, nothing else.
    ASSERT_TRUE(g.RunUntil([&] { return Calls(2, m, 0) == 1 && Calls(1, avB, 0) == 1 && Calls(2, avA, 0) == 1; }, 100));
    g.Run(10);
    EXPECT_EQ(calls[1].size(), 1u);
    EXPECT_EQ(calls[2].size(), 2u);
    for (const RelevanceCall &c : calls[2]) EXPECT_EQ(c.e, WithId(b, c.id)) << "the function gets the entity and its id";
    EXPECT_TRUE(Shown(a, m));
    EXPECT_FALSE(Shown(b, m));
    EXPECT_FALSE(Shown(a, avB));
    EXPECT_TRUE(Shown(b, avB)) << "a client's own entity is always in range";

    // Inside, state flows; outside, it does not (the server's and the relay).
    m->word[4] = _VAR(60);
    avB->word[4] = _VAR(510);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, m)->word[4] == _VAR(60) && On(*srv, avB)->word[4] == _VAR(510); }, 200));
    g.Run(20);
    EXPECT_EQ(On(b, m)->word[4], _VAR(50));
    EXPECT_EQ(On(a, avB)->word[4], _VAR(500));

    // m goes over to b, with state no tracker sends.
    m->word[10] = _VAR(3);         // scale_x, an untracked group
    m->word[37 + 49] = 777;        // skill 50, outside the tracked range
    m->word[4] = _VAR(480);
    ASSERT_TRUE(g.RunUntil([&] { return Shown(b, m) && !Shown(a, m); }, 200));
    EXPECT_EQ(On(b, m)->word[4], _VAR(480));
    EXPECT_EQ(On(b, m)->word[10], _VAR(3));
    EXPECT_EQ(On(b, m)->word[37 + 49], 777);
    EXPECT_EQ(Calls(2, m, 1), 1);
    EXPECT_EQ(Calls(1, m, 0), 1);
    // What moves from now on reaches b, not a: a keeps what it had when m left.
    var left = On(a, m)->word[4];
    m->word[4] = _VAR(485);
    ASSERT_TRUE(g.RunUntil([&] { return On(b, m)->word[4] == _VAR(485); }, 200));
    g.Run(20);
    EXPECT_EQ(On(a, m)->word[4], left);

    // A relayed client entity comes into range the same way.
    avB->word[4] = _VAR(40);
    ASSERT_TRUE(g.RunUntil([&] { return Shown(a, avB) && On(a, avB)->word[4] == _VAR(40); }, 200));
    avB->word[4] = _VAR(45);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, avB)->word[4] == _VAR(45); }, 200));

    // Removal still reaches everybody, in range or not.
    int part = Id(m) / 1000;
    srv->api.Vorlan_ent_remove(m);
    ASSERT_TRUE(g.RunUntil([&] { return !WithServerPart(a, part) && !WithServerPart(b, part); }, 200));
}

// The border: an entity in range stays in until it is past the leave
// distance, so that one at the edge does not come and go with every step.
TEST_F(Relevance, AnEntityAtTheBorderDoesNotFlap)
{
    Node &a = Client("a", 1);
    ASSERT_TRUE(g.RunUntilConnected(500));
    Avatar(a, 0);
    ENTITY *m = Thing(90);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, m) != nullptr; }, 300));
    g.Run(20);
    for (double x : {101.0, 99.0, 105.0, 98.0, 108.0}) {
        m->word[4] = _VAR(x);
        ASSERT_TRUE(g.RunUntil([&] { return On(a, m)->word[4] == _VAR(x); }, 200)) << x;
    }
    EXPECT_EQ(calls[1].size(), 0u);
    m->word[4] = _VAR(120);
    ASSERT_TRUE(g.RunUntil([&] { return Calls(1, m, 0) == 1; }, 200));
    EXPECT_FALSE(Shown(a, m));
}

// A late joiner inside and outside the radius: it gets every creation and
// the join's whole state, then the announcement of what is out of its
// range; from then on only what is in range moves at it, and what comes
// into range arrives with its current state.
TEST_F(Relevance, ALateJoinerGetsTheRightStateInsideAndOutsideTheRadius)
{
    ENTITY *near = Thing(30);
    ENTITY *far = Thing(400);
    g.Run(10);
    far->word[4] = _VAR(410);
    g.Run(10);

    Node &c = Client("late", 1);
    ASSERT_TRUE(g.RunUntilConnected(500));
    ENTITY *av = Avatar(c, 0);
    c.api.Vorlan_Synchronize(0);
    ASSERT_TRUE(g.RunUntil([&] { return On(c, near) && On(c, far) && Calls(1, far, 0) == 1; }, 300));
    g.Run(10);
    EXPECT_EQ(On(c, far)->word[4], _VAR(410)) << "the join's answer carried its state";
    EXPECT_TRUE(Shown(c, near));
    EXPECT_FALSE(Shown(c, far));
    EXPECT_EQ(Calls(1, near, 0), 0);

    near->word[4] = _VAR(35);
    far->word[4] = _VAR(420);
    ASSERT_TRUE(g.RunUntil([&] { return On(c, near)->word[4] == _VAR(35); }, 200));
    g.Run(20);
    EXPECT_EQ(On(c, far)->word[4], _VAR(410));

    // The joiner walks over to far.
    av->word[4] = _VAR(380);
    ASSERT_TRUE(g.RunUntil([&] { return Shown(c, far) && !Shown(c, near); }, 300));
    EXPECT_EQ(On(c, far)->word[4], _VAR(420));
}

// Groups: an entity in one of a client's groups is relevant at any
// distance; one of another group is not.  Group and avatar settings take
// effect at the next pass.
TEST_F(Relevance, GroupsAndANamedAvatar)
{
    Node &a = Client("a", 1);
    ASSERT_TRUE(g.RunUntilConnected(500));
    Avatar(a, 0);
    ENTITY *team = Thing(900);
    ENTITY *other = Thing(900);
    ENTITY *post = Thing(2000);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, team) && On(a, other) && On(a, post); }, 300));
    EXPECT_EQ(srv->api.Vorlan_SetEntityGroup(team, _VAR(3)), _VAR(1));
    EXPECT_EQ(srv->api.Vorlan_SetEntityGroup(other, _VAR(4)), _VAR(1));
    EXPECT_EQ(srv->api.Vorlan_SetClientGroups(_VAR(a.ClientId()), _VAR(1 << 2)), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return Calls(1, other, 0) == 1 && Calls(1, post, 0) == 1; }, 100));
    g.Run(10);
    EXPECT_EQ(Calls(1, team, 0), 0);
    team->word[4] = _VAR(950);
    other->word[4] = _VAR(950);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, team)->word[4] == _VAR(950); }, 200));
    g.Run(20);
    EXPECT_EQ(On(a, other)->word[4], _VAR(900));

    // The script names post as a's avatar: what is near post is in range now.
    EXPECT_EQ(srv->api.Vorlan_SetAvatar(_VAR(a.ClientId()), post), _VAR(1));
    ENTITY *byPost = Thing(1990);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, byPost) && Shown(a, post) && !Shown(a, other); }, 200));
    byPost->word[4] = _VAR(1980);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, byPost)->word[4] == _VAR(1980); }, 200));

    // Bad settings change nothing.
    struct Bad { const char *what; var result; };
    const Bad bad[] = {
        {"group 21", srv->api.Vorlan_SetEntityGroup(team, _VAR(21))},
        {"group -1", srv->api.Vorlan_SetEntityGroup(team, _VAR(-1))},
        {"no entity", srv->api.Vorlan_SetEntityGroup(nullptr, _VAR(1))},
        {"mask of 21 bits", srv->api.Vorlan_SetClientGroups(_VAR(a.ClientId()), _VAR(1 << 20))},
        {"no such client", srv->api.Vorlan_SetClientGroups(_VAR(40), _VAR(1))},
        {"avatar of no client", srv->api.Vorlan_SetAvatar(_VAR(40), post)},
        {"on a client", a.api.Vorlan_SetAvatar(_VAR(a.ClientId()), nullptr)},
    };
    for (const Bad &b : bad) EXPECT_EQ(b.result, 0) << b.what;
}

// A peer that does not announce the form gets today's bytes even while
// relevance filters for the others, and even with an avatar far from
// everything; one that announces it gets ERV.  With relevance off every
// peer gets today's bytes.
TEST_F(Relevance, OldPeersAndRelevanceOffGetTodaysBytes)
{
    struct Case {
        const char *name;
        double radius;
        const char *forms;
        int wire;        // the messages of today it gets: 0 plain, 1 batches; -1 filtered
    };
    const Case cases[] = {
        {"off, peer that announced nothing", 0, nullptr, 0},
        {"on, peer that announced nothing", kRadius, nullptr, 0},
        {"off, peer of today's forms", 0, "7", 1},
        {"on, peer of today's forms", kRadius, "7", 1},
        {"off, peer that reads ERV", 0, "23", 1},
        {"on, peer that reads ERV", kRadius, "23", -1},
    };
    std::map<std::string, std::vector<std::string>> todays[2];   // per wire: what it got with relevance off
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Game gg;
        Node &s = gg.AddServer();
        s.api.Vorlan_SetRelevance(_VAR(k.radius));
        Node &newer = gg.AddClient("new");
        RawPeer &raw = gg.AddRawPeer();
        ASSERT_TRUE(gg.RunUntilConnected(500));
        if (k.forms) {
            raw.Send(raw.Id() * 64, "CAP", k.forms);
            ASSERT_TRUE(gg.RunUntil([&] { return !Of(raw, "CAP").empty(); }, 200));
        }
        ENTITY *av = Create(newer, "avatar.mdl", 0, 0, 0);
        ASSERT_TRUE(gg.RunUntil([&] { return Id(av) > 1000; }, 300));
        newer.api.Vorlan_TrackEntity(av, _VAR(1));
        var far[3] = {_VAR(5000), 0, 0};
        ENTITY *post = s.api.Vorlan_ent_create(s.S("post.mdl"), far, s.S(""));
        s.api.Vorlan_SetAvatar(_VAR(raw.Id()), post);
        var at[3] = {_VAR(20), 0, 0};
        ENTITY *m = s.api.Vorlan_ent_create(s.S("thing.mdl"), at, s.S(""));
        s.api.Vorlan_TrackEntity(m, _VAR(1));
        gg.Run(20);

        for (int step = 1; step <= 5; step++) {
            m->word[4] = _VAR(20 + step);
            av->word[4] = _VAR(step);
            gg.Run(12);
        }
        gg.Run(20);
        const std::map<std::string, std::vector<std::string>> got = StateStreams(raw);
        if (k.wire < 0) {
            // Both entities are far from its avatar: announced, then silent.
            EXPECT_EQ(Of(raw, "ERV").size(), 2u);
            EXPECT_LT(Items(got), Items(todays[1]));
            continue;
        }
        EXPECT_TRUE(Of(raw, "ERV").empty());
        std::map<std::string, std::vector<std::string>> &today = todays[k.wire];
        if (today.empty()) {
            today = got;
            EXPECT_GE(Items(today), 10u) << "every move of both entities";
        } else {
            EXPECT_EQ(got, today);
        }
    }
}

// The same rules with delta state on the server and the clients: inside,
// the moves arrive as deltas; outside, none does, and nothing still owed
// for the entity that left follows it; back in range the entity arrives
// whole, and the deltas go on.
struct RelevanceDeltas : Relevance {
    void SetUp() override
    {
        Relevance::SetUp();
        srv->api.Vorlan_SetStateMode(_VAR(4));
    }
};

TEST_F(RelevanceDeltas, EntryExitAndDeltasTogether)
{
    Node &a = Client("a", 1);
    Node &b = Client("b", 2);
    ASSERT_TRUE(g.RunUntilConnected(500));
    a.api.Vorlan_SetStateMode(_VAR(4));
    b.api.Vorlan_SetStateMode(_VAR(4));
    ENTITY *avA = Avatar(a, 0);
    ENTITY *avB = Avatar(b, 500);
    ENTITY *m = Thing(50);
    ASSERT_TRUE(g.RunUntil([&] { return On(a, m) && On(b, m) && On(a, avB) && On(b, avA); }, 300));
    ASSERT_TRUE(g.RunUntil([&] { return !Shown(b, m) && !Shown(a, avB); }, 100));

    for (int f = 1; f <= 10; f++) {
        m->word[4] = _VAR(50 + f);
        avB->word[4] = _VAR(500 + f);
        g.Frame();
    }
    ASSERT_TRUE(g.RunUntil([&] { return On(a, m)->word[4] == _VAR(60) && On(*srv, avB)->word[4] == _VAR(510); }, 200));
    g.Run(20);
    EXPECT_EQ(On(b, m)->word[4], _VAR(50));
    EXPECT_EQ(On(a, avB)->word[4], _VAR(500));
    EXPECT_GT(delta::Received(a, "EUP"), 0);
    EXPECT_GT(delta::Received(*srv, "EUP"), 0) << "b's avatar came to the server as deltas";

    m->word[10] = _VAR(3);   // an untracked group: only a whole state carries it
    m->word[4] = _VAR(480);
    ASSERT_TRUE(g.RunUntil([&] { return Shown(b, m) && !Shown(a, m); }, 200));
    ASSERT_TRUE(g.RunUntil([&] { return On(b, m)->word[4] == _VAR(480); }, 200));
    EXPECT_EQ(On(b, m)->word[10], _VAR(3));
    var left = On(a, m)->word[4];
    for (int f = 1; f <= 5; f++) {
        m->word[4] = _VAR(480 + f);
        g.Frame();
    }
    ASSERT_TRUE(g.RunUntil([&] { return On(b, m)->word[4] == _VAR(485); }, 200));
    g.Run(20);
    EXPECT_EQ(On(a, m)->word[4], left);
}
