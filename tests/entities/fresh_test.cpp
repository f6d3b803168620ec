// Fresh entity state: nothing else a node sends in the same poll (a tracked
// var that changes every frame) holds entity state back, the newest state
// crosses a lossy, jittery link without waiting behind older state, and in
// send mode 0 the messages a session cannot do without still arrive.
//
// Time in the relayed tests is virtual, as in the smoothing test: this
// program provides clock_gettime, so every plug-in copy's timestamp() reads
// the frames' clock; the relays delay and drop datagrams by that clock from
// a fixed seed.  ENet keeps its own clock (gettimeofday).
#include "entity_helpers.h"
#include "virtual_clock.h"
#include "delta_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <random>

using namespace ent;


namespace {

double VirtualSeconds() { return gVirtualNs.load() * 1e-9; }

// A UDP relay on loopback between one client and the server: datagrams in
// either direction leave after a delay drawn from [delay - jitter, delay +
// jitter] of virtual time and are dropped with probability loss.
class Relay {
public:
    Relay(int serverPort, unsigned seed) : rng_(seed)
    {
        front_ = socket(AF_INET, SOCK_DGRAM, 0);
        back_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(front_, (sockaddr *)&a, sizeof a);
        getsockname(front_, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        fcntl(front_, F_SETFL, O_NONBLOCK);
        fcntl(back_, F_SETFL, O_NONBLOCK);
        server_ = sockaddr_in{};
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons((uint16_t)serverPort);
    }
    ~Relay()
    {
        close(front_);
        close(back_);
    }
    int port = 0;
    double delay = 0, jitter = 0, loss = 0;

    void Service(double now)
    {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(front_, buf, sizeof buf, 0, (sockaddr *)&from, &len)) > 0) {
            client_ = from;
            haveClient_ = true;
            Queue(now, true, buf, (size_t)n);
            len = sizeof from;
        }
        while ((n = recv(back_, buf, sizeof buf, 0)) > 0) Queue(now, false, buf, (size_t)n);
        std::stable_sort(queue_.begin(), queue_.end(), [](const Datagram &a, const Datagram &b) { return a.due < b.due; });
        while (!queue_.empty() && queue_.front().due <= now) {
            Datagram &d = queue_.front();
            if (d.toServer) sendto(back_, d.bytes.data(), d.bytes.size(), 0, (sockaddr *)&server_, sizeof server_);
            else if (haveClient_) sendto(front_, d.bytes.data(), d.bytes.size(), 0, (sockaddr *)&client_, sizeof client_);
            queue_.pop_front();
        }
    }

private:
    struct Datagram {
        double due;
        bool toServer;
        std::string bytes;
    };
    void Queue(double now, bool toServer, const char *bytes, size_t n)
    {
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return;
        double wait = delay + std::uniform_real_distribution<double>(-jitter, jitter)(rng_);
        queue_.push_back({now + std::max(0.0, wait), toServer, std::string(bytes, n)});
    }
    int front_ = -1, back_ = -1;
    sockaddr_in server_{}, client_{};
    bool haveClient_ = false;
    std::deque<Datagram> queue_;
    std::mt19937 rng_;
};

struct Fresh : ::testing::Test {
    Game g;
    std::vector<std::unique_ptr<Relay>> relays;

    void SetUp() override { StartVirtualClock(); }
    void TearDown() override { StopVirtualClock(); }

