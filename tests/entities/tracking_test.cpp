// Entity tracking and explicit updates: attribute groups, skills, echoes, hostile images.
#include "entity_helpers.h"

using namespace ent;

namespace {

struct Tracking : ::testing::Test {
    Game g;
    Node *srv = nullptr, *c1 = nullptr, *c2 = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        c1 = &g.AddClient("c1");
        c2 = &g.AddClient("c2");
        ASSERT_TRUE(g.RunUntilConnected(500));
    }
    // An entity that c1 creates, once every node has it with its full id.
    ENTITY *CreatedByC1()
    {
        ENTITY *e = Create(*c1, "a.mdl", 1, 2, 3);
        bool ok = g.RunUntil([&] { return Id(e) > 1000 && WithServerPart(*c2, Id(e) / 1000); }, 300);
        EXPECT_TRUE(ok);
        g.Run(3);   // the default skill images settle
        return e;
    }
    ENTITY *On(Node &n, ENTITY *e) { return WithServerPart(n, Id(e) / 1000); }
};

}  // namespace

TEST_F(Tracking, ChangedPositionIsSentOnceAndNothingWhileUnchanged)
{
    ENTITY *e = CreatedByC1();
    c1->api.Vorlan_Debug(_VAR(99));
    EXPECT_EQ(c1->api.Vorlan_TrackEntity(e, _VAR(1)), _VAR(1));
    g.Run(10);                                       // the first pass sends the current state
    EXPECT_EQ(c1->eng.LogCount("PollTrackEnt"), 1);

    e->word[4] = _VAR(50.25);
    e->word[6] = _VAR(-7);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[4] == _VAR(50.25); }, 200));
    g.Run(20);
    EXPECT_EQ(c1->eng.LogCount("PollTrackEnt"), 2);
    EXPECT_EQ(On(*srv, e)->word[4], _VAR(50.25));
    EXPECT_EQ(On(*srv, e)->word[6], _VAR(-7));
    EXPECT_EQ(On(*c2, e)->word[6], _VAR(-7));
    EXPECT_EQ(On(*c2, e)->word[7], 0);               // groups outside the mask stay

    EXPECT_EQ(c1->api.Vorlan_UntrackEntity(e, _VAR(1)), _VAR(1));
    e->word[4] = _VAR(1);
    g.Run(20);
    EXPECT_EQ(On(*c2, e)->word[4], _VAR(50.25));
}

TEST_F(Tracking, OnlyTheCreatorOrTheServerMayTrack)
{
    ENTITY *e = CreatedByC1();
    EXPECT_EQ(c2->api.Vorlan_TrackEntity(On(*c2, e), _VAR(1)), 0);
    EXPECT_EQ(srv->api.Vorlan_TrackEntity(On(*srv, e), _VAR(1)), _VAR(1));
    EXPECT_EQ(c1->api.Vorlan_TrackEntity(e, 0), 0);
    EXPECT_EQ(c1->api.Vorlan_TrackEntity(nullptr, _VAR(1)), 0);
    EXPECT_EQ(c1->api.Vorlan_UntrackEntity(e, 0), 0);
}

// Every group round-trips exactly, and the image carries the values in the
// order of the group table (mask 1024 backwards: 23, 22, 21).
TEST_F(Tracking, EveryGroupArrivesAndTheImageKeepsTheGroupOrder)
{
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(300));
    ENTITY *e = Create(*srv, "a.mdl", 0, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e) != nullptr; }, 300));
    g.Run(3);
    for (int w = 4; w <= 34; w++) e->word[w] = (w % 2 ? -1 : 1) * (w * 1000 + 7);
    raw.received.clear();
    srv->api.Vorlan_SendEntity(0, e, _VAR(65535));
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e)->word[34] == e->word[34]; }, 300));
    for (int w = 4; w <= 34; w++) {
        EXPECT_EQ(On(*c1, e)->word[w], e->word[w]) << "word " << w;
        EXPECT_EQ(On(*c2, e)->word[w], e->word[w]) << "word " << w;
    }
    ASSERT_TRUE(g.RunUntil([&] { for (auto &m : raw.received) if (m.type == "EUT") return true; return false; }, 100));
    Eut img;
    for (auto &m : raw.received)
        if (m.type == "EUT") { ASSERT_TRUE(DecodeEut(m.data, &img)); }
    EXPECT_EQ(img.id, Id(e));
    EXPECT_EQ(img.onDemand, 1);
    EXPECT_EQ(img.mask, 65535);
    std::vector<int> ints;
    for (int w : {13, 14, 15, 16, 23, 22, 21, 24, 25}) ints.push_back(e->word[w]);
    EXPECT_EQ(img.ints, ints);
    std::vector<double> reals;
    for (int w : {4, 5, 6, 7, 8, 9, 10, 11, 12, 17, 18, 19, 20, 26, 27, 28, 29, 30, 31, 32, 33, 34})
        reals.push_back(e->word[w] / 1024.0);
    EXPECT_EQ(img.reals, reals);

    // Mask 16384 selects no group: a header without values, applied as nothing.
    raw.received.clear();
    srv->api.Vorlan_SendEntity(0, e, _VAR(16384));
    ASSERT_TRUE(g.RunUntil([&] { for (auto &m : raw.received) if (m.type == "EUT") return true; return false; }, 100));
    Eut empty;
    for (auto &m : raw.received)
        if (m.type == "EUT") { ASSERT_TRUE(DecodeEut(m.data, &empty)); }
    EXPECT_EQ(empty.mask, 16384);
    EXPECT_TRUE(empty.reals.empty());
    EXPECT_TRUE(empty.ints.empty());
}

