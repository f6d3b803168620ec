// Entity registry and lifecycle: ids, creation, morph, removal, effects.
#include "entity_helpers.h"

using namespace ent;

namespace {

// Runs small networks of server and client nodes inside one process and checks that entities get
// matching ids, copies, models and positions on them. An id is a server part times 1000 plus the
// node's own record number, so copies of one entity are paired across nodes by Id / 1000. A
// client's creation starts with a bare record number, goes to the server, and comes back as an
// echo that supplies the server part. Messages take frames to arrive, so tests either wait on a
// condition with RunUntil or, where nothing should happen, run a fixed number of frames and then
// check that nothing changed.
struct ThreeNodes : ::testing::Test {
    Game g;
    // Null until SetUp runs; afterwards they point at nodes obtained from g, so they must not be
    // used after it is gone.
    Node *srv = nullptr, *c1 = nullptr, *c2 = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        c1 = &g.AddClient("c1");
        c2 = &g.AddClient("c2");
        // A fatal failure in SetUp makes googletest skip the test body, so tests on this fixture
        // can rely on connected nodes.
        ASSERT_TRUE(g.RunUntilConnected(500));
        DefineEverywhere(g, "f");
    }
};

}  // namespace

// ---------------------------------------------------------------- registry

TEST(EntityRegistry, RegistrationGivesIdsTillTheTableIsFullAndFreedIndexesComeBack)
{
    Game g;
    Node &srv = g.AddServer();
    std::vector<ENTITY *> es;
    // The table has 999 records, so this loop takes the last one.
    for (int i = 1; i <= 999; i++) {
        ENTITY *e = srv.eng.CreateEntity("lvl.mdl", 0, 0, 0);
        ASSERT_EQ(srv.api.Vorlan_RegisterEntity(e), _VAR(1)) << i;
        es.push_back(e);
    }
    // On the server both parts of the id are the record number, which makes it record * 1001:
    // record 2 gives 2002 and record 999 gives 999999.
    EXPECT_EQ(Id(es[0]), 1001);
    EXPECT_EQ(Id(es[1]), 2002);
    EXPECT_EQ(Id(es[2]), 3003);
    EXPECT_EQ(Id(es[998]), 999999);
    EXPECT_EQ(srv.api.Vorlan_CreatorId(es[1]), 0);

    // The 1000th entity is refused, but the engine entity itself stays alive, so it can be
    // registered again further down once a record is free.
    ENTITY *extra = srv.eng.CreateEntity("lvl.mdl", 0, 0, 0);
    EXPECT_EQ(srv.api.Vorlan_RegisterEntity(extra), 0);
    EXPECT_TRUE(srv.eng.ErrorContains("Vorlan: Too much global entities"));
    EXPECT_EQ(Create(srv, "p.mdl", 0, 0, 0), nullptr);

    // Removing record 2 frees it and moves nothing: every other id stays.
    srv.api.Vorlan_ent_remove(es[1]);
    EXPECT_FALSE(srv.eng.Alive(es[1]));
    EXPECT_EQ(Id(es[2]), 3003);
    EXPECT_EQ(Id(es[998]), 999999);
    EXPECT_EQ(srv.api.Vorlan_CreatorId(es[998]), 0);
    // The only free record is the one given up by es[1], so extra gets number 2 and the id 2002.
    EXPECT_EQ(srv.api.Vorlan_RegisterEntity(extra), _VAR(1));
    EXPECT_EQ(Id(extra), 2002);

    EXPECT_EQ(srv.api.Vorlan_RegisterEntity(nullptr), 0);
    EXPECT_TRUE(srv.eng.ErrorContains("Vorlan: no entity"));
}

