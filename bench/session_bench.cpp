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
//   seal       libsodium's AEAD alone on one 91-byte envelope and on a full
//              batch, in each cipher a session may use
//
// Level 2 runs in each form the sessions negotiate, each node built to offer
// only that form (VORLAN_TEST_SESSION_FORMS, read at the plug-in's load):
// one seal per message (what the first session release sends), batches
// under ChaCha20-Poly1305, and batches under AES-256-GCM where the CPU has it.
//
// Everything runs in one thread, each node stepped in turn.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <sodium.h>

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

// The forms a level-2 run offers (the plug-in's SESSION_FEATURE_* bits).
constexpr int kFormsNone = 0, kFormsBatch = 1, kFormsBatchAes = 3;

// Nodes made while this lives offer only forms.
struct FormsOfNewNodes {
    explicit FormsOfNewNodes(int forms) { setenv("VORLAN_TEST_SESSION_FORMS", std::to_string(forms).c_str(), 1); }
    ~FormsOfNewNodes() { unsetenv("VORLAN_TEST_SESSION_FORMS"); }
};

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

RelayFigures RelayFigure(int level, int n, int forms = kFormsBatchAes, int burst = kBurst)
{
    std::unique_ptr<FormsOfNewNodes> only;
    if (level != 0) only = std::make_unique<FormsOfNewNodes>(forms);
    Game g(level, n);
    only.reset();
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
        for (int k = 0; k < burst; k++) sender.api.Vorlan_ClientSend(0, _VAR(5), text);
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
    f.serverNsPerMessage = serverSeconds * 1e9 / ((double)kRounds * burst);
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

// Nanoseconds per seal of n bytes in one cipher (the session's 9-byte header
// as associated data, a fresh counter nonce each time).
double SealNs(bool aes, size_t n)
{
    std::vector<unsigned char> plain(n, 'u'), out(n + 16);
    unsigned char ad[9] = {1}, nonce[12] = {0}, key[32];
    randombytes_buf(key, sizeof key);
    crypto_aead_aes256gcm_state state;
    if (aes) crypto_aead_aes256gcm_beforenm(&state, key);
    constexpr int kSeals = 200000;
    double best = 1e18;
    for (int r = 0; r < kRepeats; r++) {
        Clock::time_point t0 = Clock::now();
        for (int k = 0; k < kSeals; k++) {
            memcpy(nonce + 4, &k, sizeof k);
            unsigned long long clen = 0;
            if (aes)
                crypto_aead_aes256gcm_encrypt_afternm(out.data(), &clen, plain.data(), n, ad, sizeof ad, nullptr, nonce,
                                                      &state);
            else
                crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &clen, plain.data(), n, ad, sizeof ad, nullptr,
                                                          nonce, key);
        }
        best = std::min(best, Seconds(t0) * 1e9 / kSeals);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    enet_initialize();
    if (sodium_init() < 0) return 1;
    bool aes = crypto_aead_aes256gcm_is_available() != 0;
    if (argc >= 4 && std::string(argv[1]) == "relay") {
        // One relay run alone, for a profiler: session_bench relay LEVEL RECEIVERS [FORMS]
        RelayFigures f = RelayFigure(atoi(argv[2]), atoi(argv[3]), argc > 4 ? atoi(argv[4]) : kFormsBatchAes);
        printf("level %s, %s receivers: %.0f deliveries/s, server %.0f ns per message\n", argv[2], argv[3],
               f.deliveriesPerSecond, f.serverNsPerMessage);
        return 0;
    }
    printf("session_bench: plug-in %s, 60-character user messages, %d per round (or 1), one thread, best of %d\n",
           bench::PluginPath().c_str(), kBurst, kRepeats);
    printf("AES-256-GCM on this CPU: %s\n\n", aes ? "yes" : "no (its rows are left out)");
    struct Form {
        const char *name;
        int forms;
    };
    std::vector<Form> forms = {{"a seal per message (first release)", kFormsNone},
                               {"batch, ChaCha20-Poly1305", kFormsBatch}};
    if (aes) forms.push_back({"batch, AES-256-GCM", kFormsBatchAes});
    printf("%-62s %14s %14s %8s\n", "figure", "level 0", "level 2", "ratio");
    for (int n : {1, 8}) {
        // Every form's runs interleaved with level 0's, best of each.
        RelayFigures plain;
        std::vector<RelayFigures> sealed(forms.size());
        for (int k = 0; k < kRepeats; k++) {
            RelayFigures a = RelayFigure(0, n);
            plain.deliveriesPerSecond = std::max(plain.deliveriesPerSecond, a.deliveriesPerSecond);
            plain.serverNsPerMessage = std::min(plain.serverNsPerMessage, a.serverNsPerMessage);
            for (size_t f = 0; f < forms.size(); f++) {
                RelayFigures b = RelayFigure(2, n, forms[f].forms);
                sealed[f].deliveriesPerSecond = std::max(sealed[f].deliveriesPerSecond, b.deliveriesPerSecond);
                sealed[f].serverNsPerMessage = std::min(sealed[f].serverNsPerMessage, b.serverNsPerMessage);
            }
        }
        for (size_t f = 0; f < forms.size(); f++) {
            char name[96];
            snprintf(name, sizeof name, "relay deliveries/s, %d receiver%s, %s", n, n == 1 ? "" : "s", forms[f].name);
            printf("%-62s %14.0f %14.0f %8.2f\n", name, plain.deliveriesPerSecond, sealed[f].deliveriesPerSecond,
                   sealed[f].deliveriesPerSecond / plain.deliveriesPerSecond);
            if (forms[f].forms != kFormsNone) bench::TableRow(name, ">= 0.9x level 0", sealed[f].deliveriesPerSecond,
                                                             plain.deliveriesPerSecond, "%.0f");
        }
        for (size_t f = 0; f < forms.size(); f++) {
            char name[96];
            snprintf(name, sizeof name, "server ns per message, %d receiver%s, %s", n, n == 1 ? "" : "s",
                     forms[f].name);
            printf("%-62s %14.0f %14.0f %8.2f\n", name, plain.serverNsPerMessage, sealed[f].serverNsPerMessage,
                   sealed[f].serverNsPerMessage / plain.serverNsPerMessage);
        }
    }
    {
        // One message a round: nothing to put together, so every form seals
        // each message alone; what is left is the seal's own cost per frame.
        RelayFigures plain;
        std::vector<RelayFigures> sealed(forms.size());
        for (int k = 0; k < kRepeats; k++) {
            plain.deliveriesPerSecond = std::max(plain.deliveriesPerSecond, RelayFigure(0, 8, 0, 1).deliveriesPerSecond);
            for (size_t f = 0; f < forms.size(); f++)
                sealed[f].deliveriesPerSecond = std::max(sealed[f].deliveriesPerSecond,
                                                         RelayFigure(2, 8, forms[f].forms, 1).deliveriesPerSecond);
        }
        for (size_t f = 0; f < forms.size(); f++) {
            char name[96];
            snprintf(name, sizeof name, "relay deliveries/s, 8 receivers, 1 a round, %s", forms[f].name);
            printf("%-62s %14.0f %14.0f %8.2f\n", name, plain.deliveriesPerSecond, sealed[f].deliveriesPerSecond,
                   sealed[f].deliveriesPerSecond / plain.deliveriesPerSecond);
        }
    }
    double h0 = HandshakeMs(0), h2 = HandshakeMs(2);
    printf("%-62s %14.2f %14.2f %8.2f\n", "handshake on loopback, ms (best)", h0, h2, h2 / h0);
    printf("\n%-62s %14s %14s\n", "seal alone, ns", "ChaCha20-P1305", "AES-256-GCM");
    for (size_t n : {(size_t)91, (size_t)1200}) {
        char name[96];
        snprintf(name, sizeof name, "one seal of %zu bytes%s", n, n > 91 ? " (a full batch)" : " (one envelope)");
        if (aes) printf("%-62s %14.0f %14.0f\n", name, SealNs(false, n), SealNs(true, n));
        else printf("%-62s %14.0f %14s\n", name, SealNs(false, n), "-");
    }
    // The seal's size is fixed by its form: head byte, 64-bit counter, tag;
    // a batch adds 2 bytes of length per message and one seal per batch.
    printf("\nadded per packet in a session: 25 bytes (head 1, counter 8, tag 16); a %d-byte user message\n"
           "envelope becomes %d bytes of ENet payload alone, or %d bytes plus its share of one 25-byte seal\n"
           "in a batch\n", 91, 91 + 25, 91 + 2);
    return 0;
}