TEST_F(Tracking, SkillOneIsWatchedByDefaultAndTheRangeMoves)
{
    ENTITY *e = CreatedByC1();
    e->word[37] = 111;                                            // skill 1
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[37] == 111; }, 200));
    EXPECT_EQ(On(*srv, e)->word[37], 111);

    c1->api.Vorlan_TrackSkills(e, _VAR(5), _VAR(7));              // words 41..43
    for (int w = 40; w <= 44; w++) e->word[w] = w;
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[43] == 43; }, 200));
    g.Run(5);
    EXPECT_EQ(On(*c2, e)->word[41], 41);
    EXPECT_EQ(On(*c2, e)->word[40], 0);                           // outside the range
    EXPECT_EQ(On(*c2, e)->word[44], 0);

    // Ranges outside 1..100 are refused and leave the range as it was.
    struct { int first, last; } bad[] = {{0, 3}, {5, 101}, {-2, 4}, {100, 200}};
    for (auto b : bad) c1->api.Vorlan_TrackSkills(e, _VAR(b.first), _VAR(b.last));
    e->word[42] = 4242;
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[42] == 4242; }, 200));
    EXPECT_EQ(c2->api.Vorlan_TrackSkills(On(*c2, e), _VAR(1), _VAR(100)), 0);  // not c2's entity
}

TEST_F(Tracking, ExplicitSkillUpdatesAndTheirBounds)
{
    ENTITY *e = Create(*srv, "a.mdl", 0, 0, 0);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e) != nullptr; }, 300));
    g.Run(3);
    for (int k = 1; k <= 100; k++) e->word[36 + k] = 1000 + k;
    srv->api.Vorlan_SendSkills(0, e, _VAR(7), _VAR(5));           // last < first: nothing
    srv->api.Vorlan_SendSkills(0, e, _VAR(0), _VAR(3));           // skill 0 does not exist
    srv->api.Vorlan_SendSkills(0, e, _VAR(99), _VAR(101));        // past skill 100
    srv->api.Vorlan_SendSkills(0, e, _VAR(98), _VAR(100));
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e)->word[136] == 1100; }, 200));
    g.Run(5);
    EXPECT_EQ(On(*c1, e)->word[134], 1098);
    EXPECT_EQ(On(*c1, e)->word[133], 0);
    EXPECT_EQ(On(*c1, e)->word[41], 0);
    EXPECT_EQ(On(*c2, e)->word[135], 1099);
}

// A node takes explicit updates even for its own entity, never the tracker
// updates that come back to it.
TEST_F(Tracking, ExplicitUpdatesApplyAtTheCreatorTrackerEchoesDoNot)
{
    ENTITY *e = CreatedByC1();
    ENTITY *s = On(*srv, e);
    ASSERT_EQ(srv->api.Vorlan_TrackEntity(s, _VAR(1)), _VAR(1));
    s->word[4] = _VAR(99);                                        // the server's tracker sends it
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[4] == _VAR(99); }, 200));
    g.Run(10);
    EXPECT_EQ(e->word[4], _VAR(1));                                // the creator kept its own

    srv->api.Vorlan_UntrackEntity(s, _VAR(1));
    s->word[5] = _VAR(-8);
    srv->api.Vorlan_SendEntity(0, s, _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return e->word[5] == _VAR(-8); }, 200));
    EXPECT_EQ(e->word[4], _VAR(99));

    // An explicit update from a client is applied by the server and by the others.
    e->word[10] = _VAR(3.5);
    c1->api.Vorlan_SendEntity(0, e, _VAR(4));
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e)->word[10] == _VAR(3.5); }, 200));
    EXPECT_EQ(s->word[10], _VAR(3.5));
}

