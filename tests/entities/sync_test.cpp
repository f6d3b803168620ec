// Join synchronisation: a late joiner gets every entity; single-entity requests.
#include "entity_helpers.h"

using namespace ent;

namespace {

struct Joining : ::testing::Test {
    Game g;
    Node *srv = nullptr, *c1 = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        c1 = &g.AddClient("c1");
        ASSERT_TRUE(g.RunUntilConnected(500));
        DefineEverywhere(g, "fly");
    }
    ENTITY *On(Node &n, ENTITY *e) { return WithServerPart(n, Id(e) / 1000); }
};

}  // namespace

TEST_F(Joining, LateJoinerReceivesCreationsThenListThenAttributesThenSkills)
{
    ENTITY *level = Register(*srv);
    ASSERT_EQ(Id(level), 1001);
    ENTITY *a = Create(*c1, "a.mdl", 1, 2, 3, "fly");
    ENTITY *b = Create(*c1, "b.mdl", 4, 5, 6);
    ASSERT_TRUE(g.RunUntil([&] { return Id(a) > 1000 && Id(b) > 1000; }, 300));
    g.Run(5);

    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 300));
    g.Run(5);
    const int rid = raw.Id();
    raw.received.clear();
    raw.Send(rid * 64 + rid, "SYNC", "0:0");
    ASSERT_TRUE(g.RunUntil([&] { return raw.received.size() >= 11; }, 300));
    g.Run(5);

    // The answer ends with SYD and the number of entities it carried.
    std::vector<std::string> order;
    for (auto &m : raw.received) order.push_back(m.type);
    EXPECT_EQ(order, (std::vector<std::string>{"ECR", "ECR", "OWN", "SYNCENT", "EUT", "EUT", "EUT",
                                               "EUS", "EUS", "EUS", "SYD"}));
    ASSERT_EQ(raw.received.size(), 11u);
    EXPECT_EQ(raw.received[10].data, "3");
    EXPECT_EQ(raw.received[0].data, std::to_string(Id(a)) + ":a.mdl:1.0:2.0:3.0:fly");
    EXPECT_EQ(raw.received[1].data, std::to_string(Id(b)) + ":b.mdl:4.0:5.0:6.0:");
    // The creators, which the ECRs cannot carry: both are c1's.
    int32_t oid = 0, creator = 0;
    std::string owners = DumpImage([&] {
        tpl_node *tn = tpl_map((char *)"A(i)A(i)", &oid, &creator);
        for (int id : {Id(a), Id(b)}) {
            oid = id;
            creator = c1->ClientId();
            tpl_pack(tn, 1);
            tpl_pack(tn, 2);
        }
        return tn;
    }());
    EXPECT_EQ(raw.received[2].data, owners);
    for (int k = 4; k < 7; k++) {
        Eut img;
        ASSERT_TRUE(DecodeEut(raw.received[k].data, &img));
        EXPECT_EQ(img.mask, 65535);
        EXPECT_EQ(img.onDemand, 1);
        EXPECT_EQ(img.reals.size(), 22u);
        EXPECT_EQ(img.ints.size(), 9u);
    }
    for (int k = 7; k < 10; k++) {
        int id, od, first, last;
        ASSERT_TRUE(DecodeEus(raw.received[k].data, &id, &od, &first, &last));
        EXPECT_EQ(first, 0);
        EXPECT_EQ(last, 99);
        EXPECT_EQ(od, 1);
    }
    for (auto &m : raw.received) EXPECT_EQ(m.receiver, 0);
}

