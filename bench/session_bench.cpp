// What encrypted sessions cost, in one run on loopback, as ratios against
// the same work without them (Vorlan_SetSecurity 0 against 2):
//
//   relay      one sending client, a server whose script passes every user
//              message on to all, N receiving clients, all plug-in nodes;
//              deliveries per second over the whole time
//   handshake  wall time from Vorlan_ClientInit to the client's id, the
//              polls of both stepped in turn (at level 2: the cookie round
//              trip, the signed key exchange and the proof)
//   bytes      what the seal adds to every packet (fixed by its form)
//
// Everything runs in one thread, each node stepped in turn.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>

#include "bench_node.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBurst = 32;          // messages the sender sends per round
constexpr int kRounds = 2000;       // measured rounds
constexpr int kWarmRounds = 100;
constexpr int kConnectSteps = 20000;
constexpr int kRepeats = 3;         // runs of each figure; the best counts
constexpr int kHandshakes = 20;     // handshakes timed per level
const char *kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

double Seconds(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Game {
    std::unique_ptr<bench::Node> srv;
    std::vector<std::unique_ptr<bench::Node>> clients;
    std::vector<long> got;   // deliveries per client
    int port = 0;

    Game(int level, int n)
    {
        port = harness::FreeUdpPort();
        srv = std::make_unique<bench::Node>("server");
        srv->api.Vorlan_SetSecurity(_VAR(level));
        srv->api.Vorlan_SetServerIdentity(srv->S(kSeed));
        if (!srv->StartServer(port)) { fprintf(stderr, "session_bench: no server\n"); exit(1); }
        bench::Node *s = srv.get();
        srv->eng.DefineFunction("relay", [s](intptr_t a, intptr_t b, intptr_t, intptr_t) -> intptr_t {
            s->api.Vorlan_ServerSend(0, (var)a, (STRING *)b);
            return 0;
        });
        srv->api.Vorlan_Events(_VAR(5), srv->S("relay"));
        got.assign((size_t)n + 1, 0);
        for (int i = 0; i <= n; i++) {
            clients.push_back(std::make_unique<bench::Node>("c" + std::to_string(i)));
            bench::Node *c = clients.back().get();
            long *count = &got[(size_t)i];
            c->eng.DefineFunction("got", [count](intptr_t, intptr_t, intptr_t, intptr_t) -> intptr_t {
                (*count)++;
                return 0;
            });
            c->api.Vorlan_Events(_VAR(5), c->S("got"));
            c->api.Vorlan_SetSecurity(_VAR(level));
            c->StartClient(port);
        }
        for (int k = 0; k < kConnectSteps; k++) {
            Step();
            bool all = true;
            for (auto &c : clients) all = all && c->api.Vorlan_ClientId() != 0;
            if (all) return;
        }
        fprintf(stderr, "session_bench: clients did not connect\n");
        exit(1);
    }
    void Step()
    {
        srv->Frame(true, false);
        for (auto &c : clients) c->Frame(false, true);
    }
    long Delivered()
    {
        long n = 0;
        for (size_t i = 1; i < got.size(); i++) n += got[i];
        return n;
    }
};

struct RelayFigures {
    double deliveriesPerSecond = 0;
    double serverNsPerMessage = 1e18;   // the server's poll time per relayed message
};

RelayFigures RelayFigure(int level, int n)
{
    Game g(level, n);
    bench::Node &sender = *g.clients[0];
    STRING *text = sender.S(std::string(60, 'u'));
    double serverSeconds = 0;
    auto step = [&] {
        Clock::time_point t = Clock::now();
        g.srv->Frame(true, false);
        serverSeconds += Seconds(t);
        for (auto &c : g.clients) c->Frame(false, true);
    };
    auto round = [&] {
        for (int k = 0; k < kBurst; k++) sender.api.Vorlan_ClientSend(0, _VAR(5), text);
        step();
    };
    for (int r = 0; r < kWarmRounds; r++) round();
    long before = g.Delivered();
    serverSeconds = 0;
    Clock::time_point t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) round();
    for (int k = 0; k < 50; k++) step();
    RelayFigures f;
    f.deliveriesPerSecond = (double)(g.Delivered() - before) / Seconds(t0);
    f.serverNsPerMessage = serverSeconds * 1e9 / ((double)kRounds * kBurst);
    return f;
}

