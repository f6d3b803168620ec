// Entities the engine removes behind the plug-in's back (its own ent_remove,
// a level change): no message may reach the freed entity, nor a new entity
// the engine made in its place.  Under AddressSanitizer a touch of the freed
// entity fails the test at once.
#include "entity_helpers.h"

using namespace ent;

namespace {

// A batch of one item of kind 1 (an EUT image).
std::string BatchOf(const std::string &eut)
{
    std::string b;
    b += (char)1;
    b += (char)(eut.size() & 0xff);
    b += (char)(eut.size() >> 8);
    return b + eut;
}

struct Removal {
    const char *kind;
    // Sends the message naming entity id from the raw peer (id rid) to the server.
    void (*send)(RawPeer &raw, int rid, int id);
};

const Removal kRemovals[] = {
    {"EUT", [](RawPeer &r, int rid, int id) { r.Send(rid * 64, "EUT", EutImage(id, 0, 1, {7, 8, 9}, {})); }},
    {"EUS", [](RawPeer &r, int rid, int id) { r.Send(rid * 64, "EUS", EusImage(id, 0, 0, 1, {5, 6})); }},
    {"ESY", [](RawPeer &r, int rid, int id) { r.Send(rid * 64 + rid, "ESY", std::to_string(id) + ":65535"); }},
    {"SSY", [](RawPeer &r, int rid, int id) { r.Send(rid * 64 + rid, "SSY", std::to_string(id) + ":1:100"); }},
    {"EMO", [](RawPeer &r, int rid, int id) { r.Send(rid * 64, "EMO", std::to_string(id) + ":b.mdl"); }},
    {"ERM", [](RawPeer &r, int rid, int id) { r.Send(rid * 64, "ERM", std::to_string(id)); }},
    {"EUB", [](RawPeer &r, int rid, int id) {
         r.Send(rid * 64, "EUB", BatchOf(EutImage(id, 0, 1, {7, 8, 9}, {})));
     }},
};

struct EngineRemoval : ::testing::TestWithParam<Removal> {
    Game g;
    Node *srv = nullptr;
    RawPeer *raw = nullptr;
    void SetUp() override
    {
        srv = &g.AddServer();
        raw = &g.AddRawPeer();
        ASSERT_TRUE(g.RunUntilConnected(300));
    }
    // A replicated entity of the server, known to the plug-in's tables
    // (the tracker walked it), then removed by the engine itself.
    int MadeAndRemovedByTheEngine()
    {
        ENTITY *e = Create(*srv, "a.mdl", 1, 2, 3);
        EXPECT_EQ(srv->api.Vorlan_TrackEntity(e, _VAR(1)), _VAR(1));
        g.Run(10);
        int id = Id(e);
        srv->eng.RemoveEntity(e);   // the engine's own ent_remove, not Vorlan_ent_remove
        return id;
    }
};

}  // namespace

// The message arrives in the poll right after the removal, before any
// tracker pass could notice it.
TEST_P(EngineRemoval, MessageForTheRemovedEntityTouchesNothing)
{
    int id = MadeAndRemovedByTheEngine();
    ENTITY *other = Create(*srv, "b.mdl", 4, 5, 6);   // an unrelated entity that must stay as it is
    std::vector<int32_t> before(other->word, other->word + ENTITY_WORDS);
    GetParam().send(*raw, raw->Id(), id);
    g.Run(5);
    EXPECT_EQ(std::vector<int32_t>(other->word, other->word + ENTITY_WORDS), before) << GetParam().kind;
    EXPECT_EQ(WithId(*srv, id), nullptr);
}

// The engine gives the freed place to a new, unrelated entity (here it
// even keeps the old id word, as memory the engine does not clear would):
// that entity is not the record's and is never written.
TEST_P(EngineRemoval, NewEntityInTheFreedPlaceIsNotWritten)
{
    int id = MadeAndRemovedByTheEngine();
    ENTITY *fresh = srv->eng.CreateEntity("c.mdl", 0, 0, 0);
    fresh->word[ENTITY_WORD_CLIENT_ID] = id;
    std::vector<int32_t> before(fresh->word, fresh->word + ENTITY_WORDS);
    GetParam().send(*raw, raw->Id(), id);
    g.Run(5);
    EXPECT_EQ(std::vector<int32_t>(fresh->word, fresh->word + ENTITY_WORDS), before) << GetParam().kind;
    EXPECT_EQ(srv->eng.ModelOf(fresh), "c.mdl") << GetParam().kind;
    EXPECT_TRUE(srv->eng.Alive(fresh)) << GetParam().kind;
}

INSTANTIATE_TEST_SUITE_P(EachKind, EngineRemoval, ::testing::ValuesIn(kRemovals),
                         [](const ::testing::TestParamInfo<Removal> &i) { return std::string(i.param.kind); });

// A client whose engine removed its copy: what the server sends for that
// entity next (an update, a morph, the removal) finds nothing on the client.
TEST(EngineRemovalAtClient, ServerMessagesForTheRemovedCopyTouchNothing)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected(300));
    ENTITY *e = Create(srv, "a.mdl", 1, 2, 3);
    ASSERT_TRUE(g.RunUntil([&] { return WithServerPart(c1, Id(e) / 1000) != nullptr; }, 300));
    g.Run(10);
    c1.eng.RemoveEntity(WithServerPart(c1, Id(e) / 1000));
    ENTITY *fresh = c1.eng.CreateEntity("c.mdl", 0, 0, 0);
    std::vector<int32_t> before(fresh->word, fresh->word + ENTITY_WORDS);
    e->word[4] = _VAR(40);
    srv.api.Vorlan_SendEntity(0, e, _VAR(1));
    srv.api.Vorlan_SendSkills(0, e, _VAR(1), _VAR(2));
    srv.api.Vorlan_ent_morph(e, srv.S("b.mdl"));
    srv.api.Vorlan_ent_remove(e);
    g.Run(10);
    EXPECT_EQ(std::vector<int32_t>(fresh->word, fresh->word + ENTITY_WORDS), before);
    EXPECT_EQ(Replicated(c1), 0);
}

// An event function that removes an entity through the engine while the
// poll hands out messages: the next message for that entity, in the same
// poll, finds nothing.
TEST(EngineRemovalInAnEvent, MessageAfterTheCallBackTouchesNothing)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected(300));
    ENTITY *e = Create(srv, "a.mdl", 1, 2, 3);
    g.Run(10);
    int id = Id(e);
    srv.Listen(50, [&](const harness::EventCall &) {
        if (WithId(srv, id)) srv.eng.RemoveEntity(WithId(srv, id));
    });
    int rid = raw.Id();
    raw.Send(rid * 64, "USR", "50:hello");   // a user message: event 50 runs first
    raw.Send(rid * 64, "EUT", EutImage(id, 0, 1, {7, 8, 9}, {}));
    g.Run(5);
    EXPECT_EQ(WithId(srv, id), nullptr);
    EXPECT_EQ(srv.EventsOf(50).size(), 1u);
}