    // A client that reaches the server through its own relay.
    Node &AddRelayedClient(const std::string &name, unsigned seed, double delay, double jitter, double loss)
    {
        relays.push_back(std::make_unique<Relay>(g.port, seed));
        relays.back()->delay = delay;
        relays.back()->jitter = jitter;
        relays.back()->loss = loss;
        Node &n = g.AddNode(name);
        EXPECT_TRUE(n.StartClient(relays.back()->port));
        return n;
    }
    // One frame of virtual time: the clock moves and the nodes poll in turn,
    // the relays taking and delivering before each node's poll (what the
    // server passes on in its poll reaches the clients' links in the same
    // frame, as on a real link).
    void Step()
    {
        gVirtualNs += 1000000000LL / 64;
        for (auto &n : g.nodes) {
            for (auto &r : relays) r->Service(VirtualSeconds());
            n->Frame();
        }
        for (auto &r : relays) r->Service(VirtualSeconds());
        for (auto &r : g.raws) r->Service();
    }
    bool StepUntil(const std::function<bool()> &cond, int maxFrames)
    {
        for (int i = 0; i < maxFrames; i++) {
            if (cond()) return true;
            Step();
        }
        return cond();
    }
    bool Connected()
    {
        for (auto &n : g.nodes)
            if (n->clientPolling && n->ClientId() == 0) return false;
        return true;
    }
};

// Sorted figures: the value at fraction q.
double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[(size_t)(q * (v.size() - 1))];
}

}  // namespace

// A tracked var that changes on every frame is queued by the same pass
// before the entity state: the state must still leave in that frame, to
// peers that take batches and to peers of today's messages alike.
TEST_F(Fresh, AVarChangingEveryFrameHoldsBackNoEntityState)
{
    Node &srv = g.AddServer();
    Node &batch = g.AddClient("batch");
    RawPeer &today = g.AddRawPeer();   // announces no form: today's EUT messages
    ASSERT_TRUE(StepUntil([&] { return Connected() && today.Id() != 0; }, 500));
    var *clock = srv.eng.DefineVar("clock", 0);
    ASSERT_EQ(srv.api.Vorlan_TrackVar(srv.S("clock")), _VAR(1));
    batch.eng.DefineVar("clock", 0);
    enum { kMovers = 40 };
    std::vector<ENTITY *> movers;
    for (int i = 0; i < kMovers; i++) {
        movers.push_back(Create(srv, "mover.mdl", 0, i, 0));
        srv.api.Vorlan_TrackEntity(movers.back(), _VAR(1));
    }
    ASSERT_TRUE(StepUntil([&] { return Replicated(batch) == kMovers; }, 500));

    // Every frame: the clock ticks and every mover's x is the frame number.
    // Each copy must trail by a couple of frames at most, all the way.
    int worstLag = 0;
    size_t seenToday = 0;
    int lastToday = 0;
    for (int frame = 1; frame <= 200; frame++) {
        *clock = _VAR(frame);
        for (ENTITY *e : movers) e->word[4] = _VAR(frame);
        Step();
        for (ENTITY *e : movers) {
            ENTITY *copy = WithId(batch, Id(e));
            ASSERT_NE(copy, nullptr);
            worstLag = std::max(worstLag, frame - _INT(copy->word[4]));
        }
        for (; seenToday < today.received.size(); seenToday++) {
            const harness::RawMessage &m = today.received[seenToday];
            if (m.type != "EUT") continue;
            Eut u;
            ASSERT_TRUE(DecodeEut(m.data, &u));
            if (u.mask == 1 && !u.reals.empty()) lastToday = std::max(lastToday, (int)u.reals[0]);
        }
        if (frame > 10) {
            ASSERT_GE(lastToday, frame - 4) << "today's peer got no state since frame " << lastToday;
        }
    }
    EXPECT_LE(worstLag, 3);
    EXPECT_EQ(*batch.eng.Var("clock"), _VAR(200));
}

