// Whole scenes in real time, one process per role, on loopback, at 60 Hz:
//
//   latency  a client moves an entity every frame; another client sees it
//            through the server (three processes); beside plain ENet doing
//            the same (a sender, a relay, a receiver), age of a change when
//            the receiver's frame sees it, p50 and p99
//   load     63 clients with 10 tracked entities each, every entity moving
//            every frame, on one server; the clients run in load-generator
//            processes of their own; figures: updates delivered, the
//            server's share of one core, the datagrams and bytes it sends
//            a frame, its RSS, update age p50 / p99; today's state modes and
//            the delta ones (server and clients in the same mode), beside
//            plain ENet
//   bytes    a server and one client in one process, frame by frame (no
//            clock): 900 tracked entities (positions and pan), 100 moving
//            smoothly or all 900; the state bytes the client receives per
//            update and per second at 60 Hz, deltas off and on
//
// Each moving entity carries the time of its change in its x (ms since the
// run began, exact as a var), so a receiver knows the age of what it sees.
// VORLAN_BENCH_PLUGIN names another build of the plug-in to run (the figures
// of an older build, from the same bench binary).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <enet/enet.h>

#include "bench_node.h"
#include "bench_process.h"
#include "bench_rawload.h"
#include "harness.h"

// Every datagram this process sends, counted on the way out: ENet sends each
// one with a sendmsg of its own, and the plug-in's ENet and this binary's are
// the same library, which finds this definition first.
static long gDatagrams = 0, gDatagramBytes = 0;
static long gDatagramSizes[16];   // by 100 bytes (SCENE_DEBUG prints the server's)

extern "C" ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    using SendMsg = ssize_t (*)(int, const struct msghdr *, int);
    static SendMsg real = (SendMsg)dlsym(RTLD_NEXT, "sendmsg");
    ssize_t n = real(fd, msg, flags);
    if (n >= 0) {
        gDatagrams++;
        gDatagramBytes += n;
        gDatagramSizes[std::min<long>(15, (long)n / 100)]++;
    }
    return n;
}

namespace {

using bench::NowMs;
using bench::Ticker;

constexpr double kFrameMs = 1000.0 / 60;
constexpr int kClients = 63, kEntitiesPerClient = 10, kGenerators = 7;
constexpr double kWarmSeconds = 4, kMeasureSeconds = 6, kLatencySeconds = 5;

double gEpochMs = 0;   // set before any fork: every process shares it

// Where a moving client makes its changes in its frame (set before a fork).
enum Order { ORDER_BEFORE_POLL, ORDER_AFTER_POLL, ORDER_AFTER_POLL_FLUSH };
Order gOrder = ORDER_AFTER_POLL_FLUSH;

double RunMs() { return NowMs() - gEpochMs; }

using bench::PluginPath;

using bench::Node;

// What a receiving client sees: the newest x of every entity it does not own.
struct Watcher {
    std::unordered_map<int, int32_t> last;   // by entity id
    std::vector<double> ages;
    long seen = 0;
    void Look(Node &n, const std::vector<ENTITY *> &own, double fromMs, double toMs)
    {
        double now = RunMs();
        for (ENTITY *e : n.eng.Entities()) {
            if (std::find(own.begin(), own.end(), e) != own.end()) continue;
            int id = e->word[ENTITY_WORD_CLIENT_ID];
            int32_t x = e->word[ENTITY_WORD_X];
            auto it = last.find(id);
            if (it != last.end() && it->second == x) continue;
            last[id] = x;
            double sent = _FLOAT(x);
            if (sent < fromMs || sent >= toMs) continue;
            seen++;
            ages.push_back(now - sent);
        }
    }
};

double Percentile(std::vector<double> v, double p)
{
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (size_t)(p * (double)v.size()))];
}

// ---- processes and their reports ------------------------------------------------

using bench::Child;
using bench::Spawn;

std::string Collect(Child c) { return bench::Collect(c, "scene_bench"); }
using bench::Numbers;

void WriteAges(FILE *out, const std::vector<double> &ages)
{
    for (double a : ages) fprintf(out, " %.3f", a);
}

// ---- the plug-in scenes ---------------------------------------------------------