// A client that applied a tracker update stores it, so if it tracks the same
// entity it does not send the state it just received back.
TEST_F(Tracking, ReceivedTrackerStateIsNotSentBack)
{
    ENTITY *e = CreatedByC1();
    ENTITY *mirror = On(*c2, e);
    c1->api.Vorlan_TrackEntity(e, _VAR(1));
    // c2 becomes a second tracker of the same entity.
    ASSERT_EQ(c2->api.Vorlan_SetCreatorId(mirror, _VAR(c2->ClientId())), 0);
    ASSERT_EQ(c2->api.Vorlan_TrackEntity(mirror, _VAR(1)), _VAR(1));
    g.Run(10);
    c2->api.Vorlan_Debug(_VAR(99));
    c2->api.Vorlan_SetCreatorId(mirror, _VAR(c1->ClientId()));
    e->word[4] = _VAR(12);
    ASSERT_TRUE(g.RunUntil([&] { return mirror->word[4] == _VAR(12); }, 200));
    c2->api.Vorlan_SetCreatorId(mirror, _VAR(c2->ClientId()));
    g.Run(10);
    EXPECT_EQ(c2->eng.LogCount("PollTrackEnt"), 0);
}

// Hostile updates at the server: each is dropped whole, nothing outside the
// entity is written, and a sound update afterwards still applies.
TEST_F(Tracking, HostileUpdateImagesAreDropped)
{
    ENTITY *e = Create(*srv, "a.mdl", 0, 0, 0);
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0 && On(*c1, e) != nullptr; }, 300));
    g.Run(3);
    // The raw peer poses as the creator of nothing; the server applies what clients send.
    const int word = raw.Id() * 64;
    const int id = Id(e);

    std::string huge = EutImage(id, 1, 8, {}, {});                // A(i) empty: its count is last
    uint32_t count = 0x80000000u;
    memcpy(&huge[huge.size() - 4], &count, 4);
    std::string hugeReals = EutImage(id, 1, 1, {}, {});
    memcpy(&hugeReals[hugeReals.size() - 8], &count, 4);          // A(f) count, before A(i)'s

    struct { const char *what; std::string type, data; } cases[] = {
        {"not tpl", "EUT", "garbage"},
        {"empty", "EUT", ""},
        {"other format", "EUT", EusImage(id, 1, 0, 0, {5})},
        {"fewer reals than mask 1 needs", "EUT", EutImage(id, 1, 1, {1.0, 2.0}, {})},
        {"no ints for mask 16", "EUT", EutImage(id, 1, 16, {}, {7})},
        {"int count 2^31", "EUT", huge},
        {"real count 2^31", "EUT", hugeReals},
        {"truncated", "EUT", EutImage(id, 1, 1, {1, 2, 3}, {}).substr(0, 20)},
        {"skills past 100", "EUS", EusImage(id, 1, 98, 99, {1, 2, 3})},
        {"negative first skill", "EUS", EusImage(id, 1, -1, 0, {1})},
        {"first skill 100", "EUS", EusImage(id, 1, 100, 100, {1})},
        {"partial word", "EUS", EusImage(id, 1, 0, 0, {1, 2}, 5)},
        {"empty blob", "EUS", EusImage(id, 1, 0, 0, {}, 0)},
        {"skills as attributes", "EUS", EutImage(id, 1, 1, {1, 2, 3}, {})},
    };
    ENTITY before = *e;
    for (auto &c : cases) raw.Send(word, c.type, c.data);
    raw.Send(word, "EUT", EutImage(id, 1, 1, {4.5, 5.5, 6.5}, {}));   // sound: applies
    ASSERT_TRUE(g.RunUntil([&] { return e->word[4] == _VAR(4.5); }, 300));
    for (int w = 7; w < ENTITY_WORDS; w++) EXPECT_EQ(e->word[w], before.word[w]) << "word " << w;
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e)->word[6] == _VAR(6.5); }, 300));   // and is relayed

    raw.Send(word, "EUS", EusImage(id, 1, 99, 99, {77}));         // skill 100 is the last word
    ASSERT_TRUE(g.RunUntil([&] { return e->word[136] == 77; }, 300));
    EXPECT_EQ(e->word[137], before.word[137]);
}

