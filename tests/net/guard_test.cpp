// What one source address may take from a server: memory through fragments
// that are never finished, and the peer slots through half-open connects or
// full handshakes that never identify themselves.  The attacker sends from
// 127.0.0.2, the honest client from 127.0.0.1, and the honest client must
// join and play while the attack goes on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <enet/protocol.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

using harness::Game;
using harness::Node;

namespace {

constexpr const char *kAttackerAddress = "127.0.0.2";

// Bytes the process has allocated now (the sanitizer's count under ASan).
size_t AllocatedBytes()
{
    if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// An ENet host of the attacker on kAttackerAddress.
ENetHost *AttackerHost()
{
    ENetAddress a;
    enet_address_set_host(&a, kAttackerAddress);
    a.port = 0;
    return enet_host_create(&a, 1, 2, 0, 0);
}

void Service(ENetHost *h)
{
    ENetEvent e;
    for (int guard = 0; guard < 64 && enet_host_service(h, &e, 0) > 0; guard++)
        if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
}

void SendDatagram(int sock, int port, const std::string &bytes)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((uint16_t)port);
    sendto(sock, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to);
}

template <typename T> std::string Bytes(const T &v) { return std::string((const char *)&v, sizeof v); }

// A protocol header for peer id and session, with a sent time.
std::string Header(uint16_t peerId, uint8_t session)
{
    uint16_t word = htons((uint16_t)(peerId | (session & 3) << ENET_PROTOCOL_HEADER_SESSION_SHIFT |
                                     ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
    uint16_t sent = htons((uint16_t)enet_time_get());
    return Bytes(word) + Bytes(sent);
}

// The honest client joins while the attack goes on and a message of it
// reaches the server's script.  A frame waits a millisecond: a datagram of
// the honest client that the flood pushed out is sent again after a round
// trip of real time.
void HonestClientPlays(Game &g, Node &srv, const std::function<void()> &attack)
{
    Node &c = g.AddClient("honest");
    srv.Listen(12);
    auto step = [&] {
        attack();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(g.RunUntil([&] { step(); return c.ClientId() != 0; }, 4000)) << "the honest client never got in";
    c.api.Vorlan_ClientSend(0, _VAR(12), c.S("move"));
    ASSERT_TRUE(g.RunUntil([&] { step(); return !srv.EventsOf(12).empty(); }, 2000));
    EXPECT_EQ(srv.EventsOf(12)[0].text, "move");
}

// One connected attacker sends fragments that claim a million fragments of
// a one-byte packet, each of a packet of its own that is never finished.
// ENet 1.3.17 keeps a 128 KiB fragment map for each and counts one byte.
TEST(DatagramGuard, FragmentsThatCannotFitTheirLengthTakeNoMemory)
{
    Game g;
    Node &srv = g.AddServer();
    ENetHost *h = AttackerHost();
    ASSERT_NE(h, nullptr);
    ENetAddress to;
    enet_address_set_host(&to, "127.0.0.1");
    to.port = (enet_uint16)g.port;
    ENetPeer *p = enet_host_connect(h, &to, 2, 0);
    ASSERT_TRUE(g.RunUntil([&] { Service(h); return p->state == ENET_PEER_STATE_CONNECTED; }, 2000));

    size_t before = AllocatedBytes();
    size_t peak = before;
    const int kDatagrams = 1500;   // 190 MB of fragment maps without the guard
    uint16_t next = 1;
    auto attack = [&] {
        for (int k = 0; k < 50 && next <= kDatagrams; k++, next++) {
            ENetProtocolSendFragment f{};
            f.header.command = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
            f.header.channelID = 0;
            f.header.reliableSequenceNumber = 0;
            f.startSequenceNumber = htons(next);
            f.dataLength = htons(1);
            f.fragmentCount = htonl(ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT);
            f.fragmentNumber = 0;
            f.totalLength = htonl(1);
            f.fragmentOffset = 0;
            SendDatagram(h->socket, g.port, Header(p->outgoingPeerID, p->outgoingSessionID) + Bytes(f) + "x");
        }
        Service(h);
        size_t now = AllocatedBytes();
        if (now > peak) peak = now;
    };
    HonestClientPlays(g, srv, attack);
    g.RunUntil([&] { attack(); return next > kDatagrams; }, 2000);
    // The sender of such a fragment is an attacker: it is disconnected.
    // (A lost datagram of the disconnect is sent again after a round trip:
    // ENet's clock moves on 10 ms a frame, so that resend never waits on a
    // loaded machine's wall clock.)
    EXPECT_TRUE(g.RunUntil([&] {
        Service(h);
        enet_time_set(enet_time_get() + 10);
        return p->state == ENET_PEER_STATE_DISCONNECTED;
    }, 5000));
    EXPECT_LT(peak - before, (size_t)8 << 20) << "what the fragments made the process hold";
    enet_host_destroy(h);
}

// Half-open connects from one socket: each would hold a slot until ENet's
// own time-out of about 30 s; at most PEERS_PER_ADDRESS_DEFAULT (16) are
// taken from one address.
TEST(DatagramGuard, HalfOpenConnectsFromOneAddressLeaveSlots)
{
    Game g;
    Node &srv = g.AddServer();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, kAttackerAddress, &a.sin_addr);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    uint32_t connectId = 1;
    auto attack = [&] {
        for (int i = 0; i < 8 && connectId <= 200; i++, connectId++) {
            ENetProtocolConnect c{};
            c.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
            c.header.channelID = 0xFF;
            c.header.reliableSequenceNumber = htons(1);
            c.outgoingPeerID = htons((uint16_t)connectId);
            c.incomingSessionID = 0xFF;
            c.outgoingSessionID = 0xFF;
            c.mtu = htonl(1400);
            c.windowSize = htonl(32768);
            c.channelCount = htonl(2);
            c.connectID = htonl(connectId);
            SendDatagram(s, g.port, Header(ENET_PROTOCOL_MAXIMUM_PEER_ID, 0) + Bytes(c));
        }
        char sink[2048];
        while (recv(s, sink, sizeof sink, 0) > 0) {}
    };
    g.RunUntil([&] { attack(); return connectId > 200; }, 100);
    HonestClientPlays(g, srv, attack);
    close(s);
}

// Full handshakes from one address that keep answering but never send a
// message: at most 16 get a slot, and each is disconnected after the
// detection time.
TEST(DatagramGuard, SilentPeersFromOneAddressAreBoundedAndDropped)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(1));
    std::vector<ENetHost *> hosts;
    std::vector<ENetPeer *> peers;
    ENetAddress to;
    enet_address_set_host(&to, "127.0.0.1");
    to.port = (enet_uint16)g.port;
    for (int i = 0; i < 40; i++) {
        hosts.push_back(AttackerHost());
        peers.push_back(enet_host_connect(hosts.back(), &to, 2, 0));
    }
    auto connected = [&] {
        int n = 0;
        for (ENetPeer *p : peers) n += p->state == ENET_PEER_STATE_CONNECTED;
        return n;
    };
    int most = 0;
    auto attack = [&] {
        for (ENetHost *h : hosts) Service(h);
        most = std::max(most, connected());
    };
    g.RunUntil([&] { attack(); return connected() >= 16; }, 1000);
    HonestClientPlays(g, srv, attack);
    EXPECT_LE(most, 16);
    EXPECT_GE(most, 1);
    // None has identified itself: after the detection time each is dropped.
    ASSERT_TRUE(g.RunUntil([&] {
        attack();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return connected() == 0 && srv.ClientsConnected() == 1;
    }, 6000)) << connected() << " silent peers kept their slot";
    EXPECT_EQ(srv.ClientsConnected(), 1) << "the honest client stays";
    for (ENetHost *h : hosts) enet_host_destroy(h);
}

// A flood of connects from many addresses that never answer (forged ones:
// 127.0.0.10 .. 127.0.0.89 here), at a server that requires sessions.  Those
// that ask for a session get only a cookie, in fewer bytes than they sent,
// and no slot; those that do not ask take at most 4 slots.  An honest
// secure client joins and plays all the while.
TEST(DatagramGuard, ForgedConnectFloodAtLevelTwoLeavesTheSlots)
{
    constexpr int kForged = 80;
    constexpr uint32_t kAnnounce = 0x56530001;
    for (bool announce : {true, false}) {
        SCOPED_TRACE(announce ? "asking for sessions" : "asking for none");
        Game g;
        Node &srv = g.AddNode("server");
        srv.api.Vorlan_SetSecurity(_VAR(2));
        srv.api.Vorlan_SetServerIdentity(srv.S("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
        ASSERT_TRUE(g.StartServer(srv));
        std::vector<int> socks;
        for (int i = 0; i < kForged; i++) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(0x7f00000a + i);
            ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
            socks.push_back(s);
        }
        uint32_t connectId = 1;
        size_t request = 0, largestReply = 0, replies = 0;
        auto attack = [&] {
            for (int s : socks) {
                ENetProtocolConnect c{};
                c.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
                c.header.channelID = 0xFF;
                c.header.reliableSequenceNumber = htons(1);
                c.outgoingPeerID = htons(0);
                c.incomingSessionID = 0xFF;
                c.outgoingSessionID = 0xFF;
                c.mtu = htonl(1400);
                c.windowSize = htonl(32768);
                c.channelCount = htonl(2);
                c.connectID = htonl(connectId++);
                c.data = htonl(announce ? kAnnounce : 0);
                std::string d = Header(ENET_PROTOCOL_MAXIMUM_PEER_ID, 0) + Bytes(c);
                request = d.size();
                SendDatagram(s, g.port, d);
                char sink[2048];
                ssize_t n;
                while ((n = recv(s, sink, sizeof sink, 0)) > 0) {
                    largestReply = std::max(largestReply, (size_t)n);
                    replies++;
                }
            }
        };
        g.RunUntil([&] { attack(); return false; }, 20);
        Node &c = g.AddNode("honest");
        c.api.Vorlan_SetSecurity(_VAR(2));
        EXPECT_TRUE(c.StartClient(g.port));
        srv.Listen(12);
        auto step = [&] {
            attack();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        ASSERT_TRUE(g.RunUntil([&] { step(); return c.ClientId() != 0; }, 3000)) << "the honest client never got in";
        c.api.Vorlan_ClientSend(0, _VAR(12), c.S("move"));
        ASSERT_TRUE(g.RunUntil([&] { step(); return !srv.EventsOf(12).empty(); }, 2000));
        EXPECT_GT(replies, 0u);
        EXPECT_LE(largestReply, request) << "no reply larger than its request";
        for (int s : socks) close(s);
    }
}

TEST(DatagramGuard, PeersPerAddressIsConfigurable)
{
    Game g;
    Node &srv = g.AddServer();
    EXPECT_EQ(_INT(srv.api.Vorlan_SetPeersPerAddress(_VAR(2))), 16);
    EXPECT_EQ(_INT(srv.api.Vorlan_SetPeersPerAddress(_VAR(65))), 2) << "outside 1..64: kept";
    Node &a = g.AddClient("a");
    Node &b = g.AddClient("b");
    ASSERT_TRUE(g.RunUntil([&] { return a.ClientId() && b.ClientId(); }));
    Node &c = g.AddClient("c");
    g.Run(200);
    EXPECT_EQ(c.ClientId(), 0) << "a third peer from 127.0.0.1";
    EXPECT_EQ(srv.ClientsConnected(), 2);
    EXPECT_EQ(_INT(srv.api.Vorlan_SetPeersPerAddress(0)), 2);
    EXPECT_EQ(_INT(srv.api.Vorlan_SetPeersPerAddress(0)), 16) << "0 restores the default";
}

}  // namespace