// Send mode 0 on every node from the start, over a link that loses 20% of
// the datagrams each way (the frame caps are large: an idle frame takes
// microseconds, and ENet's first resend of a lost connect waits 500 ms of
// its own clock): the ids, the creations and their echoes, the
// synchronisation's answer still arrive (they travel reliably), the
// avatars' state is unreliable and repaired by the refresh, and once the
// movers stop every node shows every avatar where its owner has it.
TEST_F(Fresh, SendModeZeroOverHeavyLossStillJoinsAndConverges)
{
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetSendMode(0);
    ENTITY *level = Create(srv, "level.mdl", 7, 8, 9);   // made before anybody joins: the SYNC answer carries it
    std::vector<Node *> clients;
    for (int k = 0; k < 3; k++) {
        relays.push_back(std::make_unique<Relay>(g.port, 101 + k));
        relays.back()->delay = 0.100;
        relays.back()->jitter = 0.050;
        relays.back()->loss = 0.20;
        Node &c = g.AddNode("c" + std::to_string(k + 1));
        c.api.Vorlan_SetSendMode(0);
        ASSERT_TRUE(c.StartClient(relays.back()->port));
        clients.push_back(&c);
    }
    ASSERT_TRUE(StepUntil([&] { return Connected(); }, 400000))
        << "a client never got its id: " << clients[0]->ClientId() << " " << clients[1]->ClientId() << " "
        << clients[2]->ClientId() << " after " << VirtualSeconds() << " s";
    std::vector<ENTITY *> avatars;
    for (Node *c : clients) {
        c->api.Vorlan_Synchronize(_VAR(1));
        avatars.push_back(Create(*c, "avatar.mdl", 0, 0, 0));
    }
    ASSERT_TRUE(StepUntil([&] {
        for (ENTITY *a : avatars)
            if (Id(a) < 1000) return false;
        return true;
    }, 400000)) << "an avatar never got its network id";
    for (size_t k = 0; k < clients.size(); k++) clients[k]->api.Vorlan_TrackEntity(avatars[k], _VAR(1));

    // The avatars move for two seconds, then stop.
    for (int frame = 1; frame <= 128; frame++) {
        for (size_t k = 0; k < avatars.size(); k++) avatars[k]->word[4] = _VAR(frame + 1000 * (int)k);
        Step();
    }
    auto converged = [&] {
        for (size_t k = 0; k < avatars.size(); k++)
            for (auto &n : g.nodes) {
                ENTITY *copy = WithServerPart(*n, Id(avatars[k]) / 1000);
                if (!copy || copy->word[4] != avatars[k]->word[4]) return false;
            }
        for (Node *c : clients) {
            ENTITY *copy = WithServerPart(*c, Id(level) / 1000);
            if (!copy || copy->word[4] != level->word[4]) return false;
        }
        return true;
    };
    const double stopped = VirtualSeconds();
    ASSERT_TRUE(StepUntil(converged, 400000)) << [&] {
        std::string out;
        for (size_t k = 0; k < avatars.size(); k++)
            for (auto &n : g.nodes) {
                ENTITY *copy = WithServerPart(*n, Id(avatars[k]) / 1000);
                out += n->Name() + ":" + std::to_string(Id(avatars[k])) + "=" +
                       (copy ? std::to_string(_INT(copy->word[4])) : std::string("none")) + " ";
            }
        for (Node *c : clients) {
            ENTITY *copy = WithServerPart(*c, Id(level) / 1000);
            out += c->Name() + ":level=" + (copy ? std::to_string(_INT(copy->word[4])) : std::string("none")) + " ";
        }
        return out;
    }();
    // The refresh repeats unreliable state after 0.25, 0.5, 1, 2 s... of no
    // change: two hops of 20% loss settle in about 2 s, rarely more.
    printf("converged %.2f s after the movers stopped\n", VirtualSeconds() - stopped);
    EXPECT_LE(VirtualSeconds() - stopped, 8.0);
}