// The tracker skips building images while the words behind its last one are
// unchanged; every other change behind an image must still be sent: a mask
// that grows, a skill range that moves, an explicit update stored in between.
TEST_F(Tracking, TrackerSendsWhatChangedBehindUnchangedWords)
{
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(300));
    ENTITY *e = Create(*srv, "a.mdl", 0, 0, 0);
    ASSERT_EQ(srv->api.Vorlan_TrackEntity(e, _VAR(1)), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return On(*c1, e) != nullptr; }, 300));
    g.Run(10);

    // "EUT od mask" / "EUS od first-last" of every update the raw peer got.
    auto updates = [&] {
        std::vector<std::string> out;
        for (auto &m : raw.received) {
            if (m.type == "EUT") {
                Eut img;
                if (DecodeEut(m.data, &img))
                    out.push_back("EUT " + std::to_string(img.onDemand) + " " + std::to_string(img.mask));
            } else if (m.type == "EUS") {
                int id, od, first, last;
                if (DecodeEus(m.data, &id, &od, &first, &last))
                    out.push_back("EUS " + std::to_string(od) + " " + std::to_string(first) + "-" +
                                  std::to_string(last));
            }
        }
        return out;
    };
    struct Step {
        const char *what;
        std::function<void()> act;
        std::vector<std::string> sent;
    } steps[] = {
        {"nothing changed", [] {}, {}},
        {"a group outside the mask changed", [&] { e->word[13] = 5; }, {}},
        {"the mask grew", [&] { srv->api.Vorlan_TrackEntity(e, _VAR(2)); }, {"EUT 0 3"}},
        {"the skill range moved", [&] { srv->api.Vorlan_TrackSkills(e, _VAR(2), _VAR(3)); }, {"EUS 0 1-2"}},
        {"an explicit update was stored", [&] { srv->api.Vorlan_SendEntity(0, e, _VAR(1)); },
         {"EUT 1 1", "EUT 0 3"}},
        {"explicit skills were stored", [&] { srv->api.Vorlan_SendSkills(0, e, _VAR(1), _VAR(1)); },
         {"EUS 1 0-0", "EUS 0 1-2"}},
        {"a tracked word changed", [&] { e->word[8] = _VAR(2); }, {"EUT 0 3"}},
        {"a skill outside the range changed", [&] { e->word[37] = 9; }, {}},
        {"the last tracked skill changed", [&] { e->word[39] = 9; }, {"EUS 0 1-2"}},
    };
    for (auto &s : steps) {
        raw.received.clear();
        s.act();
        if (!s.sent.empty()) {
            EXPECT_TRUE(g.RunUntil([&] { return updates().size() >= s.sent.size(); }, 100)) << s.what;
        }
        g.Run(20);
        EXPECT_EQ(updates(), s.sent) << s.what;
    }
}

// A receiver finds the entity of an update through its record, and only
// while that entity still carries the record's id: one whose id word the
// script cleared takes no update, and takes them again once it has it back.
TEST_F(Tracking, UpdatesReachOnlyTheEntityThatCarriesTheId)
{
    ENTITY *e = CreatedByC1();
    c1->api.Vorlan_TrackEntity(e, _VAR(1));
    ENTITY *copy = On(*c2, e);
    ASSERT_NE(copy, nullptr);
    int id = Id(copy);
    e->word[4] = _VAR(7);
    ASSERT_TRUE(g.RunUntil([&] { return copy->word[4] == _VAR(7); }, 200));

    copy->word[ENTITY_WORD_CLIENT_ID] = 0;
    e->word[4] = _VAR(8);
    ASSERT_TRUE(g.RunUntil([&] { return On(*srv, e)->word[4] == _VAR(8); }, 200));
    g.Run(10);
    EXPECT_EQ(copy->word[4], _VAR(7)) << "an entity without the id takes nothing";

    copy->word[ENTITY_WORD_CLIENT_ID] = id;
    e->word[4] = _VAR(9);
    EXPECT_TRUE(g.RunUntil([&] { return copy->word[4] == _VAR(9); }, 200));
}

