// The packet envelope on the wire: addressing words, the server paths'
// channel and reliability, blobs as the receiver reads them, and envelopes
// whose length fields lie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

using harness::Node;
using harness::RawMessage;

namespace {

const std::string kSetId(int id) { return "ID:" + std::to_string(id) + ":" + std::string(1, '\0'); }

// A client node identified as `id` by a raw server standing in for the server.
struct ClientOfRawServer : ::testing::Test {
    harness::Game g;
    harness::RawServer *rs = nullptr;
    Node *c = nullptr;

    void Start(int id)
    {
        rs = &g.AddRawServer();
        c = &g.AddClient("c");
        ASSERT_TRUE(g.RunUntil([&] { return !rs->peers.empty(); }, 500));
        rs->Send(rs->peers[0], 0, "SET", kSetId(id));
        ASSERT_TRUE(g.RunUntil([&] { return c->ClientId() == id; }, 500));
        // With its id the client announces the state forms it reads; a
        // server of today drops that.  The tests look at what follows.
        ASSERT_TRUE(g.RunUntil([&] { return !rs->received.empty(); }, 500));
        EXPECT_EQ(rs->received[0].type, "CAP");
        rs->received.clear();
    }

    // Runs until the raw server holds n messages (or the bound is reached).
    bool Receive(size_t n) { return g.RunUntil([&] { return rs->received.size() >= n; }, 500); }
};

}  // namespace

TEST_F(ClientOfRawServer, ClientWordCarriesItsIdAndTheReceiver)
{
    Start(5);
    c->api.Vorlan_ClientSend(_VAR(0), _VAR(12), c->S("to all"));
    c->api.Vorlan_ClientSend(_VAR(7), _VAR(12), c->S("to seven"));
    ASSERT_TRUE(Receive(2));
    const RawMessage &all = rs->received[0], &seven = rs->received[1];
    EXPECT_EQ(all.sender * 64 + all.receiver, 320);
    EXPECT_EQ(seven.sender * 64 + seven.receiver, 327);
    EXPECT_EQ(seven.type, "USR");
    EXPECT_EQ(seven.data, "12:to seven");   // no terminating NUL on the wire
}

TEST_F(ClientOfRawServer, ReaderSplitsTheWordAndTerminatesTheBlob)
{
    Start(7);
    c->Listen(12);
    rs->Send(rs->peers[0], 327, "USR", "12:abcdefghij");                 // no NUL
    rs->Send(rs->peers[0], 327, "USR", std::string("12:ab\0cd", 8));     // a NUL inside
    ASSERT_TRUE(g.RunUntil([&] { return c->EventsOf(12).size() == 2; }, 500));
    auto calls = c->EventsOf(12);
    EXPECT_EQ(calls[0].sender(), _VAR(5));
    EXPECT_EQ(calls[0].receiver(), _VAR(7));
    EXPECT_EQ(calls[0].text, "abcdefghij");
    EXPECT_EQ(calls[1].text, "ab");
}

// User messages take their own path from the envelope read; they still come
// in their place among the other messages of one read, and one addressed to
// another client is not taken.
TEST_F(ClientOfRawServer, UserMessagesKeepTheirPlaceAmongOtherMessages)
{
    Start(7);
    std::vector<std::string> seen;   // text and the count the script saw then
    c->Listen(12, [&](const harness::EventCall &e) {
        seen.push_back(e.text + "@" + std::to_string(c->ClientsConnected()));
    });
    rs->Send(rs->peers[0], 7, "SET", "CLIENTSCONNECTED:3");
    rs->Send(rs->peers[0], 7, "USR", "12:a");
    rs->Send(rs->peers[0], 8, "USR", "12:not for 7");
    rs->Send(rs->peers[0], 0, "SET", "CLIENTSCONNECTED:4");
    rs->Send(rs->peers[0], 0, "USR", "12:b");
    rs->Send(rs->peers[0], 7, "SET", "CLIENTSCONNECTED:5");
    ASSERT_TRUE(g.RunUntil([&] { return c->ClientsConnected() == 5; }, 500));
    EXPECT_EQ(seen, (std::vector<std::string>{"a@3", "b@4"}));
}

