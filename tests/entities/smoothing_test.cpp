// Smooth remote motion: what it must never do (move an entity the node owns,
// touch a removed entity, hold back an explicit update), and what it is for:
// a remote entity closer to its sender's true path under loss and jitter.
//
// Time here is virtual: this test program provides clock_gettime, and while
// a test steps the clock every plug-in copy's monotonic clock (timestamp())
// reads it, so arrival times are the frames' and each run is the same.  ENet
// keeps its own clock (gettimeofday).  A relay between a client and the
// server delays every datagram by 50 +- 20 ms of that time and drops 5% of
// them, from a fixed seed.
#include "entity_helpers.h"
#include "virtual_clock.h"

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
#include <random>

using namespace ent;


namespace {

double VirtualSeconds() { return gVirtualNs.load() * 1e-9; }

// A UDP relay on loopback between one client and the server: datagrams in
// either direction leave after a delay drawn from [delay - jitter, delay +
// jitter] and are dropped with probability loss (while impaired).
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
    bool impaired = false;
    double delay = 0.050, jitter = 0.020, loss = 0.05;

    // Takes what arrived, sends what is due.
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
        double wait = 0;
        if (impaired) {
            if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return;
            wait = delay + std::uniform_real_distribution<double>(-jitter, jitter)(rng_);
        }
        queue_.push_back({now + wait, toServer, std::string(bytes, n)});
    }
    int front_ = -1, back_ = -1;
    sockaddr_in server_{}, client_{};
    bool haveClient_ = false;
    std::deque<Datagram> queue_;
    std::mt19937 rng_;
};

struct Smoothing : ::testing::Test {
    Game g;
    std::vector<std::unique_ptr<Relay>> relays;

    void SetUp() override { StartVirtualClock(); }
    void TearDown() override { StopVirtualClock(); }