// What the server process sent in the measured window: datagrams and their
// UDP payload bytes, per frame of its own.
struct SentWindow {
    long datagrams0 = 0, bytes0 = 0, datagrams1 = 0, bytes1 = 0, frames = 0;
    void Start() { datagrams0 = gDatagrams, bytes0 = gDatagramBytes; }
    void End() { datagrams1 = gDatagrams, bytes1 = gDatagramBytes; }
    void Write(FILE *out) const
    {
        double f = frames > 0 ? (double)frames : 1;
        fprintf(out, " %.1f %.0f", (double)(datagrams1 - datagrams0) / f, (double)(bytes1 - bytes0) / f);
    }
};

// The server relays the clients' state in its own state mode: the forms it
// sends are its choice, the clients only announce what they read.
void ServerProcess(int port, int stateMode, double untilMs, double fromMs, double toMs, FILE *out)
{
    Node srv("server");
    if (getenv("SCENE_DEBUG")) fprintf(stderr, "scene_bench: server pid %d\n", (int)getpid());
    if (stateMode && srv.api.Vorlan_SetStateMode) srv.api.Vorlan_SetStateMode(_VAR(stateMode));
    if (!srv.StartServer(port)) { fprintf(stderr, "scene_bench: no server\n"); return; }
    Ticker tick;
    rusage r0{}, r1{};
    SentWindow sent;
    bool started = false, ended = false;
    while (RunMs() < untilMs) {
        double now = RunMs();
        if (!started && now >= fromMs) { getrusage(RUSAGE_SELF, &r0); sent.Start(); started = true; }
        if (started && !ended && now >= toMs) { getrusage(RUSAGE_SELF, &r1); sent.End(); ended = true; }
        if (started && !ended) sent.frames++;
        srv.eng.SetClock(now / 1000);
        srv.api.Vorlan_ServerPoll();
        if (gOrder == ORDER_AFTER_POLL_FLUSH && srv.api.Vorlan_Flush) srv.api.Vorlan_Flush();
        srv.eng.EndFrame();
        tick.Wait();
    }
    auto cpu = [](const rusage &r) { return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3; };
    long rss = 0;
    if (FILE *f = fopen("/proc/self/status", "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "VmHWM:", 6) == 0) rss = atol(line + 6);
        fclose(f);
    }
    fprintf(out, "%.3f %ld", (cpu(r1) - cpu(r0)) / (toMs - fromMs), rss);
    sent.Write(out);
    if (getenv("SCENE_DEBUG")) {
        fprintf(stderr, "scene_bench: server datagrams by size (100 B steps, whole run):");
        for (long c : gDatagramSizes) fprintf(stderr, " %ld", c);
        fprintf(stderr, "\n");
    }
}

// count clients of one process, each moving `entities` entities (0: only watching).
void ClientsProcess(int port, int count, int entities, int stateMode, double untilMs, double fromMs, double toMs,
                    FILE *out)
{
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::vector<ENTITY *>> own((size_t)count);
    std::vector<Watcher> watch((size_t)count);
    for (int i = 0; i < count; i++) {
        nodes.push_back(std::make_unique<Node>("client" + std::to_string(i)));
        Node &n = *nodes.back();
        if (stateMode && n.api.Vorlan_SetStateMode) n.api.Vorlan_SetStateMode(_VAR(stateMode));
        n.api.Vorlan_ClientInit(n.eng.NewString("127.0.0.1"), _VAR(port));
    }
    Ticker tick;
    long made = 0;
    while (RunMs() < untilMs) {
        double now = RunMs();
        for (int i = 0; i < count; i++) {
            Node &n = *nodes[(size_t)i];
            if (own[(size_t)i].empty() && entities > 0 && _INT(n.api.Vorlan_ClientId()) != 0) {
                var pos[3] = {0, 0, 0};
                for (int k = 0; k < entities; k++) {
                    ENTITY *e = n.api.Vorlan_ent_create(n.eng.NewString("m.mdl"), pos, n.eng.NewString(""));
                    n.api.Vorlan_TrackEntity(e, _VAR(1));
                    own[(size_t)i].push_back(e);
                }
            }
            auto change = [&] {
                for (ENTITY *e : own[(size_t)i]) {
                    e->word[ENTITY_WORD_X] = _VAR((double)(int)now);
                    if (now >= fromMs && now < toMs && e->word[ENTITY_WORD_CLIENT_ID] > 1000) made++;
                }
            };
            n.eng.SetClock(now / 1000);
            if (gOrder == ORDER_BEFORE_POLL) change();
            n.api.Vorlan_ClientPoll();
            watch[(size_t)i].Look(n, own[(size_t)i], fromMs, toMs);
            if (gOrder != ORDER_BEFORE_POLL) change();   // the order a script writes: poll, then its changes
            if (gOrder == ORDER_AFTER_POLL_FLUSH && n.api.Vorlan_Flush) n.api.Vorlan_Flush();
            n.eng.EndFrame();
        }
        tick.Wait();
    }
    long seen = 0;
    std::vector<double> ages;
    for (Watcher &w : watch) {
        seen += w.seen;
        ages.insert(ages.end(), w.ages.begin(), w.ages.end());
    }
    // A sample of the ages is enough for the percentiles.
    std::vector<double> sample;
    size_t step = ages.size() / 20000 + 1;
    for (size_t k = 0; k < ages.size(); k += step) sample.push_back(ages[k]);
    if (getenv("SCENE_DEBUG"))
        for (auto &n : nodes)
            fprintf(stderr, "scene_bench: pid %d client id %d holds %zu entities (first id %d), made %ld seen %ld\n",
                    (int)getpid(), _INT(n->api.Vorlan_ClientId()), n->eng.Entities().size(),
                    n->eng.Entities().empty() ? -1 : n->eng.Entities()[0]->word[ENTITY_WORD_CLIENT_ID], made,
                    watch[0].seen);
    fprintf(out, "%ld %ld %zu", made, seen, step);
    WriteAges(out, sample);
}

struct SceneFigures {
    double delivered = 0, serverCpu = 0, p50 = -1, p99 = -1;
    double datagramsPerFrame = 0, bytesPerFrame = 0;   // the server's, sent
    long rssKiB = 0;
};

// serverMode: the server's state mode; -1: the clients' stateMode.
SceneFigures PluginScene(int clients, int entities, int movers, int stateMode, double measureSeconds,
                         int serverMode = -1)
{
    if (serverMode < 0) serverMode = stateMode;
    int port = harness::FreeUdpPort();
    double start = RunMs() + 300;
    double from = start + kWarmSeconds * 1000, to = from + measureSeconds * 1000, until = to + 500;
    Child server = Spawn([&](FILE *out) { ServerProcess(port, serverMode, until, from, to, out); });
    usleep(200000);
    std::vector<Child> gens;
    int perGen = (clients + kGenerators - 1) / kGenerators;
    int made = 0;
    for (int left = clients; left > 0; left -= perGen) {
        int n = std::min(perGen, left);
        int moving = std::min(n, std::max(0, movers - made));
        made += moving;
        // Movers and watchers apart: a generator either moves or watches.
        if (moving > 0 && moving < n) {
            gens.push_back(Spawn([&](FILE *out) { ClientsProcess(port, moving, entities, stateMode, until, from, to, out); }));
            int watchers = n - moving;
            gens.push_back(Spawn([&](FILE *out) { ClientsProcess(port, watchers, 0, stateMode, until, from, to, out); }));
        } else {
            int ent = moving > 0 ? entities : 0;
            gens.push_back(Spawn([&](FILE *out) { ClientsProcess(port, n, ent, stateMode, until, from, to, out); }));
        }
    }
    SceneFigures f;
    long madeTotal = 0, seenTotal = 0;
    std::vector<double> ages;
    for (Child &c : gens) {
        std::vector<double> v = Numbers(Collect(c));
        if (v.size() < 3) continue;
        madeTotal += (long)v[0];
        seenTotal += (long)v[1];
        for (size_t k = 3; k < v.size(); k++) ages.push_back(v[k]);
    }
    std::vector<double> s = Numbers(Collect(server));
    if (s.size() >= 2) {
        f.serverCpu = s[0];
        f.rssKiB = (long)s[1];
    }
    if (s.size() >= 4) {
        f.datagramsPerFrame = s[2];
        f.bytesPerFrame = s[3];
    }
    // Every change made is owed to every other client.
    long owed = madeTotal * (clients - 1);
    f.delivered = owed ? (double)seenTotal / (double)owed : 0;
    f.p50 = Percentile(ages, 0.5);
    f.p99 = Percentile(ages, 0.99);
    return f;
}

// ---- bytes per update ----------------------------------------------------------------

// Messages and bytes of tags, sent or received, from a node's traffic profile.
double TagBytes(Node &n, const std::vector<std::string> &tags, bool sent)
{
    if (!n.api.Vorlan_TrafficStats) return 0;
    STRING *s = n.S("");
    n.api.Vorlan_TrafficStats(s);
    std::string text = s->chars ? s->chars : "";
    double total = 0;
    for (const std::string &tag : tags) {
        const std::string head = "\"" + tag + "\":{\"sent\":[";
        size_t at = text.find(head);
        if (at == std::string::npos) continue;
        long long sm = 0, sb = 0, rm = 0, rb = 0;
        sscanf(text.c_str() + at + head.size(), "%lld,%lld],\"recv\":[%lld,%lld]", &sm, &sb, &rm, &rb);
        total += (double)(sent ? sb : rb);
    }
    return total;
}

struct BytesFigures {
    double perUpdate = -1, kbps = -1, ackKbps = 0, worstError = 0;
    bool complete = false;
};

// One server and one client in this process, stepped frame by frame at 60 Hz
// of the engines' clock: `entities` entities of the server tracked on
// positions and angles, the first `moving` of them going round circles of
// 5 m/s (pan following); the state bytes (EUT, EUB, EUD, EUP envelopes) the client
// receives per update and per second; the client's acknowledgements apart.
BytesFigures BytesScene(int entities, int moving, int mode, double step)
{
    constexpr int kWarmFrames = 120, kFrames = 600;
    BytesFigures f;
    int port = harness::FreeUdpPort();
    Node srv("bytes-server");
    Node cli("bytes-client");
    if (!srv.StartServer(port)) return f;
    if (mode && !srv.api.Vorlan_SetStateMode) return f;
    if (mode) srv.api.Vorlan_SetStateMode(_VAR(mode));
    if (step > 0) {
        if (!srv.api.Vorlan_SetPrecision) return f;
        srv.api.Vorlan_SetPrecision(_VAR(1), _VAR(step));
    }
    cli.StartClient(port);
    auto frame = [&] {
        srv.eng.AdvanceClock(1.0 / 60);
        cli.eng.AdvanceClock(1.0 / 60);
        srv.api.Vorlan_ServerPoll();
        if (srv.api.Vorlan_Flush) srv.api.Vorlan_Flush();
        srv.eng.EndFrame();
        cli.api.Vorlan_ClientPoll();
        if (cli.api.Vorlan_Flush) cli.api.Vorlan_Flush();
        cli.eng.EndFrame();
    };
    for (int k = 0; k < 20000 && _INT(cli.api.Vorlan_ClientId()) == 0; k++) {
        frame();
        if (k % 64 == 63) usleep(1000);
    }
    std::vector<ENTITY *> own;
    var pos[3] = {0, 0, 0};
    for (int i = 0; i < entities; i++) {
        pos[0] = _VAR((i % 30) * 20.0);
        pos[1] = _VAR((i / 30) * 20.0);
        ENTITY *e = srv.api.Vorlan_ent_create(srv.S("m.mdl"), pos, srv.S(""));
        srv.api.Vorlan_TrackEntity(e, _VAR(1 | 2));
        own.push_back(e);
    }
    for (int k = 0; k < 20000 && (int)cli.eng.Entities().size() < entities; k++) frame();
    if ((int)cli.eng.Entities().size() < entities) return f;
    double t = 0;
    auto move = [&] {
        t += 1.0 / 60;
        for (int i = 0; i < moving; i++) {
            double a = t * 0.1 + i;   // 5 m/s on a circle of 50 m
            own[(size_t)i]->word[ENTITY_WORD_X] = _VAR((i % 30) * 20.0 + 50 * std::cos(a));
            own[(size_t)i]->word[ENTITY_WORD_X + 1] = _VAR((i / 30) * 20.0 + 50 * std::sin(a));
            own[(size_t)i]->word[ENTITY_WORD_X + 3] = _VAR(std::fmod(a * 180 / M_PI + 90, 360.0));
        }
    };
    const std::vector<std::string> state = {"EUT", "EUB", "EUD", "EUP"}, acks = {"EUK"};
    for (int k = 0; k < kWarmFrames; k++) {
        move();
        frame();
    }
    double b0 = TagBytes(cli, state, false), a0 = TagBytes(cli, acks, true);
    for (int k = 0; k < kFrames; k++) {
        move();
        frame();
    }
    double b1 = TagBytes(cli, state, false), a1 = TagBytes(cli, acks, true);
    // Where the copies are at the end, against the owner's values.
    std::unordered_map<int, ENTITY *> copies;
    for (ENTITY *e : cli.eng.Entities()) copies[e->word[ENTITY_WORD_CLIENT_ID] / 1000] = e;
    for (int k = 0; k < 30; k++) frame();
    for (ENTITY *e : own) {
        auto it = copies.find(e->word[ENTITY_WORD_CLIENT_ID] / 1000);
        if (it == copies.end()) return f;
        for (int w = ENTITY_WORD_X; w < ENTITY_WORD_X + 3; w++)
            f.worstError = std::max(f.worstError, std::fabs(_FLOAT(it->second->word[w]) - _FLOAT(e->word[w])));
    }
    f.perUpdate = (b1 - b0) / ((double)moving * kFrames);
    f.kbps = (b1 - b0) * 8 / (kFrames / 60.0) / 1000;
    f.ackKbps = (a1 - a0) * 8 / (kFrames / 60.0) / 1000;
    f.complete = true;
    return f;
}

void BytesTable()
{
    printf("\nstate bytes to one client, 900 entities tracked on positions and pan, 60 Hz (envelopes, no UDP headers)\n");
    printf("  %-52s %10s %10s %10s %10s\n", "", "B/update", "kbit/s", "acks up", "max error");
    struct Row {
        const char *name;
        int mode;
        double step;
    } rows[] = {
        {"state mode 0 (today's default, EUT)", 0, 0},
        {"state mode 3 (quantised batches, unreliable)", 3, 0},
        {"state mode 4 (deltas, exact)", 4, 0},
        {"state mode 5 (deltas, unreliable mode)", 5, 0},
        {"state mode 7 (deltas, angles in steps), step 1/64", 7, 1.0 / 64},
    };
    double off[2] = {0, 0};
    for (int movers : {100, 900}) {
        printf("  %d moving:\n", movers);
        for (const Row &r : rows) {
            BytesFigures b = BytesScene(900, movers, r.mode, r.step);
            if (!b.complete) {
                printf("    %-50s %10s\n", r.name, "n/a");
                continue;
            }
            printf("    %-50s %10.2f %10.1f %10.1f %10.4f\n", r.name, b.perUpdate, b.kbps, b.ackKbps, b.worstError);
            int i = movers == 100 ? 0 : 1;
            if (r.mode == 0) off[i] = b.perUpdate;
            char label[96];
            snprintf(label, sizeof label, "900 entities, %d moving: B/update, mode %d%s", movers, r.mode,
                     r.step > 0 ? ", step 1/64" : "");
            bench::TableRow(label, r.mode == 0 ? "(deltas off)" : "vs deltas off", b.perUpdate, -1, "%.2f");
            if (r.mode == 7) {
                snprintf(label, sizeof label, "900 entities, %d moving: kbit/s, deltas + step 1/64", movers);
                bench::TableRow(label, movers == 100 ? "<= 256 kbit/s" : "<= 1000 kbit/s", b.kbps, -1, "%.1f");
            }
            if (r.mode != 0 && off[i] > 0)
                printf("    %-50s %9.2fx of deltas off\n", "", b.perUpdate / off[i]);
        }
    }
}

// ---- plain ENet at 60 Hz -------------------------------------------------------------

double gRawSeen = 0;   // the raw latency run's changes seen by the receiver's frames / made

// The raw relay at 60 Hz: a sender's packet carries its send time.
void RawServerProcess(int port, double untilMs, FILE *out)
{
    enet_initialize();
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = (enet_uint16)port;
    ENetHost *h = enet_host_create(&a, 64, 2, 0, 0);
    Ticker tick;
    while (h && RunMs() < untilMs) {
        ENetEvent ev;
        while (enet_host_service(h, &ev, 0) > 0)
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_host_broadcast(h, 1, enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE));
                enet_packet_destroy(ev.packet);
            }
        enet_host_flush(h);
        tick.Wait();
    }
    fprintf(out, "0");
}