// Three clients, each behind its own link of 5% loss and 50 +- 20 ms each
// way, move their avatars on every frame; each avatar's x is the time it was
// set.  The state crosses two links (owner to server to viewer), so about
// 100 ms is the floor: the newest state a viewer shows must stay close to
// it, a lost datagram costing one frame, never a resend's round trip.  A
// reliable backlog (the var below, changed every frame, and a stream of
// reliable user messages) holds none of it back.
TEST_F(Fresh, StateOverALossyLinkIsNeverHeldBehindResends)
{
    Node &srv = g.AddServer();
    var *clock = srv.eng.DefineVar("clock", 0);
    srv.api.Vorlan_TrackVar(srv.S("clock"));
    std::vector<Node *> clients;
    for (int k = 0; k < 3; k++) {
        clients.push_back(&AddRelayedClient("c" + std::to_string(k + 1), 7 + k, 0.050, 0.020, 0.05));
        clients.back()->eng.DefineVar("clock", 0);
    }
    ASSERT_TRUE(StepUntil([&] { return Connected(); }, 400000));
    std::vector<ENTITY *> avatars;
    for (Node *c : clients) avatars.push_back(Create(*c, "avatar.mdl", 0, 0, 0));
    ASSERT_TRUE(StepUntil([&] {
        for (ENTITY *a : avatars)
            if (Id(a) < 1000) return false;
        for (ENTITY *a : avatars)
            for (Node *c : clients)
                if (!WithServerPart(*c, Id(a) / 1000)) return false;
        return true;
    }, 400000));
    for (size_t k = 0; k < clients.size(); k++) clients[k]->api.Vorlan_TrackEntity(avatars[k], _VAR(1));

    const double start = VirtualSeconds();
    std::vector<double> ages;
    for (int frame = 1; frame <= 64 * 8; frame++) {
        double t = VirtualSeconds() - start;
        *clock = _VAR(frame);
        for (ENTITY *a : avatars) a->word[4] = _VAR(t);
        for (Node *c : clients) c->api.Vorlan_ClientSend(0, _VAR(30), c->S("a reliable message"));
        Step();
        if (frame <= 64) continue;   // the links settle first
        double now = VirtualSeconds() - start;
        for (size_t v = 0; v < clients.size(); v++)
            for (size_t k = 0; k < avatars.size(); k++) {
                if (k == v) continue;
                ENTITY *copy = WithServerPart(*clients[v], Id(avatars[k]) / 1000);
                ASSERT_NE(copy, nullptr);
                ages.push_back((now - _FLOAT(copy->word[4])) * 1000);
            }
    }
    double p50 = Quantile(ages, 0.50), p99 = Quantile(ages, 0.99);
    printf("state age over 5%% loss, 50 +- 20 ms each way, two links: p50 %.0f ms, p99 %.0f ms, largest %.0f ms\n",
           p50, p99, Quantile(ages, 1.0));
    // Here the links deliver only between polls, in whole frames of 15.6
    // ms, and which datagrams they delay how long depends on ENet's own
    // timing (its pings and acknowledgements draw from the same seed), so
    // the median sits at 8 or 9 frames: the bound leaves it one more.  The
    // soak measures the same on real time (p50 <= 140 ms there).  Held
    // behind resends, the median was seconds.
    EXPECT_LE(p50, 160);
    EXPECT_LE(p99, 250);
}