double HandshakeMs(int level)
{
    int port = harness::FreeUdpPort();
    bench::Node srv("server");
    srv.api.Vorlan_SetSecurity(_VAR(level));
    srv.api.Vorlan_SetServerIdentity(srv.S(kSeed));
    if (!srv.StartServer(port)) exit(1);
    double best = 1e9;
    for (int k = 0; k < kHandshakes; k++) {
        bench::Node c("c");
        c.api.Vorlan_SetSecurity(_VAR(level));
        Clock::time_point t0 = Clock::now();
        c.StartClient(port);
        int step = 0;
        for (; step < kConnectSteps && c.api.Vorlan_ClientId() == 0; step++) {
            srv.Frame(true, false);
            c.Frame(false, true);
        }
        if (step == kConnectSteps) { fprintf(stderr, "session_bench: no handshake\n"); exit(1); }
        best = std::min(best, Seconds(t0) * 1000);
        c.api.Vorlan_Exit();
        for (int s = 0; s < 20; s++) srv.Frame(true, false);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    enet_initialize();
    if (argc == 4 && std::string(argv[1]) == "relay") {
        // One relay run alone, for a profiler: session_bench relay LEVEL RECEIVERS
        RelayFigures f = RelayFigure(atoi(argv[2]), atoi(argv[3]));
        printf("level %s, %s receivers: %.0f deliveries/s, server %.0f ns per message\n", argv[2], argv[3],
               f.deliveriesPerSecond, f.serverNsPerMessage);
        return 0;
    }
    printf("session_bench: plug-in %s, 60-character user messages, %d per round, one thread, best of %d\n\n",
           bench::PluginPath().c_str(), kBurst, kRepeats);
    printf("%-44s %14s %14s %8s\n", "figure", "level 0", "level 2", "ratio");
    for (int n : {1, 8}) {
        RelayFigures plain, sealed;
        plain.deliveriesPerSecond = sealed.deliveriesPerSecond = 0;
        for (int k = 0; k < kRepeats; k++) {
            RelayFigures a = RelayFigure(0, n), b = RelayFigure(2, n);
            plain.deliveriesPerSecond = std::max(plain.deliveriesPerSecond, a.deliveriesPerSecond);
            sealed.deliveriesPerSecond = std::max(sealed.deliveriesPerSecond, b.deliveriesPerSecond);
            plain.serverNsPerMessage = std::min(plain.serverNsPerMessage, a.serverNsPerMessage);
            sealed.serverNsPerMessage = std::min(sealed.serverNsPerMessage, b.serverNsPerMessage);
        }
        char name[64];
        snprintf(name, sizeof name, "relay deliveries/s, %d receiver%s", n, n == 1 ? "" : "s");
        printf("%-44s %14.0f %14.0f %8.2f\n", name, plain.deliveriesPerSecond, sealed.deliveriesPerSecond,
               sealed.deliveriesPerSecond / plain.deliveriesPerSecond);
        snprintf(name, sizeof name, "server ns per relayed message, %d receiver%s", n, n == 1 ? "" : "s");
        printf("%-44s %14.0f %14.0f %8.2f\n", name, plain.serverNsPerMessage, sealed.serverNsPerMessage,
               sealed.serverNsPerMessage / plain.serverNsPerMessage);
    }
    double h0 = HandshakeMs(0), h2 = HandshakeMs(2);
    printf("%-44s %14.2f %14.2f %8.2f\n", "handshake on loopback, ms (best)", h0, h2, h2 / h0);
    // The seal's size is fixed by its form: stream byte, 64-bit counter, tag.
    printf("\nadded per packet in a session: 25 bytes (stream 1, counter 8, Poly1305 tag 16); a %d-byte\n"
           "user message envelope becomes %d bytes of ENet payload\n", 91, 91 + 25);
    return 0;
}
