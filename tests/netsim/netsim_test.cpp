// vorlan-netsim as a user runs it: a separate process between UDP sockets of
// the test on loopback.  Every wait is a poll() with a time-out, and the
// conditioner is killed if it does not end by itself, so no test can hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace {

#ifdef VORLAN_NETSIM_PATH
const char *kNetsim = VORLAN_NETSIM_PATH;
#else
const char *kNetsim = nullptr;
#endif

using Clock = std::chrono::steady_clock;

int BoundSocket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void SendTo(int fd, uint16_t port, const std::string &text)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, (sockaddr *)&a, sizeof a), (ssize_t)text.size());
}

struct Datagram {
    std::string text;
    uint16_t fromPort;
    Clock::time_point when;
};

// Receives until nothing came for quietMs (and at most 10 s in all).
std::vector<Datagram> Drain(int fd, int quietMs)
{
    std::vector<Datagram> got;
    Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) break;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
        if (n < 0) break;
        got.push_back({std::string(buf, (size_t)n), ntohs(from.sin_port), Clock::now()});
    }
    return got;
}

// One vorlan-netsim process towards serverPort; Stop() returns its summary line.
struct Netsim {
    pid_t pid = -1;
    int out = -1;
    uint16_t port = 0;
    std::string pending;

    // Reads one line of its stdout within ms milliseconds; "" on time-out or end.
    std::string Line(int ms)
    {
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        while (pending.find('\n') == std::string::npos) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{out, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0) return "";
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return "";
            pending.append(buf, (size_t)n);
        }
        size_t nl = pending.find('\n');
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
    }

    void Start(uint16_t serverPort, std::vector<std::string> args)
    {
        ASSERT_NE(kNetsim, nullptr);
        args.insert(args.begin(), {kNetsim, "--listen", "127.0.0.1:0", "--server",
                                   "127.0.0.1:" + std::to_string(serverPort)});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        ASSERT_EQ(posix_spawn(&pid, kNetsim, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
        std::string first = Line(5000);
        size_t at = first.find("listening on 127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << first;
        port = (uint16_t)atoi(first.c_str() + at + strlen("listening on 127.0.0.1:"));
        ASSERT_NE(port, 0);
    }

    std::string Stop()
    {
        if (pid < 0) return "";
        kill(pid, SIGTERM);
        std::string summary = Line(5000);
        // Its stdout ends when it does: wait for that, bounded, then reap it.
        bool ended = false;
        Clock::time_point end = Clock::now() + std::chrono::seconds(5);
        while (!ended && Clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ended = read(out, buf, sizeof buf) <= 0;
        }
        if (!ended) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "vorlan-netsim did not end on SIGTERM";
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(!ended || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "exit status " << status;
        pid = -1;
        close(out);
        return summary;
    }

    ~Netsim() { Stop(); }
};

// The number after "<direction> <what> " in a summary line.
long Field(const std::string &summary, const std::string &direction, const std::string &what)
{
    size_t at = summary.find(direction + " forwarded");
    if (at == std::string::npos) return -1;
    size_t f = summary.find(what + " ", at);
    return f == std::string::npos ? -1 : atol(summary.c_str() + f + what.size() + 1);
}

// Sends count numbered packets from fd through the conditioner in batches
// (so the loopback buffers never overflow) and gathers what the server gets.
// A batch's stragglers are caught by the next drain; the last one waits longer.
std::vector<Datagram> SendNumbered(int fd, uint16_t simPort, int server, int count)
{
    std::vector<Datagram> got;
    const int kBatch = 100;
    for (int first = 0; first < count; first += kBatch) {
        for (int i = first; i < first + kBatch && i < count; i++) SendTo(fd, simPort, std::to_string(i));
        std::vector<Datagram> part = Drain(server, first + kBatch >= count ? 300 : 20);
        got.insert(got.end(), part.begin(), part.end());
    }
    return got;
}

TEST(Netsim, ForwardsEachClientAsItsOwnPeerAndAnswersReachTheirClient)
{
    uint16_t serverPort = 0, portA = 0, portB = 0;
    int server = BoundSocket(&serverPort), a = BoundSocket(&portA), b = BoundSocket(&portB);
    Netsim sim;
    sim.Start(serverPort, {});
    SendTo(a, sim.port, "from a");
    SendTo(b, sim.port, "from b");
    std::vector<Datagram> got = Drain(server, 300);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].fromPort, got[1].fromPort);
    for (const Datagram &d : got) SendTo(server, d.fromPort, "re " + d.text);
    std::vector<Datagram> atA = Drain(a, 300), atB = Drain(b, 300);
    ASSERT_EQ(atA.size(), 1u);
    ASSERT_EQ(atB.size(), 1u);
    EXPECT_EQ(atA[0].text, "re from a");
    EXPECT_EQ(atB[0].text, "re from b");
    EXPECT_EQ(atA[0].fromPort, sim.port);
    std::string summary = sim.Stop();
    EXPECT_EQ(Field(summary, "up", "forwarded"), 2) << summary;
    EXPECT_EQ(Field(summary, "down", "forwarded"), 2) << summary;
    EXPECT_EQ(Field(summary, "up", "dropped"), 0) << summary;
    close(server);
    close(a);
    close(b);
}

// Loss and duplication at their rates, counted both by what arrives and by the
// summary; the same seed drops the same packets.
TEST(Netsim, LossAndDuplicationAtTheirRatesFromTheSeed)
{
    struct Case {
        std::vector<std::string> args;
        double lost, extra;          // expected shares of the up direction
    };
    const Case cases[] = {
        {{"--loss", "20", "--seed", "7"}, 0.20, 0},
        {{"--up-loss", "50", "--seed", "3"}, 0.50, 0},
        {{"--down-loss", "50", "--seed", "3"}, 0, 0},     // up untouched
        {{"--duplicate", "100"}, 0, 1.0},
        {{"--duplicate", "25", "--loss", "10", "--seed", "9"}, 0.10, 0.25},
    };
    const int kCount = 1000;
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        std::set<std::string> firstRun;
        for (int run = 0; run < 2; run++) {
            uint16_t serverPort = 0, clientPort = 0;
            int server = BoundSocket(&serverPort), client = BoundSocket(&clientPort);
            Netsim sim;
            sim.Start(serverPort, c.args);
            std::vector<Datagram> got = SendNumbered(client, sim.port, server, kCount);
            std::string summary = sim.Stop();
            std::map<std::string, int> copies;
            for (const Datagram &d : got) copies[d.text]++;
            long forwarded = Field(summary, "up", "forwarded"), dropped = Field(summary, "up", "dropped");
            long duplicated = Field(summary, "up", "duplicated");
            EXPECT_EQ(forwarded + dropped, kCount) << summary;
            EXPECT_EQ((long)copies.size(), forwarded) << summary;
            EXPECT_EQ((long)got.size(), forwarded + duplicated) << summary;
            for (const auto &kv : copies) EXPECT_LE(kv.second, 2);
            EXPECT_NEAR((double)dropped / kCount, c.lost, 0.05) << summary;
            EXPECT_NEAR((double)duplicated / forwarded, c.extra, 0.05) << summary;
            std::set<std::string> arrived;
            for (const auto &kv : copies) arrived.insert(kv.first);
            if (run == 0) {
                firstRun = arrived;
            } else {
                EXPECT_TRUE(arrived == firstRun) << "another run with the same seed dropped other packets";
            }
            close(server);
            close(client);
        }
    }
}