void RawClientProcess(int port, bool sender, double untilMs, double fromMs, double toMs, FILE *out)
{
    enet_initialize();
    ENetHost *h = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress a;
    enet_address_set_host(&a, "127.0.0.1");
    a.port = (enet_uint16)port;
    ENetPeer *peer = enet_host_connect(h, &a, 2, 0);
    bool connected = false;
    Ticker tick;
    std::vector<double> ages;
    long made = 0;
    double lastSeen = -1;
    while (RunMs() < untilMs) {
        double now = RunMs();
        if (sender && connected && now >= fromMs && now < toMs) made++;
        if (sender && connected) {
            double stamp = (double)(int)now;
            char pkt[91] = {0};
            memcpy(pkt, &stamp, sizeof stamp);
            enet_peer_send(peer, 1, enet_packet_create(pkt, sizeof pkt, ENET_PACKET_FLAG_RELIABLE));
        }
        ENetEvent ev;
        double newest = -1;
        while (enet_host_service(h, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                double stamp;
                memcpy(&stamp, ev.packet->data, sizeof stamp);
                newest = std::max(newest, stamp);
                enet_packet_destroy(ev.packet);
            }
        }
        // What the receiver's frame sees: the newest change.
        if (!sender && newest >= fromMs && newest < toMs && newest != lastSeen) {
            ages.push_back(RunMs() - newest);
            lastSeen = newest;
        }
        enet_host_flush(h);
        tick.Wait();
    }
    fprintf(out, "%ld %zu 1", made, ages.size());
    WriteAges(out, ages);
}

