// The harness's own pieces: envelopes as tests build and decode them, and
// the raw ENet peer.
#include <gtest/gtest.h>

#include <string>

#include <tpl.h>

#include "harness.h"

using harness::PackEnvelopeForTest;
using harness::RawMessage;
using harness::UnpackEnvelopeForTest;

// Checks the envelope helpers alone first, then over a live connection. An image is packed and
// decoded back, and malformed images have to be refused. The last test sets a bare ENet host
// against a raw peer and uses the same pack and decode helpers at the host's end, so a fault in
// them would show there too. That host is no node of the game, so the test services it itself from
// inside each RunUntil condition.
TEST(TestEnvelope, RoundTripKeepsWordTypeAndEveryByte)
{
    // The explicit length keeps the embedded zero byte; without it the string would end at "ab".
    std::string data("ab\0cd", 5);
    // The word is sender * 64 + receiver: 327 = 5 * 64 + 7.
    std::string image = PackEnvelopeForTest(327, "USR", data);
    RawMessage m;
    ASSERT_TRUE(UnpackEnvelopeForTest(image.data(), image.size(), &m));
    EXPECT_EQ(m.sender, 5);
    EXPECT_EQ(m.receiver, 7);
    EXPECT_EQ(m.type, "USR");
    EXPECT_EQ(m.data, data);

    // m still holds the first message, so the decode has to overwrite both type and data, even
    // with no bytes to store.
    std::string empty = PackEnvelopeForTest(0, "SYNC", "");
    ASSERT_TRUE(UnpackEnvelopeForTest(empty.data(), empty.size(), &m));
    EXPECT_EQ(m.type, "SYNC");
    EXPECT_EQ(m.data, "");
}

TEST(TestEnvelope, HostileImagesAreRefused)
{
    std::string good = PackEnvelopeForTest(12, "SET", "ID:4:");
    int w = 1, x = 2, y = 3, z = 4;
    tpl_bin blob = {const_cast<char *>("x"), 1};
    // A well-formed tpl image whose field list is not the envelope's, so refusing it takes a check
    // of the format and not just of the bytes. tpl_map keeps the addresses, and tpl_pack reads the
    // values through them.
    tpl_node *tn = tpl_map(const_cast<char *>("iiiiB"), &w, &x, &y, &z, &blob);
    tpl_pack(tn, 0);
    void *other = nullptr;
    size_t otherSize = 0;
    tpl_dump(tn, TPL_MEM, &other, &otherSize);
    tpl_free(tn);
    // tpl_dump allocates the buffer and leaves it to the caller, so the bytes are copied out
    // before the free.
    std::string wrongFormat(static_cast<char *>(other), otherSize);
    free(other);

    struct { const char *what; std::string bytes; } rows[] = {
        {"empty", ""},
        {"garbage", "hello world, not an image"},
        {"truncated", good.substr(0, good.size() - 2)},
        {"half", good.substr(0, good.size() / 2)},
        {"other format", wrongFormat},
    };
    for (auto &r : rows) {
        RawMessage m;
        EXPECT_FALSE(UnpackEnvelopeForTest(r.bytes.data(), r.bytes.size(), &m)) << r.what;
    }
}

TEST(RawPeerTest, ConnectsSendsAndDecodesWithChannel)
{
    harness::Game g;   // initialises ENet and picks the port
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = static_cast<enet_uint16>(g.port);
    // Room for four peers and two channels, with no bandwidth limit; the junk packet below needs
    // channel 1.
    ENetHost *server = enet_host_create(&a, 4, 2, 0, 0);
    ASSERT_NE(server, nullptr);
    harness::RawPeer &r = g.AddRawPeer();

    ENetPeer *remote = nullptr;
    std::string got;
    // Drains all waiting events without blocking, since the timeout is 0. A received packet
    // belongs to the receiver, hence the destroy after decoding.
    auto pump = [&] {
        ENetEvent ev;
        while (enet_host_service(server, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) remote = ev.peer;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                RawMessage m;
                if (UnpackEnvelopeForTest(ev.packet->data, ev.packet->dataLength, &m)) got = m.type + "|" + m.data;
                enet_packet_destroy(ev.packet);
            }
        }
    };
    // Waits for both ends: the replies below are sent through remote, which is set only by the
    // server's connect event.
    ASSERT_TRUE(g.RunUntil([&] { pump(); return remote && r.Connected(); }, 500));

    r.Send(5 * 64 + 0, "USR", "12:hi");
    ASSERT_TRUE(g.RunUntil([&] { pump(); return !got.empty(); }, 500));
    EXPECT_EQ(got, "USR|12:hi");

    std::string image = PackEnvelopeForTest(3, "EUT", "xyz");
    // enet_packet_create copies the bytes here, so image need not outlive the call.
    enet_peer_send(remote, 0, enet_packet_create(image.data(), image.size(), ENET_PACKET_FLAG_RELIABLE));
    const char junk[] = "junk";
    enet_peer_send(remote, 1, enet_packet_create(junk, 4, ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(server);
    // The two packets must be told apart: the image is stored, the junk only counted.
    ASSERT_TRUE(g.RunUntil([&] { pump(); return r.received.size() == 1 && r.undecodable == 1; }, 500));
    EXPECT_EQ(r.received[0].type, "EUT");
    EXPECT_EQ(r.received[0].data, "xyz");
    EXPECT_EQ(r.received[0].receiver, 3);
    EXPECT_EQ(r.received[0].channel, 0);

    r.Disconnect();
    // The server has to be pumped here as well, or it would not answer the disconnect.
    g.RunUntil([&] { pump(); return r.Disconnected(); }, 500);
    EXPECT_TRUE(r.Disconnected());
    enet_host_destroy(server);
}