// The tracker walks only the records a node sends: one created after the
// walk list was built is walked, and one that changes hands leaves the old
// creator's walk and joins the new one's.
TEST_F(Tracking, TheWalkFollowsLateEntitiesAndOwnership)
{
    ENTITY *e1 = CreatedByC1();
    c1->api.Vorlan_TrackEntity(e1, _VAR(1));
    g.Run(5);
    ENTITY *e2 = CreatedByC1();   // after the first walks
    c1->api.Vorlan_TrackEntity(e2, _VAR(1));
    e2->word[4] = _VAR(12.5);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e2)->word[4] == _VAR(12.5); }, 200));

    // The server hands e1 to c2: c2's tracker sends it from then on, c1's no longer.
    ASSERT_EQ(srv->api.Vorlan_SetEntityOwner(On(*srv, e1), _VAR(c2->ClientId())), _VAR(1));
    ENTITY *e1on2 = On(*c2, e1);
    ASSERT_TRUE(g.RunUntil([&] { return c2->api.Vorlan_TrackEntity(e1on2, _VAR(1)) == _VAR(1); }, 200));
    e1on2->word[5] = _VAR(33);
    ASSERT_TRUE(g.RunUntil([&] { return e1->word[5] == _VAR(33); }, 200));
    e1->word[6] = _VAR(44);   // the old creator's change stays home
    g.Run(20);
    EXPECT_EQ(On(*c2, e1)->word[6], _VAR(3));

    // A freed record leaves the walk: the server removes e2, c1's record of
    // it goes, and the next creation (which may take its index) is walked.
    int id2 = Id(e2);
    srv->api.Vorlan_ent_remove(On(*srv, e2));
    ASSERT_TRUE(g.RunUntil([&] { return WithId(*c1, id2) == nullptr && WithId(*c2, id2) == nullptr; }, 200));
    ENTITY *e3 = CreatedByC1();
    c1->api.Vorlan_TrackEntity(e3, _VAR(1));
    e3->word[4] = _VAR(-3);
    ASSERT_TRUE(g.RunUntil([&] { return On(*c2, e3)->word[4] == _VAR(-3); }, 200));
}

// A change made after the poll leaves in its own frame with the end-of-frame
// call, and a frame later without it.
TEST(Flush, AChangeAfterThePollArrivesAFrameEarlier)
{
    auto framesToArrive = [](bool flush) {
        Game g;
        Node &srv = g.AddServer();
        Node &c1 = g.AddClient("c1");
        EXPECT_TRUE(g.RunUntilConnected(500));
        ENTITY *e = Create(srv, "a.mdl", 0, 0, 0);
        EXPECT_TRUE(g.RunUntil([&] { return WithServerPart(c1, Id(e) / 1000) != nullptr; }, 300));
        srv.api.Vorlan_TrackEntity(e, _VAR(1));
        srv.serverPolling = false;   // the server's frames are stepped here
        auto serverFrame = [&](double x) {
            srv.eng.AdvanceClock(harness::kFrameSeconds);
            srv.api.Vorlan_ServerPoll();
            if (x != 0) e->word[4] = _VAR(x);   // the script's change, after the poll
            if (flush) srv.api.Vorlan_Flush();
            srv.eng.EndFrame();
        };
        for (int k = 0; k < 10; k++) {
            serverFrame(0);
            g.Frame();
        }
        ENTITY *copy = WithServerPart(c1, Id(e) / 1000);
        serverFrame(77);
        g.Frame();
        int frames = 0;
        while (copy->word[4] != _VAR(77) && frames < 50) {
            serverFrame(0);
            g.Frame();
            frames++;
        }
        return frames;
    };
    int without = framesToArrive(false);
    int with = framesToArrive(true);
    EXPECT_EQ(with, 0);
    EXPECT_EQ(without, with + 1);
}

// The first end-of-frame call comes after a poll that ran the frame's pass:
// no second pass in that frame; from the next frame on the pass is the flush's.
TEST(Flush, NoSecondPassInTheFrameOfTheFirstCall)
{
    Game g;
    Node &srv = g.AddServer();
    g.Run(10);   // the tracker is due at every frame from here
    srv.serverPolling = false;
    auto frame = [&] {
        srv.eng.AdvanceClock(harness::kFrameSeconds);
        srv.api.Vorlan_ServerPoll();
        var ran = srv.api.Vorlan_Flush();
        srv.eng.EndFrame();
        return ran;
    };
    EXPECT_EQ(frame(), 0);
    EXPECT_EQ(frame(), _VAR(1));
    EXPECT_EQ(frame(), _VAR(1));
}
