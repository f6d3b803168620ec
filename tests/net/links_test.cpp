// Links under pressure, over real ENet on loopback: the poll budget under a
// flood, one sync answer at a time, newest-wins state for a peer that is
// behind, the unreliable-mode refresh, time-outs and the server's limits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../entities/entity_helpers.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;
using harness::RawServer;

namespace {

int CountOf(const std::vector<RawMessage> &v, const std::string &type)
{
    int k = 0;
    for (const RawMessage &m : v) k += m.type == type;
    return k;
}

// Runs g frame by frame for about `seconds` of real time: for what waits on
// the plug-in's own clock, not on the network.
void RunFor(Game &g, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        g.Frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A UDP relay on loopback between one client and the server port, for
// datagram orders a real link makes: the test takes what the client sent
// since the last step and forwards it when and in the order it likes.
// Replies from the server go straight on.
class UdpProxy {
public:
    explicit UdpProxy(int serverPort) : server_(serverPort)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, (sockaddr *)&a, &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpProxy() { close(fd_); }
    int Port() const { return port_; }
    bool holding = false;   // keep the client's datagrams instead of forwarding them
    // Moves what arrived: the server's datagrams to the client; the client's
    // to the server, or into the held ones while holding.
    void Pump()
    {
        char buf[65536];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&from, &len);
            if (n < 0) return;
            if (ntohs(from.sin_port) == server_) {
                if (client_.sin_port) sendto(fd_, buf, n, 0, (sockaddr *)&client_, sizeof client_);
                continue;
            }
            client_ = from;
            if (holding)
                held_.emplace_back(buf, n);
            else
                ToServer(std::string(buf, n));
        }
    }
    // The client's datagrams held since the last call.
    std::vector<std::string> Take()
    {
        Pump();
        std::vector<std::string> out;
        out.swap(held_);
        return out;
    }
    void ToServer(const std::string &d)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(server_);
        sendto(fd_, d.data(), d.size(), 0, (sockaddr *)&a, sizeof a);
    }
    void ToServer(const std::vector<std::string> &ds)
    {
        for (const std::string &d : ds) ToServer(d);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int server_;
    sockaddr_in client_{};
    std::vector<std::string> held_;
};

}  // namespace

// Handler time a poll spends on one flood message.
constexpr std::chrono::microseconds kHandlerTime{100};