// The load scene in plain ENet: one message per entity update (91 bytes: the
// change's time, the sender and the entity), the server passes each to
// every other client; the receivers count what their frames see as the
// plug-in's do (the newest change of each entity, once).
void RawLoadServerProcess(int port, double untilMs, double fromMs, double toMs, FILE *out)
{
    enet_initialize();
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = (enet_uint16)port;
    ENetHost *h = enet_host_create(&a, 64, 2, 0, 0);
    Ticker tick;
    rusage r0{}, r1{};
    SentWindow sent;
    bool started = false, ended = false;
    while (h && RunMs() < untilMs) {
        double now = RunMs();
        if (!started && now >= fromMs) { getrusage(RUSAGE_SELF, &r0); sent.Start(); started = true; }
        if (started && !ended && now >= toMs) { getrusage(RUSAGE_SELF, &r1); sent.End(); ended = true; }
        if (started && !ended) sent.frames++;
        // Events until none is left or the plug-in's poll budget (8 ms) is
        // spent: a flood cannot hold the frame.
        ENetEvent ev;
        double budgetEnd = NowMs() + 8;
        while (NowMs() < budgetEnd && enet_host_service(h, &ev, 0) > 0)
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                ENetPacket *copy = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                for (size_t k = 0; k < h->peerCount; k++) {
                    ENetPeer *p = &h->peers[k];
                    if (p != ev.peer && p->state == ENET_PEER_STATE_CONNECTED) enet_peer_send(p, 1, copy);
                }
                if (copy->referenceCount == 0) enet_packet_destroy(copy);
                enet_packet_destroy(ev.packet);
            }
        enet_host_flush(h);
        tick.Wait();
    }
    auto cpu = [](const rusage &r) { return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3; };
    // An overloaded server's last frame may run past the window's end: its
    // share is then taken up to the moment it stopped.
    double endMs = toMs;
    if (started && !ended) {
        getrusage(RUSAGE_SELF, &r1);
        sent.End();
        endMs = RunMs();
    }
    if (!h) fprintf(stderr, "scene_bench: raw server: no host on port %d\n", port);
    fprintf(out, "%.3f 0", started ? (cpu(r1) - cpu(r0)) / (endMs - fromMs) : 0.0);
    sent.Write(out);
}