TEST(EntityRegistry, HandlesAndCreatorQueries)
{
    Node n("solo");
    ENTITY *a = n.eng.CreateEntity("a.mdl", 0, 0, 0);
    ENTITY *b = n.eng.CreateEntity("b.mdl", 0, 0, 0);
    // The id word holds a plain integer, not a var, so 7 is written without _VAR. The test sets
    // the words by hand to get ids without registering anything.
    a->word[ENTITY_WORD_CLIENT_ID] = 7;
    b->word[ENTITY_WORD_CLIENT_ID] = 52003;
    EXPECT_EQ(n.api.Vorlan_Handle(nullptr), 0);
    EXPECT_EQ(n.api.Vorlan_Handle(a), 0);                     // below 1000: no handle
    EXPECT_EQ(n.api.Vorlan_Handle(b), _VAR(52003));
    // 52777 / 1000 is 52, the server part of b's 52003; the last three digits are ignored in the
    // lookup.
    EXPECT_EQ(n.api.Vorlan_PtrForHandle(_VAR(52777)), b);     // only the server part counts
    EXPECT_EQ(n.api.Vorlan_PtrForHandle(_VAR(7)), nullptr);
    // Neither has a record.
    EXPECT_EQ(n.api.Vorlan_CreatorId(b), _VAR(-1));
    EXPECT_EQ(n.api.Vorlan_CreatorId(nullptr), _VAR(-1));
    EXPECT_EQ(n.api.Vorlan_SetCreatorId(b, _VAR(3)), _VAR(-1));

    ENTITY *r = Register(n);
    // Here 0 means success and -1 means no record, unlike Vorlan_RegisterEntity, where 1 is
    // success and 0 is failure.
    EXPECT_EQ(n.api.Vorlan_SetCreatorId(r, _VAR(3)), 0);
    EXPECT_EQ(n.api.Vorlan_CreatorId(r), _VAR(3));
}

TEST(EntityRegistry, ProvisionalIdsBecomeRegisteredIdsWhenTheHostStarts)
{
    Game g;
    g.AddServer();
    Node &c = g.AddNode("late");
    ENTITY *e = Create(c, "a.mdl", 1, 2, 3);   // no host yet: provisional id 1
    ENTITY *e2 = Create(c, "b.mdl", 1, 2, 3);
    ASSERT_NE(e2, nullptr);
    EXPECT_EQ(Id(e), 1);
    EXPECT_EQ(Id(e2), 2);
    // The ids are rewritten by the time this call returns, before any connection is checked:
    // record 1 becomes 1001 and record 2 becomes 2002.
    ASSERT_TRUE(c.StartClient(g.port));
    EXPECT_EQ(Id(e), 1001);
    EXPECT_EQ(Id(e2), 2002);
    EXPECT_EQ(c.api.Vorlan_CreatorId(e), 0);
    EXPECT_EQ(c.api.Vorlan_Handle(e2), _VAR(2002));
    ASSERT_TRUE(g.RunUntilConnected(300));
    // Extra frames give a wrongly sent creation time to reach the server before the count is
    // checked.
    g.Run(20);
    EXPECT_EQ(Replicated(*g.nodes[0]), 0);                     // registered ones are not sent
}

// A creation made after the client host started but before it was connected
// goes out once the connection is up, with the entity's position by then.
TEST(EntityLifecycle, CreationBeforeTheConnectionIsSentOnceConnected)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c = g.AddClient("c");
    // Guards the premise: if the client were already connected, the creation below would not test
    // the delayed sending.
    ASSERT_EQ(c.Connection(), 0);
    ENTITY *e = Create(c, "a.mdl", 1, 2, 3);
    // Word 5 is y, created as 2. Seeing 7 on the server shows that the position is read when the
    // creation is sent, not when it was made.
    e->word[5] = _VAR(7);
    // An id above 1000 means the echo has come back, so the server must already have handled the
    // creation.
    ASSERT_TRUE(g.RunUntil([&] { return Id(e) > 1000; }, 300));
    g.Run(10);
    ENTITY *copy = WithServerPart(srv, Id(e) / 1000);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->word[5], _VAR(7));
    EXPECT_EQ(Replicated(srv), 1);
    EXPECT_EQ(srv.api.Vorlan_CreatorId(copy), _VAR(c.ClientId()));
    EXPECT_EQ(c.api.Vorlan_CreatorId(e), _VAR(c.ClientId()));
}

// ---------------------------------------------------------------- lifecycle