TEST(PollBudget, AFloodIsTakenInBoundedPollsInOrderAndOthersKeepMoving)
{
    Game g;
    Node &srv = g.AddServer();
    std::vector<int> flood;
    int other = 0;
    size_t floodAtOther = 0;
    srv.Listen(20, [&](const harness::EventCall &c) {
        flood.push_back(std::stoi(c.text));
        auto until = std::chrono::steady_clock::now() + kHandlerTime;
        while (std::chrono::steady_clock::now() < until) {}
    });
    srv.Listen(21, [&](const harness::EventCall &) { if (!other++) floodAtOther = flood.size(); });
    RawPeer &flooder = g.AddRawPeer();
    RawPeer &player = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());

    // Queued at once, without a flush per message, so ENet packs them tight.
    const int kFlood = 2000;
    for (int i = 0; i < kFlood; i++) {
        std::string image = harness::PackEnvelopeForTest(flooder.Id() * 64, "USR", "20:" + std::to_string(i));
        enet_peer_send(flooder.Peer(), 1, enet_packet_create(image.data(), image.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    enet_host_flush(flooder.Host());
    g.Frame();
    player.Send(player.Id() * 64, "USR", "21:still here");

    // A poll takes no new event once it has run 3 ms: with handlers of at
    // least 100 us that is at most 31 events, however slow the machine.
    size_t most = 0;
    for (int polls = 0; polls < 20000 && flood.size() < (size_t)kFlood; polls++) {
        size_t before = flood.size();
        g.Frame();
        most = std::max(most, flood.size() - before);
    }
    ASSERT_EQ(flood.size(), (size_t)kFlood);
    EXPECT_LE(most, 31u);
    for (int i = 0; i < kFlood; i++) ASSERT_EQ(flood[i], i) << "in order";
    EXPECT_EQ(other, 1);
    EXPECT_LT(floodAtOther, (size_t)kFlood / 2) << "the other player was not held up behind the flood";
}

// A sender that keeps more queued toward the server than the polls take
// sits at the 256 KiB waiting limit, where every retransmission that
// arrives out of order made ENet walk thousands of queued commands inside
// one socket read.  Such a peer is noted as flooding (with a trace) and its
// further datagrams of a read past its share are dropped as a lossy link
// would: nothing it sent is lost or reordered, and once it calms down it is
// served as before.
TEST(PollBudget, APeerAtTheWaitingLimitHasAShareOfTheReadAndLosesNothing)
{
    Game g;
    Node &srv = g.AddServer();
    std::vector<int> flood;
    srv.Listen(20, [&](const harness::EventCall &c) {
        flood.push_back(std::stoi(c.text));
        auto until = std::chrono::steady_clock::now() + kHandlerTime;
        while (std::chrono::steady_clock::now() < until) {}
    });
    RawPeer &flooder = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    enet_peer_timeout(flooder.Peer(), 0, 120000, 120000);

    // About 400 KiB of reliable messages, queued at once.
    const int kFlood = 2000;
    const std::string pad(200, 'p');
    for (int i = 0; i < kFlood; i++) {
        std::string image = harness::PackEnvelopeForTest(flooder.Id() * 64, "USR", "20:" + std::to_string(i) + ":" + pad);
        enet_peer_send(flooder.Peer(), 1, enet_packet_create(image.data(), image.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    for (int frames = 0; frames < 200000 && flood.size() < (size_t)kFlood; frames++) g.Frame();
    ASSERT_EQ(flood.size(), (size_t)kFlood);
    for (int i = 0; i < kFlood; i++) ASSERT_EQ(flood[i], i) << "once each, in order";
    EXPECT_TRUE(srv.eng.LogContains("bytes waiting for the polls, the limit")) << "noted as flooding, with a trace";
    EXPECT_FALSE(flooder.Disconnected());

    // Calm again: a message of it goes through at once.
    RunFor(g, 1.2);
    flood.clear();
    flooder.Send(flooder.Id() * 64, "USR", "20:" + std::to_string(kFlood));
    ASSERT_TRUE(g.RunUntil([&] { return !flood.empty(); }, 200));
    EXPECT_EQ(flood[0], kFlood);
}

// ENet acknowledges a message when it arrives; a bounded poll hands it out
// later.  When its sender leaves in between (or in the same read), ENet
// would discard what it had queued: every acknowledged message must still
// reach the script, and the departure only after them.
TEST(PollBudget, ADepartureDuringABacklogLosesNoMessageAndComesLast)
{
    struct Case {
        const char *name;
        bool atServer;     // the server host receives (else a client host)
        bool sameRead;     // the departure is on the wire before the first poll
    } cases[] = {
        {"server host, departure after a poll took some", true, false},
        {"server host, departure in the same read", true, true},
        {"client host, departure after a poll took some", false, false},
        {"client host, departure in the same read", false, true},
    };
    const int kMessages = 20;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        std::vector<std::string> seen;   // "m<i>" per message, "bye" at the departure
        auto slow = [&](const harness::EventCall &c) {
            seen.push_back("m" + c.text);
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < until) {}
        };
        std::function<void()> send, leave;
        Node *receiver = nullptr;
        if (k.atServer) {
            Node &srv = g.AddServer();
            receiver = &srv;
            srv.Listen(20, slow);
            srv.Listen(5, [&](const harness::EventCall &) { seen.push_back("bye"); });
            RawPeer &raw = g.AddRawPeer();
            ASSERT_TRUE(g.RunUntilConnected());
            send = [&raw] {
                for (int i = 0; i < kMessages; i++) raw.Send(raw.Id() * 64, "USR", "20:" + std::to_string(i));
            };
            leave = [&raw] { raw.Disconnect(); };
        } else {
            RawServer &rs = g.AddRawServer();
            Node &c = g.AddNode("c");
            receiver = &c;
            c.Listen(20, slow);
            c.Listen(2, [&](const harness::EventCall &e) { if (e.type() == _VAR(5)) seen.push_back("bye"); });
            ASSERT_TRUE(c.StartClient(g.port));
            ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty() && c.Connection() != 0; }, 300));
            send = [&rs] {
                for (int i = 0; i < kMessages; i++) rs.Send(rs.peers[0], 0, "USR", "20:" + std::to_string(i));
            };
            leave = [&rs] {
                enet_peer_disconnect(rs.peers[0], 0);
                enet_host_flush(rs.Host());
            };
        }
        send();
        if (k.sameRead) {
            leave();
        } else {
            receiver->Frame();   // reads all, takes a few within 3 ms
            ASSERT_LT(seen.size(), (size_t)kMessages) << "the poll left a backlog";
            leave();
        }
        EXPECT_TRUE(g.RunUntil([&] { return !seen.empty() && seen.back() == "bye"; }, 300));
        if (seen.size() != (size_t)kMessages + 1) {
            ADD_FAILURE() << seen.size() - 1 << " of " << kMessages << " messages before the departure";
            continue;
        }
        for (int i = 0; i < kMessages; i++) EXPECT_EQ(seen[i], "m" + std::to_string(i));
    }
}