// The poll's text STRING holds a user message's text only for its call: one
// of a type nobody listens to leaves it empty.
TEST_F(ClientOfRawServer, AUserMessageNobodyListensToLeavesTheDataEmpty)
{
    Start(7);
    STRING *data = nullptr;
    c->Listen(12, [&](const harness::EventCall &e) { data = reinterpret_cast<STRING *>(e.b); });
    rs->Send(rs->peers[0], 7, "USR", "12:a");
    ASSERT_TRUE(g.RunUntil([&] { return data != nullptr; }, 500));
    rs->Send(rs->peers[0], 7, "USR", "13:nobody listens");
    rs->Send(rs->peers[0], 7, "SET", "CLIENTSCONNECTED:9");
    ASSERT_TRUE(g.RunUntil([&] { return c->ClientsConnected() == 9; }, 500));
    ASSERT_NE(data->chars, nullptr);
    EXPECT_STREQ(data->chars, "");
}

TEST(ServerPaths, SendModeNeverMovesTheServerOffChannelOne)
{
    // mode, reliable?
    struct { int mode; bool reliable; } rows[] = {{1, true}, {0, false}, {2, true}};
    for (auto &r : rows) {
        harness::Game g;
        Node &srv = g.AddServer();
        harness::RawPeer &raw = g.AddRawPeer();
        ASSERT_TRUE(g.RunUntil([&] { return !raw.received.empty(); }, 500));   // SET ID
        srv.api.Vorlan_SetSendMode(_VAR(r.mode));
        srv.api.Vorlan_ServerSend(_VAR(0), _VAR(12), srv.S("all"));   // broadcast path
        srv.api.Vorlan_ServerSend(_VAR(1), _VAR(12), srv.S("one"));   // by id
        ASSERT_TRUE(g.RunUntil([&] { return raw.received.size() >= 3; }, 500)) << r.mode;
        for (size_t i = 1; i < 3; i++) {
            EXPECT_EQ(raw.received[i].channel, 1) << r.mode;
            EXPECT_EQ(raw.received[i].reliable, r.reliable) << r.mode;
            EXPECT_EQ(raw.received[i].sender, 0) << r.mode;
        }
        EXPECT_EQ(raw.received[1].receiver, 0);
        EXPECT_EQ(raw.received[2].receiver, 1);
    }
}

TEST(ServerPaths, SetIdOnConnectAndReplyToPeerCarryTheReceiverOnly)
{
    harness::Game g;
    g.AddServer();
    std::vector<harness::RawPeer *> raws;
    for (int i = 0; i < 12; i++) raws.push_back(&g.AddRawPeer());
    ASSERT_TRUE(g.RunUntil([&] {
        for (auto *r : raws) if (r->received.empty()) return false;
        return true;
    }, 1000));
    // The SET ID that greets a peer: sender 0, receiver 0, text and its NUL.
    for (auto *r : raws) {
        EXPECT_EQ(r->received[0].type, "SET");
        EXPECT_EQ(r->received[0].sender * 64 + r->received[0].receiver, 0);
        EXPECT_EQ(r->received[0].data.back(), '\0');
    }
    // Find client 12 and let it ask for its id: the answer goes to that peer as word 12.
    harness::RawPeer *twelve = nullptr;
    for (auto *r : raws)
        if (r->received[0].data == kSetId(12)) twelve = r;
    ASSERT_NE(twelve, nullptr);
    twelve->Send(12 * 64, "GET", "ID");
    ASSERT_TRUE(g.RunUntil([&] { return twelve->received.size() >= 2; }, 500));
    EXPECT_EQ(twelve->received[1].sender * 64 + twelve->received[1].receiver, 12);
    EXPECT_EQ(twelve->received[1].data, "ID:12:");
}