TEST_F(ThreeNodes, ClientCreationReachesEveryNodeAndTheEchoGivesTheCreatorTheFullId)
{
    // Different fill levels keep the two id parts apart: the server's next record is 7 and c1's is
    // 4, hence 7004. With equal counts a mix-up of the parts would go unnoticed.
    for (int i = 0; i < 6; i++) Register(*srv);
    for (int i = 0; i < 3; i++) Register(*c1);
    srv->api.Vorlan_Debug(_VAR(99));
    const int me = c1->ClientId();

    ENTITY *mine = Create(*c1, "a.mdl", 10, 20.5, -3, "f");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(Id(mine), 4);                                      // provisional: record 4
    EXPECT_EQ(c1->api.Vorlan_Handle(mine), 0);
    // Waits for c2 as well, because the echo to c1 says nothing about whether c2 has its copy yet.
    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) == 7004 && WithServerPart(*c2, 7); }, 300));

    // The client's request carries its provisional id 4; the creation the server sends out carries
    // the full 7004.
    EXPECT_TRUE(srv->eng.LogContains("Data:4:a.mdl:10.0:20.5:-3.0:f"));
    EXPECT_TRUE(srv->eng.LogContains("ECR:7004:a.mdl:10.000:20.500:-3.000:f"));
    // The server's copy keeps the creator's record number 4 in its id, whereas c2 puts its own
    // record number there.
    ENTITY *onServer = WithId(*srv, 7004);
    ENTITY *onOther = WithServerPart(*c2, 7);
    ASSERT_NE(onServer, nullptr);
    EXPECT_EQ(Id(onOther), 7001);                                // c2's own record 1
    for (Node *n : {srv, c1, c2}) {
        ENTITY *e = WithServerPart(*n, 7);
        EXPECT_EQ(n->eng.ModelOf(e), "a.mdl") << n->Name();
        EXPECT_EQ(n->eng.FunctionOf(e), n->eng.Function("f")) << n->Name();
        EXPECT_EQ(e->word[4], _VAR(10.0));
        EXPECT_EQ(e->word[5], _VAR(20.5));
        EXPECT_EQ(e->word[6], _VAR(-3.0));
        EXPECT_EQ(n->api.Vorlan_CreatorId(e), _VAR(me)) << n->Name();
    }
    // Three registered entities plus the created one; a second copy made from the echo would give
    // 5.
    EXPECT_EQ(Replicated(*c1), 4);                               // the echo made no second copy
}

TEST_F(ThreeNodes, NamesAreCutTo63AndAFunctionNameMayHoldColons)
{
    // The message fields are separated by colons and the function name comes last, so the colon in
    // it has to survive parsing.
    DefineEverywhere(g, "fx:1");
    const std::string longName(100, 'm');
    ENTITY *mine = Create(*c1, longName, 0, 0, 0, "fx:1");
    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) > 1000 && WithServerPart(*c2, Id(mine) / 1000); }, 300));
    for (Node *n : {srv, c1, c2}) {
        ENTITY *e = WithServerPart(*n, Id(mine) / 1000);
        // The creator is checked too: its own entity also ends up with the 63-character name, so
        // the nodes agree.
        EXPECT_EQ(n->eng.ModelOf(e), longName.substr(0, 63)) << n->Name();
        EXPECT_EQ(n->eng.FunctionOf(e), n->eng.Function("fx:1")) << n->Name();
    }
}

// A creation that finds no free record is undone where it fails and goes no further.
TEST_F(ThreeNodes, CreationWithoutAFreeRecordIsUndoneAndNotRelayed)
{
    // Only the server's table is filled. c1 still has free records, so its local creation succeeds
    // and the failure happens on the server.
    for (int i = 0; i < 999; i++) Register(*srv);
    ENTITY *mine = Create(*c1, "a.mdl", 0, 0, 0);
    ASSERT_NE(mine, nullptr);
    g.Run(30);
    // Still the 999 registered entities: a copy left behind by the failed creation would make it
    // 1000.
    EXPECT_EQ(srv->eng.Entities().size(), 999u);
    EXPECT_TRUE(srv->eng.ErrorContains("Vorlan: Too much global entities"));
    EXPECT_EQ(Replicated(*c2), 0);
    EXPECT_EQ(Id(mine), 1);                                      // no echo: still provisional
}

TEST_F(ThreeNodes, CreationWithoutFunctionAndMorphFromAClientReachAll)
{
    ENTITY *mine = Create(*c2, "a.mdl", 0, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return Id(mine) > 1000 && WithServerPart(*c1, Id(mine) / 1000); }, 300));
    // The server part is the same on the three nodes, while the last three digits may differ, so
    // the lookups below use s.
    const int s = Id(mine) / 1000;
    EXPECT_EQ(c1->eng.FunctionOf(WithServerPart(*c1, s)), nullptr);

    c2->api.Vorlan_ent_morph(mine, c2->S("b.mdl"));
    ASSERT_TRUE(g.RunUntil([&] {
        return srv->eng.ModelOf(WithServerPart(*srv, s)) == "b.mdl" &&
               c1->eng.ModelOf(WithServerPart(*c1, s)) == "b.mdl";
    }, 300));
    EXPECT_EQ(c2->eng.ModelOf(mine), "b.mdl");
    c2->api.Vorlan_ent_morph(nullptr, c2->S("c.mdl"));          // nothing to morph, nothing breaks
}

