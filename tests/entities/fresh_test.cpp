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