// Fresh state is a negotiated form.  A peer that announces it over a
// connection with the state channel gets entity state unreliable on that
// channel, which carries nothing reliable; a peer of two channels (an older
// node) that announces every bit gets today's forms on channel 1.  A client
// whose server gave its connection two channels does not announce it.
TEST_F(Fresh, FreshStateOnlyForPeersThatAnnounceItOverTheStateChannel)
{
    Node &srv = g.AddServer();
    RawPeer &two = g.AddRawPeer(2);
    RawPeer &three = g.AddRawPeer(3);
    auto of = [](const RawPeer &p, const std::string &type) {
        std::vector<harness::RawMessage> out;
        for (const harness::RawMessage &m : p.received)
            if (m.type == type) out.push_back(m);
        return out;
    };
    ASSERT_TRUE(StepUntil([&] { return two.Id() != 0 && three.Id() != 0; }, 2000));
    for (RawPeer *p : {&two, &three}) p->Send(p->Id() * 64, "CAP", "7");
    ASSERT_TRUE(StepUntil([&] { return !of(two, "CAP").empty() && !of(three, "CAP").empty(); }, 2000));
    EXPECT_EQ(of(two, "CAP")[0].data, "75");
    EXPECT_EQ(of(three, "CAP")[0].data, "79");

    ENTITY *e = Create(srv, "mover.mdl", 0, 0, 0);
    srv.api.Vorlan_TrackEntity(e, _VAR(1));
    for (int k = 1; k <= 20; k++) {
        e->word[4] = _VAR(k);
        Step();
    }
    ASSERT_TRUE(StepUntil([&] { return of(two, "EUB").size() >= 10 && of(three, "EUB").size() >= 10; }, 2000));
    for (const harness::RawMessage &m : of(two, "EUB")) {
        EXPECT_EQ(m.channel, 1);
        EXPECT_TRUE(m.reliable);
    }
    for (const harness::RawMessage &m : of(three, "EUB")) {
        EXPECT_EQ(m.channel, 2);
        EXPECT_FALSE(m.reliable);
    }
    for (const harness::RawMessage &m : three.received) {
        if (m.channel == 2) {
            EXPECT_FALSE(m.reliable) << m.type << " is reliable on the state channel";
        }
    }

    // A server of two channels.
    Game old;
    harness::RawServer &fake = old.AddRawServer();
    Node &c = old.AddClient("c");
    ASSERT_TRUE(old.RunUntil([&] { return !fake.peers.empty(); }, 2000));
    fake.Send(fake.peers[0], 0, "SET", std::string("ID:3:", 6));
    ASSERT_TRUE(old.RunUntil([&] {
        for (const harness::RawMessage &m : fake.received)
            if (m.type == "CAP") return true;
        return false;
    }, 2000));
    for (const harness::RawMessage &m : fake.received) {
        if (m.type == "CAP") {
            EXPECT_EQ(m.data, "123") << "batches, quantised items, deltas, relevance, rejoin tokens and predicted deltas; no fresh state over two channels";
        }
    }
    EXPECT_EQ(c.ClientId(), 3);
}

// Unreliable batches are cut to single datagrams: each fills what the
// peer's MTU (ENet's 1400 here) leaves after ENet's headers, a checksum, a
// session's seal and the envelope, no longer a fixed 1200 bytes, and all
// the items of a pass arrive, none in a batch too large for one datagram.
TEST_F(Fresh, UnreliableBatchesFillADatagramOfThePeersMtu)
{
    constexpr size_t kMtu = 1400, kHeadroom = 4 + 4 + 24 + 25 + 2 + 1, kEnvelope = 27;
    constexpr int kEntities = 80;
    Node &srv = g.AddServer();
    RawPeer &peer = g.AddRawPeer(3);
    auto eubs = [&] {
        std::vector<harness::RawMessage> out;
        for (const harness::RawMessage &m : peer.received)
            if (m.type == "EUB") out.push_back(m);
        return out;
    };
    ASSERT_TRUE(StepUntil([&] { return peer.Id() != 0; }, 2000));
    peer.Send(peer.Id() * 64, "CAP", "5");   // batches, fresh state
    std::vector<ENTITY *> own;
    for (int k = 0; k < kEntities; k++) {
        own.push_back(Create(srv, "mover.mdl", k, 0, 0));
        srv.api.Vorlan_TrackEntity(own.back(), _VAR(1));
    }
    for (int k = 0; k < 30; k++) Step();
    peer.received.clear();
    for (ENTITY *e : own) e->word[5] = _VAR(7);
    ASSERT_TRUE(StepUntil([&] {
        int items = 0;
        for (const harness::RawMessage &m : eubs())
            for (size_t at = 0; at + 3 <= m.data.size(); at += 3 + ((unsigned char)m.data[at + 1] | (unsigned char)m.data[at + 2] << 8))
                items++;
        return items >= kEntities;
    }, 2000)) << "every moved entity arrives";
    size_t largest = 0;
    for (const harness::RawMessage &m : eubs()) {
        EXPECT_FALSE(m.reliable);
        EXPECT_LE(m.data.size() + kEnvelope, kMtu - kHeadroom) << "one datagram, unfragmented";
        largest = std::max(largest, m.data.size());
    }
    EXPECT_GT(largest, 1200u) << "filled past the old fixed 1200 bytes";
}