TEST_F(ThreeNodes, ServerRemovalRemovesEverywhereAndClientsCannotRemove)
{
    ENTITY *keep = Create(*srv, "keep.mdl", 0, 0, 0);
    ENTITY *shot = Create(*srv, "shot.mdl", 1, 1, 1);
    // The server needs no echo: its creations have their full ids as soon as the call returns.
    ASSERT_EQ(Id(keep), 1001);
    ASSERT_EQ(Id(shot), 2002);
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c1) == 2 && Replicated(*c2) == 2; }, 300));

    c1->api.Vorlan_ent_remove(WithServerPart(*c1, 2));           // a client's removal does nothing
    g.Run(5);
    EXPECT_EQ(Replicated(*c1), 2);

    srv->api.Vorlan_ent_remove(shot);
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c1) == 1 && Replicated(*c2) == 1; }, 300));
    EXPECT_NE(WithServerPart(*c1, 1), nullptr);

    // The freed index is handed out again and the clients take the new entity.
    ENTITY *again = Create(*srv, "shot2.mdl", 0, 0, 0);
    EXPECT_EQ(Id(again), 2002);
    // The counts alone could be met by a stale copy of the old shot, so the model name is compared
    // next.
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c1) == 2 && Replicated(*c2) == 2; }, 300));
    EXPECT_EQ(c1->eng.ModelOf(WithServerPart(*c1, 2)), "shot2.mdl");
}

TEST_F(ThreeNodes, EffectsFromTheServerPlayOnEveryClientOnly)
{
    var pos[3] = {_VAR(1.5), _VAR(2), _VAR(-3)};
    var vel[3] = {_VAR(0), _VAR(0.25), _VAR(4)};
    EXPECT_EQ(c1->api.Vorlan_effect(c1->S("f"), _VAR(9), pos, vel), 0);   // a client plays nothing
    EXPECT_TRUE(c1->eng.Effects().empty());
    // Returns 0 just as the refused client call does, so only the recorded effects tell the two
    // apart.
    EXPECT_EQ(srv->api.Vorlan_effect(srv->S("f"), _VAR(12), pos, vel), 0);
    ASSERT_TRUE(g.RunUntil([&] { return !c1->eng.Effects().empty() && !c2->eng.Effects().empty(); }, 300));
    for (Node *n : {srv, c1, c2}) {
        // The server is in the loop as well: it plays the effect itself, and each node plays it
        // exactly once.
        ASSERT_EQ(n->eng.Effects().size(), 1u) << n->Name();
        const auto &fx = n->eng.Effects()[0];
        EXPECT_EQ(fx.name, "f");
        EXPECT_EQ(fx.count, _VAR(12));
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(fx.pos[k], pos[k]) << n->Name() << k;
            EXPECT_EQ(fx.vel[k], vel[k]) << n->Name() << k;
        }
    }
}

// Only the server removes entities and plays effects: what a client forges
// is neither applied by the server nor passed on to the other clients.
TEST_F(ThreeNodes, RemovalsAndEffectsForgedByAClientGoNowhere)
{
    Create(*srv, "keep.mdl", 0, 0, 0);
    RawPeer &raw = g.AddRawPeer();
    // The raw peer's id is needed to build the sender value of its messages, so nothing can be
    // forged before it is assigned.
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0 && Replicated(*c1) == 1; }, 300));
    const int rid = raw.Id();
    // 1001 is the id of keep.mdl, so a server that obeyed this would lose its only entity.
    raw.Send(rid * 64, "ERM", "1001");
    raw.Send(rid * 64, "EFF", "f:3:0:0:0:0:0:0");
    raw.Send(rid * 64, "ECR", "-5:x.mdl:0:0:0:f");               // bad ids are dropped too
    // 5000000 / 1000 gives server part 5000, far above the highest record number, 999.
    raw.Send(rid * 64, "ECR", "5000000:x.mdl:0:0:0:f");
    g.Run(20);
    // A count of 1 rules out both faults at once: 0 would mean the forged removal worked, 2 that a
    // forged creation did.
    EXPECT_EQ(Replicated(*srv), 1);
    EXPECT_EQ(Replicated(*c1), 1);
    EXPECT_EQ(Replicated(*c2), 1);
    EXPECT_TRUE(c1->eng.Effects().empty());
    EXPECT_TRUE(srv->eng.Effects().empty());
}

