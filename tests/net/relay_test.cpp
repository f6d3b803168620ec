// The server's relays send the received bytes on with only the addressing
// word rewritten: every receiver, the sender included, gets exactly the
// envelope a new one of the same type and data would be, from the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <tpl.h>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;

namespace {

std::string Dump(tpl_node *tn)
{
    void *img = nullptr;
    size_t sz = 0;
    tpl_dump(tn, TPL_MEM, &img, &sz);
    tpl_free(tn);
    std::string out(static_cast<char *>(img), sz);
    free(img);
    return out;
}

std::string PositionUpdate(int id, int onDemand, double x)
{
    int32_t i = id, od = onDemand, mk = 1, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map(const_cast<char *>("iiiA(f)A(i)"), &i, &od, &mk, &fv, &iv);
    tpl_pack(tn, 0);
    for (int k = 0; k < 3; k++) { fv = x + k; tpl_pack(tn, 1); }
    return Dump(tn);
}

std::string SkillUpdate(int id, int first, int32_t value)
{
    int32_t i = id, od = 0, f = first, l = first;
    tpl_bin b;
    b.addr = &value;
    b.sz = 4;
    tpl_node *tn = tpl_map(const_cast<char *>("iiiiB"), &i, &od, &f, &l, &b);
    tpl_pack(tn, 0);
    return Dump(tn);
}

std::string ArrayUpdate(const char *name, int start, int32_t value)
{
    char *n = const_cast<char *>(name);
    int32_t od = 1, s = start, e = start;
    tpl_bin b;
    b.addr = &value;
    b.sz = 4;
    tpl_node *tn = tpl_map(const_cast<char *>("siiiB"), &n, &od, &s, &e, &b);
    tpl_pack(tn, 0);
    return Dump(tn);
}

// The messages of type at p, in order.
std::vector<RawMessage> Of(const RawPeer &p, const std::string &type)
{
    std::vector<RawMessage> out;
    for (const RawMessage &m : p.received)
        if (m.type == type) out.push_back(m);
    return out;
}

}  // namespace

TEST(Relay, ReceivedBytesGoOnWithTheServersWord)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &a = g.AddRawPeer();
    RawPeer &b = g.AddRawPeer();
    RawPeer &c = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.eng.DefineVar("hp", 0);
    srv.eng.DefineString("name", "");
    srv.eng.DefineArray("arr", 8);
    // The server's script passes user messages of type 12 on to all.
    srv.eng.DefineFunction("pass", [&srv](intptr_t t, intptr_t text, intptr_t, intptr_t) -> intptr_t {
        srv.api.Vorlan_ServerSend(0, (var)t, (STRING *)text);
        return 0;
    });
    srv.api.Vorlan_Events(_VAR(12), srv.S("pass"));
    var pos[3] = {0, 0, 0};
    ENTITY *e = srv.api.Vorlan_ent_create(srv.S("a.mdl"), pos, srv.S(""));
    srv.api.Vorlan_SetCreatorId(e, _VAR(a.Id()));
    int id = e->word[ENTITY_WORD_CLIENT_ID];
    g.Run(5);
    for (RawPeer *p : {&a, &b, &c}) p->received.clear();

    struct Case {
        std::string type, data;
        int receiver;        // of the message a sends
        bool toSender;       // a gets its own message back
        std::string arrives; // the type the receivers see
    } cases[] = {
        {"EUT", PositionUpdate(id, 0, 5), 0, true, "EUT"},         // tracked state
        {"EUT", PositionUpdate(id, 1, 6), 0, true, "EUT"},         // explicit update
        {"EUS", SkillUpdate(id, 3, 77), 0, true, "EUS"},
        {"EUA", ArrayUpdate("arr", 2, 9), 0, true, "EUA"},
        {"VAR", "hp:5.000", 0, true, "VAR"},
        {"STR", "name:a:b c", 0, true, "STR"},
        {"USR", "12:hello:there", 0, true, "USR"},
        {"EUT:more", PositionUpdate(id, 1, 7), 0, true, "EUT"},    // sent as a new envelope of its tag
    };
    for (const Case &k : cases) {
        a.Send(a.Id() * 64 + k.receiver, k.type, k.data);
        ASSERT_TRUE(g.RunUntil([&] { return !Of(b, k.arrives).empty() && !Of(c, k.arrives).empty(); }, 200))
            << k.type;
        g.Run(3);
        for (RawPeer *p : {&a, &b, &c}) {
            std::vector<RawMessage> got = Of(*p, k.arrives);
            if (p == &a && !k.toSender) {
                EXPECT_TRUE(got.empty()) << k.type;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << k.type;
            EXPECT_EQ(got[0].sender, 0) << k.type;
            EXPECT_EQ(got[0].receiver, k.receiver) << k.type;
            EXPECT_EQ(got[0].data, k.data) << k.type;
            EXPECT_TRUE(got[0].reliable) << k.type;
            p->received.clear();
        }
    }
    EXPECT_EQ(e->word[4], _VAR(7.0)) << "the server applied the updates it relayed";
    EXPECT_EQ(*srv.eng.Var("hp"), _VAR(5));
}