// A real late joiner: it ends with every entity, its full state, the server
// as creator, and loses a registered entity that the server no longer has.
TEST_F(Joining, LateJoinerEndsWithTheServersEntitiesAndState)
{
    Register(*srv);                                            // 1001
    ENTITY *gone = Register(*srv);                             // 2002, removed before the join
    ENTITY *door = Register(*srv);                             // 3003
    ENTITY *a = Create(*c1, "a.mdl", 1, 2, 3, "fly");
    ASSERT_TRUE(g.RunUntil([&] { return Id(a) > 1000; }, 300));
    c1->api.Vorlan_ent_morph(a, c1->S("a2.mdl"));
    a->word[13] = 77;
    a->word[37 + 49] = 5050;                                   // skill 50
    a->word[4] = _VAR(8.5);                                    // moved since the creation
    c1->api.Vorlan_SendEntity(0, a, _VAR(65535));
    c1->api.Vorlan_SendSkills(0, a, _VAR(1), _VAR(100));
    srv->api.Vorlan_ent_remove(gone);
    door->word[13] = 31;
    ASSERT_TRUE(g.RunUntil([&] { return On(*srv, a)->word[86] == 5050; }, 300));

    Node &late = g.AddClient("late");
    ASSERT_TRUE(g.RunUntilConnected(500));
    late.eng.DefineFunction("fly", [](intptr_t, intptr_t, intptr_t, intptr_t) { return (intptr_t)0; });
    for (int i = 0; i < 3; i++) Register(late);                // the level loads the same three
    ASSERT_EQ(late.api.Vorlan_Synchronize(_VAR(7)), _VAR(1));
    ENTITY *copy = nullptr;
    ASSERT_TRUE(g.RunUntil([&] {
        copy = On(late, a);
        return copy && copy->word[86] == 5050 && WithId(late, 2002) == nullptr;
    }, 300));
    g.Run(5);
    EXPECT_EQ(late.eng.ModelOf(copy), "a2.mdl");
    EXPECT_EQ(late.eng.FunctionOf(copy), late.eng.Function("fly"));
    EXPECT_EQ(copy->word[4], _VAR(8.5));
    EXPECT_EQ(copy->word[13], 77);
    EXPECT_EQ(late.api.Vorlan_CreatorId(copy), _VAR(1));       // the OWN list names c1, as everywhere
    EXPECT_NE(WithId(late, 1001), nullptr);
    ASSERT_NE(WithId(late, 3003), nullptr);
    EXPECT_EQ(WithId(late, 3003)->word[13], 31);               // registered ones get full state too
    EXPECT_EQ(Replicated(late), 3);

    // The surviving registered entities now carry the server's word 0.
    late.api.Vorlan_Debug(_VAR(99));
    late.api.Vorlan_Dump();
    EXPECT_TRUE(late.eng.LogContains("ENTITY:ID:3003  z:3  my:3003  h:" + std::to_string(door->word[0])));

    // A second synchronisation changes nothing.
    late.api.Vorlan_Synchronize(_VAR(0));
    g.Run(20);
    EXPECT_EQ(Replicated(late), 3);
}

TEST_F(Joining, SingleEntityRequestsAnswerOnlyTheRequester)
{
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected(500));
    ENTITY *e = Create(*srv, "a.mdl", 0, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e) && On(c2, e); }, 300));
    g.Run(5);
    for (int k = 1; k <= 10; k++) e->word[36 + k] = 900 + k;   // skill 1 is tracked, 2..10 are not
    e->word[7] = _VAR(2.5);
    g.Run(5);

    EXPECT_EQ(srv->api.Vorlan_SynchronizeEntity(e, _VAR(2)), 0);       // not on the server
    EXPECT_EQ(c1->api.Vorlan_SynchronizeEntity(On(*c1, e), 0), 0);
    EXPECT_EQ(c1->api.Vorlan_SynchronizeEntity(nullptr, _VAR(2)), 0);
    EXPECT_EQ(c1->api.Vorlan_SynchronizeEntity(On(*c1, e), _VAR(2)), _VAR(1));
    c1->api.Vorlan_SynchronizeSkills(On(*c1, e), _VAR(3), _VAR(5));
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e)->word[41] == 905 && On(*c1, e)->word[7] == _VAR(2.5); }, 300));
    g.Run(10);
    EXPECT_EQ(On(*c1, e)->word[39], 903);
    EXPECT_EQ(On(*c1, e)->word[42], 0);                                // skill 6 was not asked for
    EXPECT_EQ(On(c2, e)->word[39], 0);                                 // only the requester
    EXPECT_EQ(On(c2, e)->word[7], 0);
    EXPECT_EQ(On(c2, e)->word[37], 901);                               // the tracker's skill 1

    c1->api.Vorlan_SynchronizeSkills(On(*c1, e), _VAR(0), _VAR(200));  // refused by the server
    g.Run(10);
    EXPECT_EQ(On(*c1, e)->word[38], 0);
}

TEST(JoinSync, ServerWithoutOwnClientSendsNoRequest)
{
    Game g;
    Node &srv = g.AddServer();
    EXPECT_EQ(srv.api.Vorlan_Synchronize(_VAR(1)), _VAR(1));
    ENTITY *e = Create(srv, "a.mdl", 0, 0, 0);
    EXPECT_EQ(srv.api.Vorlan_SynchronizeSkills(e, _VAR(1), _VAR(2)), 0);
}