void RawLoadClientsProcess(int port, int first, int count, int entities, double untilMs, double fromMs, double toMs,
                           FILE *out)
{
    bench::RawLoadSetup setup;
    setup.port = port;
    setup.first = first;
    setup.count = count;
    setup.entities = entities;
    setup.keyStride = 16;
    setup.keepAges = true;
    setup.epochMs = gEpochMs;
    setup.untilMs = untilMs;
    setup.fromMs = fromMs;
    setup.toMs = toMs;
    bench::RawLoadCounts c = bench::RunRawLoadClients(setup);
    std::vector<double> sample;
    size_t step = c.ages.size() / 20000 + 1;
    for (size_t k = 0; k < c.ages.size(); k += step) sample.push_back(c.ages[k]);
    if (getenv("SCENE_DEBUG"))
        fprintf(stderr, "scene_bench: raw clients %d..%d: connected %d, made %ld, seen %ld\n", first, first + count - 1,
                c.connected, c.made, c.seen);
    fprintf(out, "%ld %ld %zu", c.made, c.seen, step);
    WriteAges(out, sample);
}

SceneFigures RawLoad(int clients, int entities, double measureSeconds)
{
    int port = harness::FreeUdpPort();
    double start = RunMs() + 300;
    double from = start + kWarmSeconds * 1000, to = from + measureSeconds * 1000, until = to + 500;
    Child server = Spawn([&](FILE *out) { RawLoadServerProcess(port, until, from, to, out); });
    usleep(100000);
    std::vector<Child> gens;
    int perGen = (clients + kGenerators - 1) / kGenerators;
    for (int first = 0; first < clients; first += perGen) {
        int n = std::min(perGen, clients - first);
        gens.push_back(Spawn([&](FILE *out) { RawLoadClientsProcess(port, first, n, entities, until, from, to, out); }));
    }
    SceneFigures f;
    long madeTotal = 0, seenTotal = 0;
    std::vector<double> ages;
    for (Child &c : gens) {
        std::vector<double> v = Numbers(Collect(c));
        if (v.size() < 3) continue;
        madeTotal += (long)v[0];
        seenTotal += (long)v[1];
        for (size_t k = 3; k < v.size(); k++) ages.push_back(v[k]);
    }
    std::vector<double> s = Numbers(Collect(server));
    if (!s.empty()) f.serverCpu = s[0];
    if (s.size() >= 4) {
        f.datagramsPerFrame = s[2];
        f.bytesPerFrame = s[3];
    }
    long owed = madeTotal * (clients - 1);
    f.delivered = owed ? (double)seenTotal / (double)owed : 0;
    f.p50 = Percentile(ages, 0.5);
    f.p99 = Percentile(ages, 0.99);
    return f;
}

