// The server's answers to requests: a client that acknowledges nothing
// cannot make the server queue more than the answer budget toward it, for
// any request kind; an honest client's burst at join is answered in full.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../entities/entity_helpers.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;

namespace {

// The budget docs/reference.md states.
constexpr size_t kBudgetBytes = 1024 * 1024;
constexpr size_t kBudgetCommands = 4096;
const char *const kBudgetDrop = "dropped: the answers queued toward it are at the budget";

// A raw peer that acknowledges nothing the server sends: of every datagram
// it keeps only the header and the acknowledgements, which ENet puts first,
// so its own requests keep flowing while every answer stays unacknowledged.
int AcknowledgementsOnly(ENetHost *h, ENetEvent *)
{
    enet_uint8 *d = h->receivedData;
    size_t n = h->receivedDataLength;
    if (n < 2) return 0;
    enet_uint16 word;
    memcpy(&word, d, sizeof word);
    word = ntohs(word);
    if (word & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) return 1;
    size_t at = (word & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
    while (at + sizeof(ENetProtocolAcknowledge) <= n &&
           (d[at] & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_ACKNOWLEDGE)
        at += sizeof(ENetProtocolAcknowledge);
    h->receivedDataLength = at;
    return 0;
}

// 1 when m is an answer of that type: for entity state, one sent on demand
// (the tracker's own updates are not answers).
bool IsAnswer(const RawMessage &m, const std::string &type)
{
    if (m.type != type) return false;
    if (type == "EUT") {
        ent::Eut img;
        return ent::DecodeEut(m.data, &img) && img.onDemand == 1;
    }
    if (type == "EUS") {
        int id, od = 0, first, last;
        return ent::DecodeEus(m.data, &id, &od, &first, &last) && od == 1;
    }
    return true;
}

struct Answered {
    size_t count = 0, bytes = 0;
};

Answered AnswersOf(const RawPeer &raw, const std::string &type)
{
    Answered a;
    for (const RawMessage &m : raw.received)
        if (IsAnswer(m, type)) {
            a.count++;
            a.bytes += harness::PackEnvelopeForTest(m.sender * 64 + m.receiver, m.type, m.data).size();
        }
    return a;
}

size_t CountOf(const RawPeer &raw, const std::string &type)
{
    size_t k = 0;
    for (const RawMessage &m : raw.received) k += IsAnswer(m, type);
    return k;
}

// Queues n copies of one request at once, as a flooding client would.
void Flood(RawPeer &raw, const std::string &type, const std::string &data, int n)
{
    std::string image = harness::PackEnvelopeForTest(raw.Id() * 64 + raw.Id(), type, data);
    for (int i = 0; i < n; i++)
        enet_peer_send(raw.Peer(), 1, enet_packet_create(image.data(), image.size(), ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(raw.Host());
}

}  // namespace

TEST(AnswerBudget, EachRequestKindFloodedByAClientThatAcknowledgesNothingStaysAtTheBudget)
{
    struct Case { const char *type, *data, *answer; };
    const Case cases[] = {
        {"ESY", "%E:65535", "EUT"},
        {"SSY", "%E:1:100", "EUS"},
        {"GET", "ID", "SET"},
        {"GET", "CLIENTSCONNECTED", "SET"},
        {"GET", "PLV:%R:Score,Title", "PLV"},
        {"GET", "GLV:motd,rules", "GLO"},
        {"CAP", "3", "CAP"},
        {"SYNC", "0:0", "SYD"},   // one answer at a time in any case
    };
    const int kFlood = 9000;     // twice what the budget lets through
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.data);
        Game g;
        Node &srv = g.AddServer();
        srv.api.Vorlan_SetTimeout(_VAR(120));    // the raw peer acknowledges nothing for a while
        srv.Listen(20);
        ENTITY *e = ent::Create(srv, "a.mdl", 1, 2, 3);
        srv.api.Vorlan_SetGlobal(srv.S("motd"), srv.S(std::string(120, 'm')));
        srv.api.Vorlan_SetGlobal(srv.S("rules"), srv.S(std::string(120, 'r')));
        RawPeer &raw = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntilConnected());
        srv.api.Vorlan_SetPlayerValue(_VAR(raw.Id()), srv.S("Score"), srv.S(std::string(100, '7')));
        srv.api.Vorlan_SetPlayerValue(_VAR(raw.Id()), srv.S("Title"), srv.S(std::string(100, 't')));
        g.Run(5);
        srv.api.Vorlan_Debug(_VAR(99));
        std::string data = c.data;
        if (data.find("%E") != std::string::npos) data.replace(data.find("%E"), 2, std::to_string(ent::Id(e)));
        if (data.find("%R") != std::string::npos) data.replace(data.find("%R"), 2, std::to_string(raw.Id()));

        raw.received.clear();
        raw.Host()->intercept = AcknowledgementsOnly;
        Flood(raw, c.type, data, kFlood);
        raw.Send(raw.Id() * 64, "USR", "20:end");   // taken after every request before it
        // The flood fills the peer's waiting data: past the read budget its
        // datagrams are dropped, and come again on ENet's resend, which
        // follows the wall clock.  The larger answers of PLV took 2,143
        // frames alone, and more on a loaded machine (3,000 were once too
        // few); the bound leaves room for a slower machine.
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(20).empty(); }, 30000));
        EXPECT_TRUE(raw.received.empty());

        // Now it reads: what arrives is what the server had queued.  The
        // server sends what it sent before again only when its retry is
        // due, so ENet's clock is moved on while nothing comes.
        raw.Host()->intercept = nullptr;
        size_t seen = 0;
        for (int quiet = 0, round = 0; quiet < 8 && round < 400; round++) {
            g.Run(10);
            quiet = raw.received.size() == seen ? quiet + 1 : 0;
            seen = raw.received.size();
            if (quiet) enet_time_set(enet_time_get() + 500);
        }
        Answered a = AnswersOf(raw, c.answer);
        EXPECT_FALSE(raw.Disconnected());
        if (std::string(c.type) == "SYNC") {
            EXPECT_EQ(a.count, 1u);
        } else {
            EXPECT_LE(a.count, kBudgetCommands + 1);
            EXPECT_LE(a.bytes, kBudgetBytes + a.bytes / std::max<size_t>(a.count, 1));
            EXPECT_TRUE(a.count >= kBudgetCommands / 2 || a.bytes >= kBudgetBytes / 2)
                << a.count << " answers, " << a.bytes << " bytes: the budget, not something else, held them";
            EXPECT_EQ(srv.eng.LogCount(kBudgetDrop), kFlood - (int)a.count);
        }

        // Once its answers have arrived, the client is answered again.
        size_t before = a.count;
        raw.Send(raw.Id() * 64 + raw.Id(), c.type, data);
        EXPECT_TRUE(g.RunUntil([&] { return CountOf(raw, c.answer) == before + 1; }, 300));
    }
}