// The list travels only from the server: a SYNCENT that a client forges does
// not make the server drop its registered entities, nor reach other clients.
TEST_F(Joining, ForgedListChangesNothing)
{
    Register(*srv);
    Register(*c1);
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 300));
    int32_t w = 0, id = 0;
    tpl_node *tn = tpl_map((char *)"A(i)A(i)", &w, &id);
    void *img = nullptr;
    size_t sz = 0;
    tpl_dump(tn, TPL_MEM, &img, &sz);                          // the empty list
    tpl_free(tn);
    std::string empty((const char *)img, sz);
    free(img);
    const int rid = raw.Id();
    raw.Send(rid * 64, "SYNCENT", empty);
    raw.Send(rid * 64, "UPD", "");
    g.Run(20);
    EXPECT_NE(WithId(*srv, 1001), nullptr);
    EXPECT_NE(WithId(*c1, 1001), nullptr);
}

// A client's id arrives a moment after Vorlan_Connection reports the
// connection; what it sends in between carries sender 0.  The server takes
// the sender from the connection, so creating and synchronising at once works.
TEST_F(Joining, ClientActingBeforeItKnowsItsIdIsServedAsItself)
{
    ENTITY *early = Create(*srv, "early.mdl", 1, 2, 3);
    Node &late = g.AddClient("late");
    ASSERT_TRUE(g.RunUntil([&] { return (late.Connection() & 2) != 0; }, 300));
    ASSERT_EQ(late.ClientId(), 0) << "the id came with the connection; nothing left to test";
    ENTITY *mine = Create(late, "mine.mdl", 4, 5, 6);
    late.api.Vorlan_Synchronize(_VAR(1));

    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) > 1000 && On(late, early) && On(*c1, mine); }, 300));
    g.Run(10);
    const int me = late.ClientId();
    EXPECT_EQ(Replicated(late), 2);                               // no second copy of its own
    EXPECT_EQ(Replicated(*srv), 2);
    for (Node *n : {srv, c1, &late}) EXPECT_EQ(n->api.Vorlan_CreatorId(On(*n, mine)), _VAR(me)) << n->Name();
    EXPECT_EQ(late.api.Vorlan_TrackEntity(mine, _VAR(1)), _VAR(1));
    mine->word[4] = _VAR(40);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, mine)->word[4] == _VAR(40); }, 200));
}

// The join completion: a late joiner's function runs once, with the number of
// entities, when every one of them is there with its state; the marker from
// anyone but the server calls nothing.
TEST_F(Joining, LateJoinerIsToldOnceWhenEveryEntityIsApplied)
{
    const int kEntities = 12;
    std::vector<ENTITY *> made;
    for (int k = 0; k < kEntities; k++) {
        ENTITY *e = Create(*srv, "a.mdl", k, 0, 0);
        e->word[37 + 9] = 100 + k;                                 // skill 10
        made.push_back(e);
    }
    Node &late = g.AddClient("late");
    ASSERT_TRUE(g.RunUntilConnected(500));
    std::vector<int> counts;
    int appliedAtEvent = -1;
    late.eng.DefineFunction("on_synced", [&](intptr_t a, intptr_t, intptr_t, intptr_t) {
        counts.push_back(_INT((var)a));
        appliedAtEvent = 0;
        for (ENTITY *e : made) {
            ENTITY *copy = WithId(late, Id(e));
            if (copy && copy->word[4] == e->word[4] && copy->word[37 + 9] == e->word[37 + 9]) appliedAtEvent++;
        }
        return (intptr_t)0;
    });
    EXPECT_EQ(late.api.Vorlan_OnSynchronized(late.S("missing")), 0);
    ASSERT_EQ(late.api.Vorlan_OnSynchronized(late.S("on_synced")), _VAR(1));
    late.api.Vorlan_Synchronize(_VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return !counts.empty(); }, 300));
    g.Run(20);
    EXPECT_EQ(counts, std::vector<int>{kEntities});
    EXPECT_EQ(appliedAtEvent, kEntities);

    // SYD from a client: dropped at the server, neither taken there nor passed on.
    srv->eng.DefineFunction("srv_synced", [&](intptr_t, intptr_t, intptr_t, intptr_t) {
        counts.push_back(-1);
        return (intptr_t)0;
    });
    srv->api.Vorlan_OnSynchronized(srv->S("srv_synced"));
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 300));
    const int rid = raw.Id();
    raw.Send(rid * 64, "SYD", "3");
    raw.Send(rid * 64 + late.ClientId(), "SYD", "4");
    g.Run(30);
    EXPECT_EQ(counts, std::vector<int>{kEntities});
}