TEST(LateJoin, RepeatedSyncsAreAnsweredOnceWhileTheAnswerIsOnItsWay)
{
    Game g;
    Node &srv = g.AddServer();
    for (int i = 0; i < 40; i++) ent::Create(srv, "a.mdl", i, 0, 0);
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    g.Run(5);
    const int rid = raw.Id();
    raw.received.clear();
    srv.api.Vorlan_Debug(_VAR(99));
    for (int i = 0; i < 10; i++) raw.Send(rid * 64 + rid, "SYNC", "0:0");

    // The answer stays on its way until the server has taken all ten: the
    // raw peer acknowledges nothing meanwhile.  (A poll hands out events for
    // a few milliseconds only, so on a busy machine the ten come over several
    // polls, and a peer that acknowledged at once would have had its answer
    // before the later ones were taken: those are new requests.)
    std::unique_ptr<RawPeer> held = std::move(g.raws.back());
    g.raws.pop_back();
    const std::string dropped = "dropped: its previous answer is on its way";
    bool allTaken = g.RunUntil([&] { return srv.eng.LogCount(dropped) >= 9; }, 300);
    g.raws.push_back(std::move(held));
    ASSERT_TRUE(allTaken);
    ASSERT_TRUE(g.RunUntil([&] { return CountOf(raw.received, "SYD") >= 1; }, 300));
    g.Run(30);
    EXPECT_EQ(srv.eng.LogCount(dropped), 9);
    EXPECT_EQ(CountOf(raw.received, "SYD"), 1);
    EXPECT_EQ(CountOf(raw.received, "ECR"), 40);
    EXPECT_EQ(CountOf(raw.received, "EUT"), 40);

    // Once the answer has arrived, a new request is answered again.
    raw.Send(rid * 64 + rid, "SYNC", "0:0");
    ASSERT_TRUE(g.RunUntil([&] { return CountOf(raw.received, "SYD") == 2; }, 300));
    EXPECT_EQ(CountOf(raw.received, "ECR"), 80);
}

TEST(BackPressure, APeerThatIsBehindGetsTheNewestStateInsteadOfEveryPass)
{
    Game g;
    Node &srv = g.AddServer();
    const int kEntities = 200, kStalled = 100;
    std::vector<ENTITY *> es;
    for (int i = 0; i < kEntities; i++) {
        es.push_back(ent::Create(srv, "a.mdl", 0, i, 0));
        srv.api.Vorlan_TrackEntity(es.back(), _VAR(1));
    }
    g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    g.Run(10);

    // The raw peer stops reading: nothing it is sent is acknowledged.
    std::unique_ptr<RawPeer> stalled = std::move(g.raws.back());
    g.raws.pop_back();
    stalled->received.clear();
    for (int f = 1; f <= kStalled; f++) {
        for (ENTITY *e : es) e->word[ENTITY_WORD_X] = _VAR(f);
        g.Frame();
    }
    g.raws.push_back(std::move(stalled));
    RawPeer &raw = *g.raws.back();

    // It catches up with the newest x of every entity.
    auto newest = [&] {
        std::vector<int> seen(kEntities + 1, 0);
        int done = 0;
        for (const RawMessage &m : raw.received) {
            ent::Eut img;
            if (m.type != "EUT" || !ent::DecodeEut(m.data, &img) || img.reals.empty()) continue;
            int z = img.id / 1000;
            if (z >= 1 && z <= kEntities && img.reals[0] == kStalled && !seen[z]) { seen[z] = 1; done++; }
        }
        return done == kEntities;
    };
    ASSERT_TRUE(g.RunUntil(newest, 2000));
    int updates = CountOf(raw.received, "EUT");
    EXPECT_LT(updates, kEntities * kStalled / 4) << "coalesced: " << updates << " updates";
    EXPECT_GE(updates, kEntities);
}