// Projectiles: ten long-lived entities, then shots created and removed three
// at a time.  The table never fills, on the server or on any client.
TEST_F(ThreeNodes, ProjectileChurnNeverFillsTheTable)
{
    for (int i = 0; i < 10; i++) ASSERT_NE(Create(*srv, "hero.mdl", i, 0, 0), nullptr);
    STRING *shot = srv->S("shot.mdl"), *none = srv->S("");
    var pos[3] = {0, 0, 0};
    int maxServerPart = 0;
    for (int cycle = 0; cycle < 3400; cycle++) {           // 10,200 creations
        ENTITY *s[3];
        for (auto &e : s) {
            e = srv->api.Vorlan_ent_create(shot, pos, none);
            ASSERT_NE(e, nullptr) << "creation failed in cycle " << cycle;
            maxServerPart = std::max(maxServerPart, Id(e) / 1000);
        }
        // The frame between creating and removing lets the shots exist for a while instead of
        // vanishing within the same frame.
        g.Frame();
        for (auto &e : s) srv->api.Vorlan_ent_remove(e);
        g.Frame();
    }
    // Ten heroes hold records 1 to 10 and three shots at a time reuse 11 to 13. Any record not
    // given back would push this number up long before the table is full.
    EXPECT_EQ(maxServerPart, 13);
    // The loop never waits for the clients, so they may still be catching up when it ends.
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c1) == 10 && Replicated(*c2) == 10; }, 500));
    EXPECT_FALSE(srv->eng.ErrorContains("Too much"));
    EXPECT_FALSE(c1->eng.ErrorContains("Too much"));
    EXPECT_EQ(Replicated(*srv), 10);
}

// The same for shots that a client fires: the server creates its copies,
// removes them, and every node keeps finding free records.
TEST_F(ThreeNodes, ClientProjectileChurnNeverFillsTheTable)
{
    for (int i = 0; i < 10; i++) Create(*c1, "hero.mdl", i, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*srv) == 10 && Replicated(*c2) == 10; }, 300));
    STRING *shot = c1->S("shot.mdl"), *none = c1->S("");
    var pos[3] = {0, 0, 0};
    // 340 * 3 is 1,020, more than the 999 records, so losing one record per shot would fill the
    // table before the loop ends.
    for (int cycle = 0; cycle < 340; cycle++) {            // 1,020 creations
        for (int k = 0; k < 3; k++) ASSERT_NE(c1->api.Vorlan_ent_create(shot, pos, none), nullptr) << cycle;
        // Ten heroes plus three shots. Without this wait the removal loop would miss shots that
        // had not arrived yet.
        ASSERT_TRUE(g.RunUntil([&] { return Replicated(*srv) == 13; }, 100)) << cycle;
        for (ENTITY *e : srv->eng.Entities())
            if (srv->eng.ModelOf(e) == "shot.mdl") srv->api.Vorlan_ent_remove(e);
        ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c1) == 10; }, 100)) << cycle;
    }
    // Each cycle waits only for the server and c1, so c2 gets its own wait here.
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(*c2) == 10; }, 300));
    EXPECT_FALSE(c1->eng.ErrorContains("Too much"));
    EXPECT_FALSE(srv->eng.ErrorContains("Too much"));
}

// A client-server holds one copy of every entity although both of its hosts
// receive the creations, and its clients see what it creates and moves.
TEST(ClientServer, OneCopyOfEveryEntityOnTheClientServer)
{
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected(500));
    ENTITY *own = Create(cs, "own.mdl", 0, 0, 0);
    ASSERT_EQ(Id(own), 1001);
    ENTITY *theirs = Create(c1, "theirs.mdl", 0, 0, 0);
    // Waits for both directions: the echo for theirs and the arrival of own, which has server part
    // 1, on c1.
    ASSERT_TRUE(g.RunUntil([&] { return Id(theirs) > 1000 && WithServerPart(c1, 1); }, 300));
    // A duplicate made by the second host could arrive late; these frames let it show up in the
    // counts.
    g.Run(10);
    EXPECT_EQ(Replicated(cs), 2);
    EXPECT_EQ(Replicated(c1), 2);
    EXPECT_EQ(cs.api.Vorlan_TrackEntity(own, _VAR(1)), _VAR(1));
    own->word[5] = _VAR(6);
    // The lookup is dereferenced without a null check, which holds because c1 was already seen to
    // have server part 1.
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(c1, 1)->word[5] == _VAR(6); }, 200));
    cs.api.Vorlan_ent_remove(own);
    ASSERT_TRUE(g.RunUntil([&] { return Replicated(c1) == 1; }, 200));
    // What remains on both nodes is the client's own entity, theirs.
    EXPECT_EQ(Replicated(cs), 1);
}