// A script that asks for every entity's attributes and skills at join, all
// in one frame, stays inside the budget: every request is answered.
TEST(AnswerBudget, AnHonestBurstAtJoinIsAnsweredInFull)
{
    Game g;
    Node &srv = g.AddServer();
    const int kEntities = 999;
    std::vector<int> ids;
    for (int i = 0; i < kEntities; i++) ids.push_back(ent::Id(ent::Create(srv, "a.mdl", i, 0, 0)));
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_Debug(_VAR(99));
    raw.received.clear();
    const int me = raw.Id() * 64 + raw.Id();
    for (int id : ids) {
        std::string esy = harness::PackEnvelopeForTest(me, "ESY", std::to_string(id) + ":65535");
        std::string ssy = harness::PackEnvelopeForTest(me, "SSY", std::to_string(id) + ":1:100");
        enet_peer_send(raw.Peer(), 1, enet_packet_create(esy.data(), esy.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_peer_send(raw.Peer(), 1, enet_packet_create(ssy.data(), ssy.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    enet_host_flush(raw.Host());
    ASSERT_TRUE(g.RunUntil(
        [&] { return CountOf(raw, "EUT") == (size_t)kEntities && CountOf(raw, "EUS") == (size_t)kEntities; },
        3000)) << CountOf(raw, "EUT") << " EUT, " << CountOf(raw, "EUS") << " EUS, " << srv.eng.LogCount(kBudgetDrop) << " dropped";
    EXPECT_EQ(srv.eng.LogCount(kBudgetDrop), 0);
}