TEST(ServerPaths, BroadcastTraceShowsTheMessageAndImageLength)
{
    harness::Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_Debug(_VAR(99));
    srv.api.Vorlan_ServerSend(0, _VAR(12), srv.S("hi"));
    size_t image = harness::PackEnvelopeForTest(0, "USR", "12:hi").size();
    EXPECT_EQ(srv.eng.LogCount("\nServersendAll:0:0:USR:12:hi:" + std::to_string(image)), 1);
}

TEST(HostileEnvelopes, LyingLengthFieldsAreDroppedAndTheServerGoesOn)
{
    harness::Game g;
    Node &srv = g.AddServer();
    srv.Listen(12);
    harness::RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !raw.received.empty(); }, 500));

    // The length fields of an "isB" image, each pointing far past the packet:
    // header(8) format "isB"(4) | i(4) | s: length(4) chars | B: length(4) bytes
    std::string good = harness::PackEnvelopeForTest(64, "USR", "12:bad");
    std::string hugeBlob = good, hugeType = good, wrongSize = good, maxBlob = good;
    uint32_t huge = 0xFFFFFFF0u, all = 0xFFFFFFFFu;
    memcpy(&hugeBlob[good.size() - 6 - 4], &huge, 4);
    memcpy(&maxBlob[good.size() - 6 - 4], &all, 4);     // length + 1 must not wrap to 0
    memcpy(&hugeType[12 + 4], &huge, 4);
    wrongSize[4] ^= 0x40;                               // the image's own stored length

    struct { const char *what; std::string bytes; } rows[] = {
        {"header only", good.substr(0, 8)},
        {"huge blob length", hugeBlob},
        {"blob length 2^32-1", maxBlob},
        {"huge type length", hugeType},
        {"wrong image size", wrongSize},
    };
    for (auto &r : rows) {
        RawMessage m;   // every row must really be unreadable, or it tests nothing
        EXPECT_FALSE(harness::UnpackEnvelopeForTest(r.bytes.data(), r.bytes.size(), &m)) << r.what;
        raw.SendBytes(r.bytes.data(), r.bytes.size());
    }
    raw.Send(64, "USR", "12:good");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500));
    g.Run(3);
    ASSERT_EQ(srv.EventsOf(12).size(), 1u);
    EXPECT_EQ(srv.EventsOf(12)[0].text, "good");
}

// User messages that are short, malformed or speak for another client are
// dropped at the server, and the next good one is taken with the sender the
// server knows for the peer.
TEST(HostileEnvelopes, MalformedAndForgedUserMessagesAreDropped)
{
    harness::Game g;
    Node &srv = g.AddServer();
    srv.Listen(12);
    harness::RawPeer &raw = g.AddRawPeer();
    harness::RawPeer &other = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntil([&] { return !raw.received.empty() && !other.received.empty(); }, 500));
    int id = atoi(raw.received[0].data.c_str() + 3), otherId = atoi(other.received[0].data.c_str() + 3);
    ASSERT_GT(id, 0);
    ASSERT_NE(id, otherId);

    struct { const char *what; int word; std::string data; } rows[] = {
        {"no data", id * 64, ""},
        {"colon only", id * 64, ":"},
        {"type not a number", id * 64, "x:12"},
        {"type past 32 bits", id * 64, "4294967308:x"},
        {"another client's id", otherId * 64, "12:forged"},
        {"an id past the table", 4095 * 64, "12:forged"},
    };
    for (auto &r : rows) raw.Send(r.word, "USR", r.data);
    raw.Send(0, "USR", "12:good");   // sender 0 from a client: the peer's own id
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500));
    g.Run(3);
    auto calls = srv.EventsOf(12);
    ASSERT_EQ(calls.size(), 1u) << calls[0].text;
    EXPECT_EQ(calls[0].text, "good");
    EXPECT_EQ(calls[0].sender(), _VAR(id));
}