    // A client that reaches the server through its own relay.
    Node &AddRelayedClient(const std::string &name, unsigned seed)
    {
        relays.push_back(std::make_unique<Relay>(g.port, seed));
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

// The sender's true path: a circle of radius 10, 2 radians per second.
double PathX(double t) { return 10 * std::cos(2 * t); }
double PathY(double t) { return 10 * std::sin(2 * t); }

struct ErrorFigures {
    double mean = 0, p95 = 0, lagMs = 0;
};

// Position errors of a shown track against the true path delayed by the lag
// that suits the track best (each way of showing has its own constant delay:
// the buffer adds its time to the network's).
ErrorFigures Errors(const std::vector<std::array<double, 3>> &shown)
{
    ErrorFigures best;
    best.mean = 1e9;
    for (int lagMs = 0; lagMs <= 400; lagMs++) {
        double sum = 0;
        for (auto &s : shown) sum += std::hypot(s[1] - PathX(s[0] - lagMs / 1000.0), s[2] - PathY(s[0] - lagMs / 1000.0));
        double mean = sum / shown.size();
        if (mean < best.mean) {
            best.mean = mean;
            best.lagMs = lagMs;
        }
    }
    std::vector<double> e;
    for (auto &s : shown)
        e.push_back(std::hypot(s[1] - PathX(s[0] - best.lagMs / 1000.0), s[2] - PathY(s[0] - best.lagMs / 1000.0)));
    std::sort(e.begin(), e.end());
    best.p95 = e[(size_t)(0.95 * (e.size() - 1))];
    return best;
}

}  // namespace

// Two clients behind relays with the same seed (the same losses and delays)
// watch the server's entity move; one shows it as updates arrive, the other
// through a 100 ms buffer.  The buffered one stays closer to the true path.
TEST_F(Smoothing, RemoteMotionFollowsTheTruePathBetterUnderLossAndJitter)
{
    Node &srv = g.AddServer();
    Node &plain = AddRelayedClient("plain", 17);
    Node &smooth = AddRelayedClient("smooth", 17);
    ASSERT_TRUE(StepUntil([&] { return Connected(); }, 2000));
    EXPECT_EQ(smooth.api.Vorlan_SetSmoothing(_VAR(100)), 0);
    srv.api.Vorlan_SetTrackIntervall(_VAR(0.05));
    srv.api.Vorlan_SetSendMode(0);                               // positions as unreliable packets
    ENTITY *e = Create(srv, "mover.mdl", PathX(0), PathY(0), 0);
    srv.api.Vorlan_TrackEntity(e, _VAR(3));
    ASSERT_TRUE(StepUntil([&] { return WithId(plain, Id(e)) && WithId(smooth, Id(e)); }, 500));
    for (auto &r : relays) r->impaired = true;

    const double start = VirtualSeconds();
    std::vector<std::array<double, 3>> shownPlain, shownSmooth, panSmooth;
    for (int frame = 0; frame < 64 * 12; frame++) {
        double t = VirtualSeconds() - start;
        e->word[4] = _VAR(PathX(t));
        e->word[5] = _VAR(PathY(t));
        e->word[7] = _VAR(std::fmod(114.6 * t, 360.0));         // pan follows, across 0/360
        Step();
        if (frame < 64) continue;                                 // a second to fill the buffers
        double now = VirtualSeconds() - start;
        ENTITY *p = WithId(plain, Id(e)), *s = WithId(smooth, Id(e));
        ASSERT_TRUE(p && s);
        shownPlain.push_back({now, _FLOAT(p->word[4]), _FLOAT(p->word[5])});
        shownSmooth.push_back({now, _FLOAT(s->word[4]), _FLOAT(s->word[5])});
        panSmooth.push_back({now, _FLOAT(s->word[7]), 0});
    }
    ErrorFigures a = Errors(shownPlain), b = Errors(shownSmooth);
    // Pan crosses 0/360 every 3 s: between two updates it goes the short way
    // round and stays in range, so it never strays far from the true pan.
    double worstPan = 0;
    for (auto &p : panSmooth) {
        double truth = std::fmod(114.6 * (p[0] - b.lagMs / 1000.0), 360.0);
        double off = std::fabs(std::remainder(p[1] - truth, 360.0));
        EXPECT_TRUE(p[1] >= 0 && p[1] < 360) << p[1];
        worstPan = std::max(worstPan, off);
    }
    EXPECT_LT(worstPan, 20.0);
    printf("position error, units (path radius 10, speed 20/s): as they arrive: mean %.3f p95 %.3f (lag %.0f ms); "
           "smoothed 100 ms: mean %.3f p95 %.3f (lag %.0f ms)\n",
           a.mean, a.p95, a.lagMs, b.mean, b.p95, b.lagMs);
    RecordProperty("plain_mean", std::to_string(a.mean));
    RecordProperty("smooth_mean", std::to_string(b.mean));
    EXPECT_LT(b.mean, a.mean);
    EXPECT_LT(b.p95, a.p95);
}

// The node's own entity is never moved by smoothing; explicit updates are
// shown at once; an entity removed with samples in its buffer leaves nothing
// behind for the entity that takes its record next.
TEST_F(Smoothing, OwnEntitiesExplicitUpdatesAndRemovalMidBuffer)
{
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(StepUntil([&] { return Connected(); }, 500));
    for (Node *n : {&srv, &c1, &c2}) n->api.Vorlan_SetSmoothing(_VAR(200));

    EXPECT_EQ(c1.api.Vorlan_SetSmoothing(_VAR(-1)), _VAR(200));   // refused, kept
    EXPECT_EQ(c1.api.Vorlan_SetSmoothing(_VAR(1001)), _VAR(200));
    EXPECT_EQ(c1.api.Vorlan_SetSmoothing(_VAR(200)), _VAR(200));

    ENTITY *mine = Create(c1, "mine.mdl", 0, 0, 0);
    ASSERT_TRUE(StepUntil([&] { return Id(mine) > 1000 && WithId(c2, Id(mine)); }, 300));
    c1.api.Vorlan_TrackEntity(mine, _VAR(3));
    ENTITY *theirs = Create(srv, "theirs.mdl", 0, 0, 0);
    srv.api.Vorlan_TrackEntity(theirs, _VAR(1));
    ASSERT_TRUE(StepUntil([&] { return WithId(c1, Id(theirs)) != nullptr; }, 300));

    // c1 moves its own entity each frame: c1 sees exactly what it set, the
    // server and c2 get there smoothly, not at once.
    for (int k = 1; k <= 40; k++) {
        mine->word[4] = _VAR(k);
        Step();
        ASSERT_EQ(mine->word[4], _VAR(k));
    }
    ENTITY *onServer = WithId(srv, Id(mine)), *onC2 = WithId(c2, Id(mine));
    EXPECT_LT(onC2->word[4], _VAR(40));
    EXPECT_GT(onC2->word[4], _VAR(20));
    ASSERT_TRUE(StepUntil([&] { return onC2->word[4] == _VAR(40) && onServer->word[4] == _VAR(40); }, 64));

    // An explicit update is shown in the poll that takes it.
    theirs->word[4] = _VAR(500);
    srv.api.Vorlan_SendEntity(0, theirs, _VAR(1));
    ENTITY *copy = WithId(c1, Id(theirs));
    ASSERT_TRUE(StepUntil([&] { return copy->word[4] == _VAR(500); }, 5));

    // Removed with samples on their way through c1's buffer: c1 goes on
    // polling without touching it, and the next entity in its record keeps
    // the position it arrived with.
    for (int k = 1; k <= 6; k++) {
        theirs->word[4] = _VAR(500 + 10 * k);
        Step();
    }
    const int oldId = Id(theirs);
    srv.api.Vorlan_ent_remove(theirs);
    ASSERT_TRUE(StepUntil([&] { return WithId(c1, oldId) == nullptr; }, 300));
    ENTITY *next = Create(srv, "next.mdl", 7, 8, 9);
    ASSERT_TRUE(StepUntil([&] { return WithId(c1, Id(next)) != nullptr; }, 300));
    ENTITY *nextCopy = WithId(c1, Id(next));
    for (int k = 0; k < 40; k++) Step();
    EXPECT_EQ(nextCopy->word[4], _VAR(7));
    EXPECT_EQ(nextCopy->word[5], _VAR(8));

    // Off again: updates are applied as they arrive.
    c2.api.Vorlan_SetSmoothing(0);
    mine->word[4] = _VAR(-5);
    ASSERT_TRUE(StepUntil([&] { return onC2->word[4] == _VAR(-5); }, 20));
}