std::vector<double> RawLatency()
{
    int port = harness::FreeUdpPort();
    double start = RunMs() + 200;
    double from = start + 1000, to = from + kLatencySeconds * 1000, until = to + 300;
    Child s = Spawn([&](FILE *out) { RawServerProcess(port, until, out); });
    usleep(100000);
    Child rx = Spawn([&](FILE *out) { RawClientProcess(port, false, until, from, to, out); });
    Child tx = Spawn([&](FILE *out) { RawClientProcess(port, true, until, from, to, out); });
    std::vector<double> t = Numbers(Collect(tx));
    std::vector<double> v = Numbers(Collect(rx));
    Collect(s);
    if (!t.empty() && v.size() >= 2 && t[0] > 0) gRawSeen = v[1] / t[0];
    return std::vector<double>(v.begin() + std::min<size_t>(3, v.size()), v.end());
}

void Latency();

}  // namespace

int main(int argc, char **argv)
{
    gEpochMs = NowMs();
    bool latencyOnly = argc > 1 && strcmp(argv[1], "latency") == 0;
    // "deltas": the bytes scenes and the load in the delta modes beside plain ENet.
    bool deltasOnly = argc > 1 && strcmp(argv[1], "deltas") == 0;
    if (argc > 1 && strcmp(argv[1], "rawload") == 0) {   // the plain ENet load alone
        SceneFigures f = RawLoad(kClients, argc > 2 ? atoi(argv[2]) : kEntitiesPerClient, kMeasureSeconds);
        printf("plain ENet: delivered %6.2f%%, server %5.1f%% of a core, sends %6.1f datagrams / %6.0f B a frame, age p50 %6.1f ms\n",
               f.delivered * 100, f.serverCpu * 100, f.datagramsPerFrame, f.bytesPerFrame, f.p50);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "load") == 0) {   // the plug-in's load alone, for a profiler
        int mode = argc > 2 ? atoi(argv[2]) : 0;
        int serverMode = argc > 3 ? atoi(argv[3]) : mode;   // the server's own, when another than the clients'
        SceneFigures f = PluginScene(kClients, kEntitiesPerClient, kClients, mode, kMeasureSeconds, serverMode);
        printf("state mode %d (server %d): delivered %6.2f%%, server %5.1f%% of a core, sends %6.1f datagrams / %6.0f B a frame, age p50 %6.1f ms\n",
               mode, serverMode, f.delivered * 100, f.serverCpu * 100, f.datagramsPerFrame, f.bytesPerFrame, f.p50);
        return 0;
    }
    printf("scene_bench: plug-in %s, 60 Hz, one process per role\n\n", PluginPath().c_str());
    if (!deltasOnly) Latency();
    if (latencyOnly) return 0;
    BytesTable();

    printf("\n%d clients x %d entities, every entity moving every frame (changes after the poll + Vorlan_Flush)\n",
           kClients, kEntitiesPerClient);
    SceneFigures rawLoad = RawLoad(kClients, kEntitiesPerClient, kMeasureSeconds);
    printf("  plain ENet:   delivered %6.2f%%, server %5.1f%% of a core, %6.1f datagrams / %6.0f B a frame, age p50 %6.1f ms, p99 %6.1f ms\n",
           rawLoad.delivered * 100, rawLoad.serverCpu * 100, rawLoad.datagramsPerFrame, rawLoad.bytesPerFrame,
           rawLoad.p50, rawLoad.p99);
    std::vector<int> modes = {0, 1, 3, 4, 5};
    if (deltasOnly) modes = {4, 5};
    for (int mode : modes) {
        SceneFigures f = PluginScene(kClients, kEntitiesPerClient, kClients, mode, kMeasureSeconds);
        printf("  state mode %d: delivered %6.2f%%, server %5.1f%% of a core, %6.1f datagrams / %6.0f B a frame, RSS %5.1f MiB, age p50 %6.1f ms, p99 %6.1f ms\n",
               mode, f.delivered * 100, f.serverCpu * 100, f.datagramsPerFrame, f.bytesPerFrame, f.rssKiB / 1024.0,
               f.p50, f.p99);
        char label[96];
        snprintf(label, sizeof label, "63 x 10 x 60 Hz, state mode %d: states delivered (%%)", mode);
        bench::TableRow(label, ">= 99%", f.delivered * 100, rawLoad.delivered * 100, "%.1f");
        snprintf(label, sizeof label, "63 x 10 x 60 Hz, state mode %d: server (%% of a core)", mode);
        bench::TableRow(label, "<= 30%", f.serverCpu * 100, rawLoad.serverCpu * 100, "%.1f");
    }
    return 0;
}