// Delay with jitter keeps a flow's order; reordering lets later packets overtake.
TEST(Netsim, DelayKeepsOrderAndReorderingOvertakes)
{
    struct Case {
        std::vector<std::string> args;
        int minDelayMs;
        bool inOrder;
    };
    const Case cases[] = {
        {{"--delay", "60"}, 60, true},
        {{"--delay", "60", "--jitter", "40", "--seed", "2"}, 20, true},
        {{"--up-delay", "40", "--up-reorder", "20", "--reorder-gap", "40", "--seed", "5"}, 40, false},
    };
    const int kCount = 60;
    for (const Case &c : cases) {
        std::string name;
        for (const std::string &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        uint16_t serverPort = 0, clientPort = 0;
        int server = BoundSocket(&serverPort), client = BoundSocket(&clientPort);
        Netsim sim;
        sim.Start(serverPort, c.args);
        // Spread over about 120 ms, so that the reorder gap spans later packets.
        std::vector<Clock::time_point> sent;
        std::vector<Datagram> got;
        for (int i = 0; i < kCount; i++) {
            sent.push_back(Clock::now());
            SendTo(client, sim.port, std::to_string(i));
            pollfd p{server, POLLIN, 0};
            if (poll(&p, 1, 2) > 0) {
                std::vector<Datagram> part = Drain(server, 0);
                got.insert(got.end(), part.begin(), part.end());
            }
        }
        std::vector<Datagram> rest = Drain(server, 300);
        got.insert(got.end(), rest.begin(), rest.end());
        ASSERT_EQ(got.size(), (size_t)kCount);
        int overtaken = 0;
        std::set<int> seen;
        for (size_t k = 0; k < got.size(); k++) {
            int i = atoi(got[k].text.c_str());
            seen.insert(i);
            EXPECT_GE(got[k].when - sent[i], std::chrono::milliseconds(c.minDelayMs)) << "packet " << i;
            if (k > 0 && i < atoi(got[k - 1].text.c_str())) overtaken++;
        }
        EXPECT_EQ(seen.size(), (size_t)kCount);
        if (c.inOrder) {
            EXPECT_EQ(overtaken, 0);
        } else {
            EXPECT_GT(overtaken, 0);
        }
        std::string summary = sim.Stop();
        if (!c.inOrder) {
            EXPECT_GT(Field(summary, "up", "reordered"), 0) << summary;
        }
        close(server);
        close(client);
    }
}

TEST(Netsim, RefusesBadOptions)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--server", "127.0.0.1:1"},                              // no --listen
        {"--listen", "0"},                                        // no --server
        {"--listen", "0", "--server", "127.0.0.1:1", "--loss", "120"},
        {"--listen", "0", "--server", "127.0.0.1:1", "--sideways-loss", "5"},
        {"--listen", "0", "--server", "nohost"},
    };
    for (std::vector<std::string> args : cases) {
        args.insert(args.begin(), kNetsim);
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, kNetsim, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << args.back();
    }
}

}  // namespace