TEST(UnreliableMode, TheNewestStateIsSentAgainAfterTheMoversStop)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetSendMode(0);
    ENTITY *e = ent::Create(srv, "a.mdl", 1, 2, 3);
    srv.api.Vorlan_TrackEntity(e, _VAR(1));
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    g.Run(5);
    e->word[ENTITY_WORD_X] = _VAR(42);
    g.Frame();
    auto repeats = [&raw] {
        int n = 0;
        for (const RawMessage &m : raw.received) {
            ent::Eut img;
            if (m.type == "EUT" && ent::DecodeEut(m.data, &img) && !img.reals.empty() && img.reals[0] == 42) n++;
        }
        return n;
    };
    raw.received.clear();
    RunFor(g, 2.1);  // steady resends every 0.25 s, eight of them
    EXPECT_GE(repeats(), 7);
    EXPECT_LE(repeats(), 9);
    raw.received.clear();
    RunFor(g, 4.0);  // then at doubling gaps: about 2.5, 3.5 and 5.5 s after the change
    EXPECT_GE(repeats(), 2);
    EXPECT_LE(repeats(), 4);

    // Reliable mode needs no repair: nothing is sent again.
    Game g2;
    Node &s2 = g2.AddServer();
    ENTITY *e2 = ent::Create(s2, "a.mdl", 1, 2, 3);
    s2.api.Vorlan_TrackEntity(e2, _VAR(1));
    RawPeer &r2 = g2.AddRawPeer();
    ASSERT_TRUE(g2.RunUntilConnected());
    g2.Run(5);
    e2->word[ENTITY_WORD_X] = _VAR(42);
    g2.Frame();
    r2.received.clear();
    RunFor(g2, 0.6);
    EXPECT_EQ(CountOf(r2.received, "EUT"), 0);
}

TEST(TimeOuts, ASilentPeerIsDroppedAfterTheDetectionTimeOnly)
{
    Game g;
    RawServer &rs = g.AddRawServer();
    Node &c = g.AddNode("c");
    EXPECT_EQ(_INT(c.api.Vorlan_SetTimeout(_VAR(2))), 10);
    EXPECT_EQ(_INT(c.api.Vorlan_SetTimeout(_VAR(0.5))), 2) << "outside 1..300 s: kept";
    c.Listen(2);
    ASSERT_TRUE(c.StartClient(g.port));
    ASSERT_TRUE(g.RunUntil([&] { return !rs.peers.empty() && c.EventsOf(2).size() == 1; }, 300));

    // The server goes silent: it services nothing, so nothing is acknowledged.
    std::unique_ptr<RawServer> silent = std::move(g.rawServers.back());
    g.rawServers.pop_back();
    enet_time_set(enet_time_get() + 1000);  // a command sent at ENet time 0 never times out
    c.api.Vorlan_ClientSend(_VAR(0), _VAR(3), c.S("are you there"));
    g.Run(2);
    enet_time_set(enet_time_get() + 1500);
    g.Run(20);
    EXPECT_EQ(c.EventsOf(2).size(), 1u) << "1.5 s of silence is under the detection time";
    enet_time_set(enet_time_get() + 1000);
    ASSERT_TRUE(g.RunUntil([&] { return c.EventsOf(2).size() == 2; }, 300));
    EXPECT_EQ(c.EventsOf(2)[1].type(), _VAR(5));
}