// A string to one client goes to that client only; a relay nobody but the
// sender can take, and one in the unreliable mode, leave the service sound.
TEST(Relay, OneReceiverNobodyElseAndTheUnreliableMode)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &a = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.eng.DefineString("name", "");
    a.Send(a.Id() * 64 + 0, "STR", "name:alone");
    ASSERT_TRUE(g.RunUntil([&] { return !Of(a, "STR").empty(); }, 200));
    a.Send(a.Id() * 64 + 9, "STR", "name:to nine");   // no client 9: nothing goes
    srv.api.Vorlan_SetSendMode(0);
    a.Send(a.Id() * 64 + 0, "STR", "name:quick");
    ASSERT_TRUE(g.RunUntil([&] { return Of(a, "STR").size() >= 2; }, 200));
    g.Run(5);
    std::vector<RawMessage> got = Of(a, "STR");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "name:quick");
    EXPECT_FALSE(got[1].reliable);

    RawPeer &b = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_SetSendMode(_VAR(1));
    a.Send(a.Id() * 64 + b.Id(), "STR", "name:for b");
    ASSERT_TRUE(g.RunUntil([&] { return !Of(b, "STR").empty(); }, 200));
    g.Run(5);
    EXPECT_EQ(Of(a, "STR").size(), 2u) << "only the addressed client gets it";
    EXPECT_EQ(Of(b, "STR")[0].receiver, b.Id());
}

// The server's script passes a message on and then, in the same event,
// makes ENet release what the relay queued: the received packet must
// outlive the dispatch whatever happens to those queued copies.
TEST(Relay, TheReceivedPacketOutlivesWhatTheEventDoesToItsQueuedCopies)
{
    enum Way { DropTheReceiver, DropAnotherInSendModeZero, PollFromInsideTheEvent };
    struct Case {
        const char *name;
        Way way;
    } cases[] = {
        {"pass on to b, then drop b", DropTheReceiver},
        {"send mode 0: pass on to all, then drop c", DropAnotherInSendModeZero},
        {"send mode 0: pass on to all, then poll from inside the event", PollFromInsideTheEvent},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        Node &srv = g.AddServer();
        RawPeer &a = g.AddRawPeer();
        RawPeer &b = g.AddRawPeer();
        RawPeer &c = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntilConnected());
        if (k.way != DropTheReceiver) srv.api.Vorlan_SetSendMode(0);
        const int bId = b.Id(), cId = c.Id();
        int calls = 0;
        srv.eng.DefineFunction("pass", [&](intptr_t t, intptr_t text, intptr_t, intptr_t) -> intptr_t {
            if (calls++) return 0;   // only the first message
            switch (k.way) {
            case DropTheReceiver:
                srv.api.Vorlan_ServerSend(_VAR(bId), (var)t, (STRING *)text);
                srv.api.Vorlan_Disconnect(_VAR(bId));
                break;
            case DropAnotherInSendModeZero:
                srv.api.Vorlan_ServerSend(0, (var)t, (STRING *)text);
                srv.api.Vorlan_Disconnect(_VAR(cId));
                break;
            case PollFromInsideTheEvent:
                srv.api.Vorlan_ServerSend(0, (var)t, (STRING *)text);
                srv.api.Vorlan_ServerPoll();
                break;
            }
            return 0;
        });
        srv.api.Vorlan_Events(_VAR(12), srv.S("pass"));
        srv.Listen(13);
        a.Send(a.Id() * 64, "USR", "12:first");
        a.Send(a.Id() * 64, "USR", "12:second");
        a.Send(a.Id() * 64, "USR", "13:after");
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(13).empty(); }, 300));
        EXPECT_EQ(calls, 2) << "every message was handled once";
        if (k.way == PollFromInsideTheEvent) {
            EXPECT_TRUE(srv.eng.LogContains("Vorlan_ServerPoll called from inside")) << "refused, with a diagnostic";
            g.Run(5);
            ASSERT_EQ(Of(b, "USR").size(), 1u);
            EXPECT_EQ(Of(b, "USR")[0].data, "12:first");
            EXPECT_EQ(Of(b, "USR")[0].sender, 0);
        }
    }
}
