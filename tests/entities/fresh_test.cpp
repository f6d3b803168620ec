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

std::atomic<bool> gVirtualClock{false};
std::atomic<long long> gVirtualNs{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (gVirtualClock.load() && (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW)) {
        long long ns = gVirtualNs.load();
        ts->tv_sec = (time_t)(ns / 1000000000LL);
        ts->tv_nsec = (long)(ns % 1000000000LL);
        return 0;
    }
    return (int)syscall(SYS_clock_gettime, id, ts);
}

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

    void SetUp() override
    {
        timespec ts;
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
        gVirtualNs = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
        gVirtualClock = true;
    }
    void TearDown() override { gVirtualClock = false; }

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
    // One frame of virtual time: the clock moves, the relays deliver, the nodes poll.
    void Step()
    {
        gVirtualNs += 1000000000LL / 64;
        for (auto &r : relays) r->Service(VirtualSeconds());
        g.Frame();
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
[[maybe_unused]] double Quantile(std::vector<double> v, double q)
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