// ENet never acknowledges a fragment of a packet over the server's 64 KiB,
// so that client's reliable channel would wait for it forever while the
// client still answers pings (here with a 300 s detection time): the server
// disconnects it with a trace, and the other clients go on.
TEST(ServerLimits, APeerWhoseOversizedPacketHoldsItsChannelIsDisconnected)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(300));
    srv.Listen(20);
    srv.Listen(5);
    RawPeer &big = g.AddRawPeer();
    RawPeer &player = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    enet_peer_timeout(big.Peer(), 0, 300000, 300000);
    const int bigId = big.Id();
    big.Send(bigId * 64, "USR", "20:before");
    g.Run(3);
    big.Send(bigId * 64, "USR", "20:" + std::string(100 * 1024, 'x'));
    big.Send(bigId * 64, "USR", "20:after");
    player.Send(player.Id() * 64, "USR", "20:small");
    ASSERT_TRUE(g.RunUntil([&] { return big.Disconnected() && !srv.EventsOf(5).empty(); }, 300))
        << "the client is disconnected, not left hanging";
    EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(bigId));
    EXPECT_TRUE(srv.eng.LogContains("refuses")) << "with a trace";
    std::vector<std::string> texts;
    for (const harness::EventCall &c : srv.EventsOf(20)) texts.push_back(c.text);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "before"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "small"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "after"), 0);

    // What a client may send stays within the limit: a 60 KiB message passes.
    srv.ClearEvents();
    player.Send(player.Id() * 64, "USR", "20:" + std::string(60 * 1024, 'z'));
    ASSERT_TRUE(g.RunUntil([&] { return srv.EventsOf(20).size() == 1; }, 300));
    EXPECT_EQ(srv.EventsOf(20)[0].text[0], 'z');
    EXPECT_TRUE(srv.EventsOf(5).empty());
}

// The same client holding a rejoin token: the server cut it off for what it
// sent, so its slot is not kept for a rejoin (ENet tells that departure as
// a time-out); it leaves at once, with event 5.
TEST(ServerLimits, AClientCutOffForItsPacketsIsNotKeptForARejoin)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(300));
    srv.api.Vorlan_SetRejoin(_VAR(60));
    srv.Listen(5);
    RawPeer &big = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    enet_peer_timeout(big.Peer(), 0, 300000, 300000);
    const int bigId = big.Id();
    big.Send(bigId * 64, "CAP", "32");   // it keeps rejoin tokens
    ASSERT_TRUE(g.RunUntil([&] {
        for (const harness::RawMessage &m : big.received)
            if (m.type == "RJT") return true;
        return false;
    }, 300)) << "the client got its token";
    big.Send(bigId * 64, "USR", "20:" + std::string(100 * 1024, 'x'));
    ASSERT_TRUE(g.RunUntil([&] { return big.Disconnected() && !srv.EventsOf(5).empty(); }, 300))
        << "cut off and gone, not kept";
    EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(bigId));
}