// Delta state over lossy links: the server sends deltas against what each
// client acknowledged, while 15% of the datagrams each way (state and
// acknowledgements alike) are lost, so baselines go missing and deltas are
// made against older ones.  One client shows states as they arrive, one
// smooths them: both follow the movers within a few frames, and once the
// movers stop both show the last state: exactly, or within the half step
// of the precision set, the same on both.  The client's own avatar goes to
// the server as deltas too.  Run in the reliable state mode (no refresh:
// only the deltas' own repeats repair a loss) and in the unreliable one
// with quantised positions and angles.
// The clients' links: delay and jitter each way in seconds, loss, and the
// frames the avatar's state may lag at the server.
struct DeltaLink {
    double delay = 0.040, jitter = 0.010, loss = 0.15;
    int lagFrames = 12;
    // false: no loss until every copy is there.  ENet resends on the wall
    // clock, and a whole test takes a fraction of a second of it, so over a
    // long link a lost handshake message (CAP) would not come again in time.
    bool lossFromStart = true;
};
struct FreshDeltas : Fresh {
    void RunLossy(int mode, double step, DeltaLink link = DeltaLink())
    {
        Node &srv = g.AddServer();
        srv.api.Vorlan_SetStateMode(_VAR(mode));
        if (step > 0) {
            ASSERT_EQ(srv.api.Vorlan_SetPrecision(_VAR(1), _VAR(step)), _VAR(1));
        }
        const double positionBound = step / 2, angleBound = (mode & 2) ? 360.0 / 65536 / 2 + 1.0 / 1024 : 0;
        const double setupLoss = link.lossFromStart ? link.loss : 0;
        Node &plain = AddRelayedClient("plain", 41, link.delay, link.jitter, setupLoss);
        Node &smooth = AddRelayedClient("smooth", 42, link.delay, link.jitter, setupLoss);
        smooth.api.Vorlan_SetSmoothing(_VAR(100));
        plain.api.Vorlan_SetStateMode(_VAR(mode));
        ASSERT_TRUE(StepUntil([&] { return Connected(); }, 400000));
        enum { kMovers = 20 };
        std::vector<ENTITY *> movers;
        for (int i = 0; i < kMovers; i++) {
            movers.push_back(Create(srv, "mover.mdl", 0, i, 0));
            srv.api.Vorlan_TrackEntity(movers.back(), _VAR(1 | 2));
        }
        ENTITY *avatar = Create(plain, "avatar.mdl", 0, 0, 0);
        ASSERT_TRUE(StepUntil([&] { return Id(avatar) > 1000 && Replicated(plain) == kMovers + 1 &&
                                           Replicated(smooth) == kMovers + 1; }, 400000));
        plain.api.Vorlan_TrackEntity(avatar, _VAR(1));
        for (auto &r : relays) r->loss = link.loss;

        int worst = 0;
        for (int frame = 1; frame <= 64 * 4; frame++) {
            for (int i = 0; i < kMovers; i++) {
                double a = (frame + 7 * i) * 0.02;
                movers[i]->word[4] = _VAR(100 * std::cos(a));
                movers[i]->word[5] = _VAR(100 * std::sin(a));
                movers[i]->word[7] = _VAR(std::fmod(frame * 1.5, 360.0));
            }
            avatar->word[4] = _VAR(frame);
            Step();
            if (frame < 64) continue;
            ENTITY *there = WithServerPart(srv, Id(avatar) / 1000);
            ASSERT_NE(there, nullptr);
            worst = std::max(worst, frame - (int)std::lround(_FLOAT(there->word[4])));
        }
        // 40 +- 10 ms a way is three frames; a loss costs a frame or two more.
        EXPECT_LE(worst, link.lagFrames) << "the avatar's deltas fell behind at the server";
        // What a copy shows off the owner's value, or -1 when there is no copy.
        auto error = [&](Node &c, ENTITY *e, int w) {
            ENTITY *copy = WithServerPart(c, Id(e) / 1000);
            if (!copy) return -1.0;
            double d = std::fabs(_FLOAT(copy->word[w]) - _FLOAT(e->word[w]));
            if (w >= 7) d = std::min(std::fmod(d, 360.0), 360.0 - std::fmod(d, 360.0));
            return d;
        };
        auto converged = [&] {
            for (ENTITY *e : movers) {
                for (Node *c : {&plain, &smooth})
                    for (int w = 4; w <= 9; w++) {
                        double d = error(*c, e, w);
                        if (d < 0 || d > (w >= 7 ? angleBound : positionBound)) return false;
                    }
                ENTITY *a = WithServerPart(plain, Id(e) / 1000), *b = WithServerPart(smooth, Id(e) / 1000);
                for (int w = 4; w <= 9; w++)
                    if (a->word[w] != b->word[w]) return false;
            }
            return true;
        };
        const double stopped = VirtualSeconds();
        ASSERT_TRUE(StepUntil(converged, 64 * 10)) << "not converged 10 s after the movers stopped: " << [&] {
            std::string out;
            for (Node *c : {&plain, &smooth})
                for (ENTITY *e : movers)
                    for (int w = 4; w <= 9; w++)
                        if (error(*c, e, w) != 0)
                            out += c->Name() + ":" + std::to_string(Id(e)) + "." + std::to_string(w) + " off " +
                                   std::to_string(error(*c, e, w)) + " ";
            return out;
        }();
        printf("deltas over %.0f%% loss, %.0f ms a way, mode %d, step %g: converged %.2f s after the movers stopped\n",
               link.loss * 100, link.delay * 1000, mode, step, VirtualSeconds() - stopped);
        // The last state stays: nothing later moves a copy off it.
        std::vector<int32_t> shown;
        for (ENTITY *e : movers) shown.push_back(WithServerPart(plain, Id(e) / 1000)->word[4]);
        for (int f = 0; f < 64; f++) Step();
        for (size_t k = 0; k < movers.size(); k++)
            EXPECT_EQ(WithServerPart(plain, Id(movers[k]) / 1000)->word[4], shown[k]);
        EXPECT_GT(delta::Received(plain, "EUP"), 64 * 4 / 2);
        EXPECT_GT(delta::Received(smooth, "EUP"), 64 * 4 / 2);
        EXPECT_GT(delta::Received(srv, "EUK"), 64 * 4 / 2);
        EXPECT_GT(delta::Received(srv, "EUP"), 64 * 4 / 2) << "the avatar's state came as deltas";
    }
};

TEST_F(FreshDeltas, OverLossyLinksReliableModeConvergesExactly)
{
    RunLossy(4, 0);
}

TEST_F(FreshDeltas, OverLossyLinksQuantisedConvergesWithinTheBound)
{
    RunLossy(1 | 2 | 4, 0.25);
}

// A link so long that acknowledgements come back after more states than
// either side keeps of an entity (16): baselines and the priors predictions
// follow leave the sender's history before they are acknowledged, and the
// deltas fall back to plain ones and whole states.
TEST_F(FreshDeltas, OverALinkLongerThanTheHistoryConvergesExactly)
{
    DeltaLink longLink;
    longLink.delay = 0.250;
    longLink.jitter = 0.020;
    longLink.loss = 0.10;
    longLink.lagFrames = 40;   // 250 ms is 15 frames, and a loss costs a few more
    longLink.lossFromStart = false;
    RunLossy(4, 0, longLink);
}