namespace {

void Latency()
{
    std::vector<double> raw = RawLatency();
    double rawP50 = Percentile(raw, 0.5), rawP99 = Percentile(raw, 0.99);
    printf("%-46s %10s %10s %8s %8s\n", "latency of a change at 60 Hz (ms)", "raw ENet", "Vorlan", "diff", "seen");
    printf("%-46s %10.1f %10s %8s %7.2f%%\n", "  raw ENet p50", rawP50, "", "", gRawSeen * 100);
    struct { Order order; const char *name; } orders[] = {
        {ORDER_BEFORE_POLL, "change before the poll"},
        {ORDER_AFTER_POLL, "change after the poll"},
        {ORDER_AFTER_POLL_FLUSH, "change after the poll + Vorlan_Flush"},
    };
    for (auto &o : orders) {
        gOrder = o.order;
        SceneFigures one = PluginScene(2, 1, 1, 0, kLatencySeconds);
        printf("  %-44s p50 %5.1f %10.1f %+8.1f %7.2f%%\n", o.name, rawP50, one.p50, one.p50 - rawP50,
               one.delivered * 100);
        printf("  %-44s p99 %5.1f %10.1f %+8.1f\n", "", rawP99, one.p99, one.p99 - rawP99);
        std::string label = std::string("change -> apply at 60 Hz, p50 (ms), ") + o.name;
        bench::TableRow(label, o.order == ORDER_AFTER_POLL_FLUSH ? "<= raw + 2 ms" : "", one.p50, rawP50);
    }
    gOrder = ORDER_AFTER_POLL_FLUSH;   // the load scenes: the order a script writes, with the end-of-frame call
}

}  // namespace