// ENet 1.3.17 counts every queued incoming command in the peer's waiting
// data but forgets to subtract the unreliable commands it drops, so the
// count crept up until the server's 256 KiB limit refused everything of
// that client.  Both orders that drop one, on one channel, with a 60 KiB
// unreliable packet U per round:
// - overtaken: the client sends R1, U (which follows R1), R2; the link
//   delivers R2, U, R1, so U's reliable predecessor is passed when it could
//   go, and ENet drops it;
// - incomplete: one fragment of U is lost and a later unreliable packet V
//   arrives whole, so ENet drops the incomplete U.
TEST(WaitingData, DroppedUnreliableCommandsDoNotWedgeTheirSender)
{
    enum Order { Overtaken, Incomplete };
    struct Case {
        const char *name;
        Order order;
    } cases[] = {
        {"an unreliable packet whose reliable predecessor was overtaken", Overtaken},
        {"an incomplete unreliable packet overtaken by a later one", Incomplete},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Game g;
        Node &srv = g.AddServer();
        srv.Listen(21);
        srv.Listen(22);
        srv.Listen(23);
        UdpProxy proxy(g.port);
        g.raws.push_back(std::make_unique<RawPeer>(proxy.Port()));
        RawPeer &raw = *g.raws.back();
        ASSERT_TRUE(g.RunUntil([&] { proxy.Pump(); return raw.Connected() && raw.Id() != 0; }, 300));
        const int word = raw.Id() * 64;
        const std::string bulk = harness::PackEnvelopeForTest(word, "USR", "22:" + std::string(60 * 1024, 'u'));
        const std::string later = harness::PackEnvelopeForTest(word, "USR", "23:v");
        auto unreliable = [&raw](const std::string &image) {
            enet_peer_send(raw.Peer(), 1,
                           enet_packet_create(image.data(), image.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT));
            enet_host_flush(raw.Host());
        };

        const int kRounds = 8;   // 8 x 60 KiB: far past the waiting limit if counted
        int reliables = 0;
        for (int round = 0; round < kRounds; round++) {
            proxy.holding = true;
            if (k.order == Overtaken) {
                raw.Send(word, "USR", "21:r1");
                std::vector<std::string> r1 = proxy.Take();
                unreliable(bulk);
                std::vector<std::string> u = proxy.Take();
                raw.Send(word, "USR", "21:r2");
                std::vector<std::string> r2 = proxy.Take();
                ASSERT_FALSE(r1.empty() || u.empty() || r2.empty());
                proxy.ToServer(r2);
                proxy.ToServer(u);
                proxy.ToServer(r1);
                reliables += 2;
            } else {
                unreliable(bulk);
                std::vector<std::string> u = proxy.Take();
                ASSERT_GT(u.size(), 1u) << "U travels in several datagrams";
                u.pop_back();   // one fragment is lost
                unreliable(later);
                std::vector<std::string> v = proxy.Take();
                raw.Send(word, "USR", "21:r");
                std::vector<std::string> r = proxy.Take();
                proxy.ToServer(u);
                proxy.ToServer(v);
                proxy.ToServer(r);
                reliables += 1;
            }
            proxy.holding = false;
            if (!g.RunUntil([&] { proxy.Pump(); return (int)srv.EventsOf(21).size() == reliables; }, 300)) {
                ADD_FAILURE() << "the server stopped hearing the client in round " << round;
                break;
            }
        }
        EXPECT_TRUE(srv.EventsOf(22).empty()) << "every U was dropped";
        if (k.order == Incomplete) {
            EXPECT_EQ(srv.EventsOf(23).size(), (size_t)kRounds);
        }
        raw.Send(word, "USR", "21:still heard");
        EXPECT_TRUE(g.RunUntil([&] { proxy.Pump(); return (int)srv.EventsOf(21).size() == reliables + 1; }, 300));
    }
}

// Through a link that loses every datagram for a while, a message sent
// reliable by choice arrives, in order, while the send mode is 0; one sent
// unreliable by choice is lost for good, never sent again.
TEST(PerCallReliability, AReliableMessageGetsThroughLossAndAnUnreliableOneIsNotSentAgain)
{
    Game g;
    Node &srv = g.AddServer();
    srv.Listen(7);
    srv.Listen(8);
    UdpProxy proxy(g.port);
    Node &c = g.AddNode("c");
    c.api.Vorlan_SetSendMode(0);
    ASSERT_TRUE(c.StartClient(proxy.Port()));
    ASSERT_TRUE(g.RunUntil([&] { proxy.Pump(); return c.ClientId() != 0; }, 400));

    proxy.holding = true;
    const int kMessages = 5;
    for (int i = 0; i < kMessages; i++) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(c.api.Vorlan_ClientSendMode(0, _VAR(7), c.S("r" + n), _VAR(1)), _VAR(1));
        EXPECT_EQ(c.api.Vorlan_ClientSendMode(0, _VAR(8), c.S("u" + n), 0), _VAR(1));
        g.Frame();
        proxy.Take();   // lost
    }
    EXPECT_EQ(_INT(c.api.Vorlan_GetSendMode()), 0);
    proxy.holding = false;
    // ENet sends the reliable ones again once their time-out has passed.
    ASSERT_TRUE(g.RunUntil([&] {
        enet_time_set(enet_time_get() + 100);
        proxy.Pump();
        return srv.EventsOf(7).size() == (size_t)kMessages;
    }, 100));
    g.RunUntil([&] { proxy.Pump(); return false; }, 20);
    std::vector<std::string> texts;
    for (const auto &e : srv.EventsOf(7)) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_TRUE(srv.EventsOf(8).empty());
}
