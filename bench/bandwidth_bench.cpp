// What entity state costs on the wire, and how much of it a server carries,
// with the plug-in in every role (one process per role, real ENet on
// loopback, 60 Hz) beside plain ENet doing the same work in the same run:
//
//   scene     a server with 900 tracked entities (positions and angles) and
//             one client; 100 (or all 900) move smoothly on a circle each,
//             x, y and pan changing every frame, the rest at rest.  Between
//             the two runs a relay of this bench's own carries every
//             datagram and counts the bytes that reach the client (UDP
//             payload + 28 bytes of IP/UDP per datagram): kbit/s in delta
//             state (state mode 4 + 2, positions to a step of 1/8; the
//             client reads predicted deltas, and once more as a client of
//             the last release that reads only unpredicted ones) and in
//             today's default mode, beside plain ENet sending each moving
//             entity's 28 bytes (id and six words) as one unreliable message
//             per update (its peers hold the packet throttle open, as the
//             plug-in's client does).  Delta state runs at three phases of
//             the client's frames in the server's (0, 1/3, 2/3 of a frame):
//             near phase 0 the client's acknowledgement reaches the
//             server just after its poll, which sends the unacknowledged
//             states again, so each moving entity goes twice a frame; the
//             table has the median, the text the range
//   lossy     the 100-moving scene in delta state through the relay at 5%
//             loss each way (seeded): every sampled copy on the client is
//             compared with the state its owner had at the frame the copy
//             names (the server writes its frame number into word 13, mask
//             8), the largest error against the bound of the precision
//             setting, the copies that reach the final state once the
//             movers stop, and the server's queue to the client (commands
//             waiting, reliable in flight) at the start and end of the
//             window; plain ENet unreliable beside it (its lost final
//             updates are never repaired)
//   capacity  63 clients, each moving N entities every frame: the largest N
//             that still delivers >= 99% of the states owed, searched by
//             doubling then bisecting, for the plug-in in delta state
//             (clients and server) and for plain ENet (one reliable message
//             per update, the server passing each to the 62 others, as
//             scene_bench's load does; the server's share of a core beside
//             each step).  The plug-in's server holds at most 999 entities
//             (an id is server part * 1000 + local part), so its search
//             stops at 999 / 63.
//
// `bandwidth_bench scene|lossy|capacity` runs one part alone.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <enet/enet.h>

#include "bench_node.h"
#include "bench_process.h"
#include "bench_rawload.h"
#include "harness.h"

namespace {

using bench::NowMs;
using bench::Ticker;
using bench::HoldThrottle;

using bench::Node;

constexpr double kFrameMs = 1000.0 / 60;
constexpr int kStateDelta = 4, kStateQuantised = 2;   // Vorlan_SetStateMode bits
constexpr int kFormsBeforePrediction = 63;            // CAP forms of a node without predicted deltas

// ---- the scene -----------------------------------------------------------------
constexpr int kScene = 900, kGridSide = 30;
constexpr double kSpacing = 100;     // quants between the circles' centres
constexpr double kRadius = 200;      // quants
constexpr double kSpeed = 100;       // quants per second along the circle
constexpr double kStep = 0.125;      // position step in delta state: 128 var units, exact
constexpr double kPosBound = kStep / 2;                          // the reference's bound of the step
constexpr double kAngBound = 360.0 / 65536 / 2 + 1.0 / 1024;     // and of state mode bit 2's angles
constexpr int kStampWord = 13;       // mask 8: the owner's frame number, in the lossy scene
constexpr double kSceneWarmSeconds = 2, kSceneMeasureSeconds = 2.5, kSceneSettleSeconds = 1;
constexpr double kLoss = 0.05;
constexpr double kPhases[] = {0, 1.0 / 3, 2.0 / 3};   // the client's frames in the server's, in frames
constexpr int kIpUdpBytes = 28;      // IPv4 + UDP headers per datagram
constexpr int kRawStateBytes = 28;   // plain ENet: id + six words

// ---- the capacity search -------------------------------------------------------
constexpr int kClients = 63, kGenerators = 7;
constexpr int kPluginEntityLimit = 999 / kClients;   // what the server's table holds per client
constexpr int kRawEntityLimit = 64;
constexpr double kLoadWarmSeconds = 3, kLoadMeasureSeconds = 2.5;
constexpr double kDeliveredGoal = 0.99;

double gEpochMs = 0;   // set before any fork: every process shares it
double RunMs() { return NowMs() - gEpochMs; }

// ---- processes and their reports -----------------------------------------------
using bench::Child;
using bench::Spawn;

std::vector<double> Collect(Child c) { return bench::Numbers(bench::Collect(c, "bandwidth_bench")); }

// ---- the scene's motion ----------------------------------------------------------
// Words 4..9 of scene entity k at motion frame f: moving entities go round
// their circle at kSpeed, facing along it; the others stay at frame 0.
struct Pose {
    int32_t w[6];
};

Pose PoseOf(int k, long f, bool moving)
{
    double cx = (k % kGridSide - kGridSide / 2) * kSpacing, cy = (k / kGridSide - kGridSide / 2) * kSpacing;
    double a = k * 0.7 + (moving ? kSpeed / kRadius * (double)f / 60.0 : 0);
    double pan = std::fmod(a * 180 / M_PI + 90, 360);
    return {{_VAR(cx + kRadius * std::cos(a)), _VAR(cy + kRadius * std::sin(a)), _VAR(50.0), _VAR(pan), 0, 0}};
}

// The largest difference of a copy's words from the truth: positions in
// quants, angles in degrees the shorter way round.
void PoseError(const int32_t *copy, const Pose &truth, double *pos, double *ang)
{
    for (int a = 0; a < 3; a++) *pos = std::max(*pos, std::fabs(_FLOAT(copy[a]) - _FLOAT(truth.w[a])));
    for (int a = 3; a < 6; a++) {
        double d = std::fmod(std::fabs(_FLOAT(copy[a]) - _FLOAT(truth.w[a])), 360.0);
        *ang = std::max(*ang, std::min(d, 360.0 - d));
    }
}

// What the client of a scene saw: the largest error of the copies sampled
// while they moved (stamped scenes only), and at the end, against the
// state the owner ended with.
struct Copies {
    long sampled = 0;
    double movingPos = 0, movingAng = 0;
    std::vector<int32_t> last;   // per entity: 6 words + stamp; stamp -1 = no copy
    Copies() : last((size_t)kScene * 7, 0)
    {
        for (int k = 0; k < kScene; k++) last[(size_t)k * 7 + 6] = -1;
    }
    void Note(int k, const int32_t *words, int32_t stamp, bool check, int movers)
    {
        if (k < 0 || k >= kScene) return;
        std::copy(words, words + 6, &last[(size_t)k * 7]);
        last[(size_t)k * 7 + 6] = stamp;
        if (!check) return;
        sampled++;
        PoseError(words, PoseOf(k, stamp, k < movers), &movingPos, &movingAng);
    }
    void Write(FILE *out)
    {
        fprintf(out, "%ld %.6f %.6f", sampled, movingPos, movingAng);
        for (int32_t w : last) fprintf(out, " %d", (int)w);
    }
};

// ---- a counting, lossy relay between one client and its server -----------------
// Carries every datagram at once; drops each with probability loss (seeded);
// counts what reaches the client and what reaches the server in [from, to).
void RelayProcess(int listenPort, int serverPort, double loss, unsigned seed, double untilMs, double fromMs,
                  double toMs, FILE *out)
{
    int front = socket(AF_INET, SOCK_DGRAM, 0), back = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{}, server{}, client{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons((uint16_t)listenPort);
    if (bind(front, (sockaddr *)&at, sizeof at) != 0) { perror("relay bind"); return; }
    server = at;
    server.sin_port = htons((uint16_t)serverPort);
    bool haveClient = false;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> coin(0, 1);
    long downBytes = 0, downPackets = 0, upBytes = 0, upPackets = 0;
    unsigned char buf[65536];
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    while (RunMs() < untilMs) {
        if (poll(fds, 2, 2) <= 0) continue;
        double now = RunMs();
        bool counting = now >= fromMs && now < toMs;
        if (fds[0].revents & POLLIN) {
            socklen_t len = sizeof client;
            ssize_t n = recvfrom(front, buf, sizeof buf, 0, (sockaddr *)&client, &len);
            if (n > 0) {
                haveClient = true;
                if (counting) { upBytes += n + kIpUdpBytes; upPackets++; }
                if (coin(rng) >= loss) sendto(back, buf, (size_t)n, 0, (sockaddr *)&server, sizeof server);
            }
        }
        if (fds[1].revents & POLLIN) {
            ssize_t n = recv(back, buf, sizeof buf, 0);
            if (n > 0 && haveClient) {
                if (counting) { downBytes += n + kIpUdpBytes; downPackets++; }
                if (coin(rng) >= loss) sendto(front, buf, (size_t)n, 0, (sockaddr *)&client, sizeof client);
            }
        }
    }
    fprintf(out, "%ld %ld %ld %ld", downBytes, downPackets, upBytes, upPackets);
    close(front);
    close(back);
}

// ---- the traffic profile ---------------------------------------------------------
struct Profile {
    long long eud = 0, other = 0;   // envelope bytes sent: EUD and EUP, everything else
    long long queue = -1, inflight = -1;   // the first peer's
};

Profile ReadProfile(Node &n)
{
    STRING *s = n.S("");
    n.api.Vorlan_TrafficStats(s);
    std::string text = s->chars ? s->chars : "";
    Profile p;
    size_t types = text.find("\"types\":{"), peers = text.find("\"peers\":[");
    for (size_t at = text.find("\":{\"sent\":[", types); at != std::string::npos && at < peers;
         at = text.find("\":{\"sent\":[", at + 1)) {
        size_t open = text.rfind('"', at - 1);
        std::string tag = text.substr(open + 1, at - open - 1);
        long long m = 0, b = 0;
        sscanf(text.c_str() + at + 11, "%lld,%lld", &m, &b);
        (tag == "EUD" || tag == "EUP" ? p.eud : p.other) += b;
    }
    size_t q = text.find("\"queue\":", peers), f = text.find("\"inflight\":", peers);
    if (q != std::string::npos) p.queue = atoll(text.c_str() + q + 8);
    if (f != std::string::npos) p.inflight = atoll(text.c_str() + f + 11);
    return p;
}

// ---- the scene, plug-in ----------------------------------------------------------
struct SceneSetup {
    int movers;
    int stateMode;     // the server's
    bool stamped;      // the owner's frame number in word 13 (mask 8)
    double loss;
    int clientForms = -1;   // >= 0: the client announces only these forms (a node of an earlier release)
};

constexpr int kSceneMask = 1 | 2;

void SceneServerProcess(const SceneSetup &s, int port, double untilMs, double fromMs, double toMs, FILE *out)
{
    Node srv("server");
    srv.api.Vorlan_SetStateMode(_VAR(s.stateMode));
    if (s.stateMode & kStateDelta) srv.api.Vorlan_SetPrecision(_VAR(1), _VAR(kStep));
    if (!srv.StartServer(port)) { fprintf(stderr, "bandwidth_bench: no server\n"); return; }
    std::vector<ENTITY *> ents;
    long frame = 0;
    Profile p0, p1;
    bool started = false, ended = false;
    Ticker tick;
    while (RunMs() < untilMs) {
        double now = RunMs();
        srv.eng.SetClock(now / 1000);
        srv.api.Vorlan_ServerPoll();
        // The script's part of the frame, after the poll: the scene once a
        // client is there, then this frame's motion until the window ends.
        if (ents.empty() && _INT(srv.api.Vorlan_ClientsConnected()) > 0) {
            for (int k = 0; k < kScene; k++) {
                Pose p = PoseOf(k, 0, false);
                var pos[3] = {p.w[0], p.w[1], p.w[2]};
                ENTITY *e = srv.api.Vorlan_ent_create(srv.eng.NewString("m.mdl"), pos, srv.eng.NewString(""));
                for (int a = 0; a < 6; a++) e->word[4 + a] = p.w[a];
                e->word[kStampWord] = 0;
                srv.api.Vorlan_TrackEntity(e, _VAR(kSceneMask | (s.stamped ? 8 : 0)));
                if (e->word[ENTITY_WORD_CLIENT_ID] / 1000 != k + 1)
                    fprintf(stderr, "bandwidth_bench: entity %d has id %d\n", k, e->word[ENTITY_WORD_CLIENT_ID]);
                ents.push_back(e);
            }
        } else if (!ents.empty() && now < toMs) {
            frame++;
            for (int k = 0; k < s.movers; k++) {
                Pose p = PoseOf(k, frame, true);
                for (int a = 0; a < 6; a++) ents[(size_t)k]->word[4 + a] = p.w[a];
                ents[(size_t)k]->word[kStampWord] = (int32_t)frame;
            }
        }
        srv.api.Vorlan_Flush();
        srv.eng.EndFrame();
        if (!started && RunMs() >= fromMs) { p0 = ReadProfile(srv); started = true; }
        if (started && !ended && RunMs() >= toMs) { p1 = ReadProfile(srv); ended = true; }
        tick.Wait();
    }
    Profile p2 = ReadProfile(srv);
    fprintf(out, "%ld %lld %lld %lld %lld %lld %lld %lld %lld", frame, p1.eud - p0.eud, p1.other - p0.other,
            p0.queue, p0.inflight, p1.queue, p1.inflight, p2.queue, p2.inflight);
}

void SceneClientProcess(const SceneSetup &s, int port, double untilMs, double fromMs, FILE *out)
{
    // Read when the plug-in loads: this process's client only.
    if (s.clientForms >= 0) setenv("VORLAN_TEST_STATE_FORMS", std::to_string(s.clientForms).c_str(), 1);
    Node cli("client");
    cli.api.Vorlan_ClientInit(cli.eng.NewString("127.0.0.1"), _VAR(port));
    Copies seen;
    Ticker tick;
    for (long f = 0; RunMs() < untilMs; f++) {
        double now = RunMs();
        cli.eng.SetClock(now / 1000);
        cli.api.Vorlan_ClientPoll();
        bool check = s.stamped && now >= fromMs;
        if (f % 6 == 0 || RunMs() + kFrameMs >= untilMs)
            for (ENTITY *e : cli.eng.Entities()) {
                int k = e->word[ENTITY_WORD_CLIENT_ID] / 1000 - 1;
                seen.Note(k, &e->word[4], s.stamped ? e->word[kStampWord] : 0, check, s.movers);
            }
        cli.api.Vorlan_Flush();
        cli.eng.EndFrame();
        tick.Wait();
    }
    seen.Write(out);
}

// ---- the scene, plain ENet ---------------------------------------------------------
// Every entity's words once, reliable, when the client connects; then each
// moving entity's id and words (and stamp) in one unreliable message per update.
void RawSceneServerProcess(const SceneSetup &s, int port, double untilMs, double toMs, FILE *out)
{
    enet_initialize();
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = (enet_uint16)port;
    ENetHost *h = enet_host_create(&a, 4, 2, 0, 0);
    ENetPeer *peer = nullptr;
    long frame = 0;
    auto send = [&](int k, const Pose &p, long stamp, enet_uint32 flags) {
        unsigned char pkt[kRawStateBytes + 4];
        int32_t id = k;
        memcpy(pkt, &id, 4);
        memcpy(pkt + 4, p.w, sizeof p.w);
        int32_t st = (int32_t)stamp;
        memcpy(pkt + kRawStateBytes, &st, 4);
        enet_peer_send(peer, flags ? 0 : 1,
                       enet_packet_create(pkt, s.stamped ? sizeof pkt : (size_t)kRawStateBytes, flags));
    };
    Ticker tick;
    while (h && RunMs() < untilMs) {
        double now = RunMs();
        ENetEvent ev;
        while (enet_host_service(h, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT && !peer) {
                peer = ev.peer;
                HoldThrottle(peer);
                for (int k = 0; k < kScene; k++) send(k, PoseOf(k, 0, false), 0, ENET_PACKET_FLAG_RELIABLE);
            }
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
        if (peer && now < toMs) {
            frame++;
            for (int k = 0; k < s.movers; k++) send(k, PoseOf(k, frame, true), frame, 0);
        }
        enet_host_flush(h);
        tick.Wait();
    }
    fprintf(out, "%ld 0 0 -1 -1 -1 -1 -1 -1", frame);
    if (h) enet_host_destroy(h);
}

void RawSceneClientProcess(const SceneSetup &s, int port, double untilMs, double fromMs, FILE *out)
{
    enet_initialize();
    ENetHost *h = enet_host_create(nullptr, 1, 2, 0, 0);
    ENetAddress a;
    enet_address_set_host(&a, "127.0.0.1");
    a.port = (enet_uint16)port;
    ENetPeer *server = enet_host_connect(h, &a, 2, 0);
    std::vector<int32_t> words((size_t)kScene * 7, 0);
    std::vector<char> have((size_t)kScene, 0);
    Copies seen;
    Ticker tick;
    for (long f = 0; RunMs() < untilMs; f++) {
        double now = RunMs();
        ENetEvent ev;
        while (enet_host_service(h, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) HoldThrottle(server);
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                int32_t id = -1;
                if (ev.packet->dataLength >= (size_t)kRawStateBytes) memcpy(&id, ev.packet->data, 4);
                if (id >= 0 && id < kScene) {
                    memcpy(&words[(size_t)id * 7], ev.packet->data + 4, 24);
                    if (ev.packet->dataLength >= (size_t)kRawStateBytes + 4)
                        memcpy(&words[(size_t)id * 7 + 6], ev.packet->data + kRawStateBytes, 4);
                    have[(size_t)id] = 1;
                }
                enet_packet_destroy(ev.packet);
            }
        }
        bool check = s.stamped && now >= fromMs;
        if (f % 6 == 0 || RunMs() + kFrameMs >= untilMs)
            for (int k = 0; k < kScene; k++)
                if (have[(size_t)k]) seen.Note(k, &words[(size_t)k * 7], words[(size_t)k * 7 + 6], check, s.movers);
        enet_host_flush(h);
        tick.Wait();
    }
    seen.Write(out);
    enet_host_destroy(h);
}

struct SceneFigures {
    double kbits = 0, upKbits = 0, datagrams = 0;   // per second, to the client (up: to the server)
    double eudKbits = 0, otherKbits = 0;            // the server's envelopes, per second
    double movingPos = 0, movingAng = 0;            // largest error of the copies sampled in motion
    long sampled = 0;
    double endPos = 0, endAng = 0;                  // largest error at the end, against the final state
    int final = 0, copies = 0;                      // copies within the bounds of the final state / copies at all
    long long queue0 = -1, inflight0 = -1, queue1 = -1, inflight1 = -1, queue2 = -1, inflight2 = -1;
};

// phase: where the client's 60 Hz frames fall in the server's, in frames
// (0..1): it decides whether the client's acknowledgement of a frame's
// state reaches the server before its next poll or after it.
SceneFigures Scene(const SceneSetup &s, bool raw, unsigned seed, double phase)
{
    int port = harness::FreeUdpPort(), relayPort = harness::FreeUdpPort();
    while (relayPort == port) relayPort = harness::FreeUdpPort();
    double start = RunMs() + 200;
    double from = start + kSceneWarmSeconds * 1000, to = from + kSceneMeasureSeconds * 1000;
    double until = to + kSceneSettleSeconds * 1000;
    Child relay = Spawn([&](FILE *out) { RelayProcess(relayPort, port, s.loss, seed, until + 300, from, to, out); });
    Child server = Spawn([&](FILE *out) {
        if (raw) RawSceneServerProcess(s, port, until, to, out);
        else SceneServerProcess(s, port, until, from, to, out);
    });
    usleep((useconds_t)((9 + phase) * kFrameMs * 1000));
    Child client = Spawn([&](FILE *out) {
        if (raw) RawSceneClientProcess(s, relayPort, until, from, out);
        else SceneClientProcess(s, relayPort, until, from, out);
    });
    std::vector<double> c = Collect(client), v = Collect(server), r = Collect(relay);
    SceneFigures f;
    double seconds = kSceneMeasureSeconds;
    if (r.size() >= 4) {
        f.kbits = r[0] * 8 / 1000 / seconds;
        f.datagrams = r[1] / seconds;
        f.upKbits = r[2] * 8 / 1000 / seconds;
    }
    long lastFrame = 0;
    if (v.size() >= 9) {
        lastFrame = (long)v[0];
        f.eudKbits = v[1] * 8 / 1000 / seconds;
        f.otherKbits = v[2] * 8 / 1000 / seconds;
        f.queue0 = (long long)v[3];
        f.inflight0 = (long long)v[4];
        f.queue1 = (long long)v[5];
        f.inflight1 = (long long)v[6];
        f.queue2 = (long long)v[7];
        f.inflight2 = (long long)v[8];
    }
    if (c.size() >= 3 + (size_t)kScene * 7) {
        f.sampled = (long)c[0];
        f.movingPos = c[1];
        f.movingAng = c[2];
        for (int k = 0; k < kScene; k++) {
            const double *w = &c[3 + (size_t)k * 7];
            if (w[6] < 0) continue;
            f.copies++;
            int32_t words[6];
            for (int a = 0; a < 6; a++) words[a] = (int32_t)w[a];
            Pose truth = PoseOf(k, lastFrame, k < s.movers);
            double pos = 0, ang = 0;
            PoseError(words, truth, &pos, &ang);
            f.endPos = std::max(f.endPos, pos);
            f.endAng = std::max(f.endAng, ang);
            if (pos <= kPosBound && ang <= kAngBound) f.final++;
        }
    }
    return f;
}

void PrintScene(const char *name, const SceneFigures &f)
{
    printf("  %-34s %8.1f kbit/s to the client (%5.1f datagrams/s), %7.1f kbit/s back", name, f.kbits, f.datagrams,
           f.upKbits);
    if (f.eudKbits > 0 || f.otherKbits > 0)
        printf("; server envelopes: EUD/EUP %.1f, others %.1f kbit/s", f.eudKbits, f.otherKbits);
    printf("\n");
}

// ---- the capacity search, plug-in ---------------------------------------------------
// As the load scene of scene_bench: each moving entity carries the time of
// its change in its x (ms since the run began, whole: exact in any step of
// a whole quant), and a receiver counts the changes its frames see.
struct Watcher {
    std::unordered_map<int, int32_t> last;   // by entity id
    long seen = 0;
    void Look(Node &n, const std::vector<ENTITY *> &own, double fromMs, double toMs)
    {
        for (ENTITY *e : n.eng.Entities()) {
            if (std::find(own.begin(), own.end(), e) != own.end()) continue;
            int id = e->word[ENTITY_WORD_CLIENT_ID];
            int32_t x = e->word[ENTITY_WORD_X];
            auto it = last.find(id);
            if (it != last.end() && it->second == x) continue;
            last[id] = x;
            double sent = _FLOAT(x);
            if (sent >= fromMs && sent < toMs) seen++;
        }
    }
};

// The plug-in's best mode for the load: deltas, quantised angles, positions to whole quants.
void BestMode(Node &n)
{
    n.api.Vorlan_SetStateMode(_VAR(kStateDelta | kStateQuantised));
    n.api.Vorlan_SetPrecision(_VAR(1), _VAR(1));
}

double CpuMs()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec * 1e3 + r.ru_utime.tv_usec / 1e3 + r.ru_stime.tv_sec * 1e3 + r.ru_stime.tv_usec / 1e3;
}

// Reports the server's share of one core over [from, to).
void LoadServerProcess(int port, double untilMs, double fromMs, double toMs, FILE *out)
{
    Node srv("server");
    BestMode(srv);
    if (!srv.StartServer(port)) { fprintf(stderr, "bandwidth_bench: no server\n"); return; }
    Ticker tick;
    double cpu0 = -1, cpu1 = -1;
    while (RunMs() < untilMs) {
        if (cpu0 < 0 && RunMs() >= fromMs) cpu0 = CpuMs();
        if (cpu0 >= 0 && cpu1 < 0 && RunMs() >= toMs) cpu1 = CpuMs();
        srv.eng.SetClock(RunMs() / 1000);
        srv.api.Vorlan_ServerPoll();
        srv.api.Vorlan_Flush();
        srv.eng.EndFrame();
        tick.Wait();
    }
    fprintf(out, "%.4f", cpu1 >= 0 ? (cpu1 - cpu0) / (toMs - fromMs) : -1.0);
}

void LoadClientsProcess(int port, int count, int entities, double untilMs, double fromMs, double toMs, FILE *out)
{
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::vector<ENTITY *>> own((size_t)count);
    std::vector<Watcher> watch((size_t)count);
    for (int i = 0; i < count; i++) {
        nodes.push_back(std::make_unique<Node>("client" + std::to_string(i)));
        Node &n = *nodes.back();
        BestMode(n);
        n.api.Vorlan_ClientInit(n.eng.NewString("127.0.0.1"), _VAR(port));
    }
    Ticker tick;
    long made = 0;
    while (RunMs() < untilMs) {
        double now = RunMs();
        for (int i = 0; i < count; i++) {
            Node &n = *nodes[(size_t)i];
            if (own[(size_t)i].empty() && _INT(n.api.Vorlan_ClientId()) != 0) {
                var pos[3] = {0, 0, 0};
                for (int k = 0; k < entities; k++) {
                    ENTITY *e = n.api.Vorlan_ent_create(n.eng.NewString("m.mdl"), pos, n.eng.NewString(""));
                    n.api.Vorlan_TrackEntity(e, _VAR(1));
                    own[(size_t)i].push_back(e);
                }
            }
            n.eng.SetClock(now / 1000);
            n.api.Vorlan_ClientPoll();
            watch[(size_t)i].Look(n, own[(size_t)i], fromMs, toMs);
            for (ENTITY *e : own[(size_t)i]) {   // the order a script writes: poll, then its changes
                e->word[ENTITY_WORD_X] = _VAR((double)(int)now);
                if (now >= fromMs && now < toMs && e->word[ENTITY_WORD_CLIENT_ID] > 1000) made++;
            }
            n.api.Vorlan_Flush();
            n.eng.EndFrame();
        }
        tick.Wait();
    }
    long seen = 0;
    for (Watcher &w : watch) seen += w.seen;
    fprintf(out, "%ld %ld", made, seen);
}

// ---- the capacity search, plain ENet ------------------------------------------------
void RawLoadServerProcess(int port, double untilMs, double fromMs, double toMs, FILE *out)
{
    enet_initialize();
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = (enet_uint16)port;
    ENetHost *h = enet_host_create(&a, 64, 2, 0, 0);
    Ticker tick;
    double cpu0 = -1, cpu1 = -1;
    while (h && RunMs() < untilMs) {
        if (cpu0 < 0 && RunMs() >= fromMs) cpu0 = CpuMs();
        if (cpu0 >= 0 && cpu1 < 0 && RunMs() >= toMs) cpu1 = CpuMs();
        // Events until none is left or 8 ms are spent (the plug-in's poll
        // budget): a flood cannot hold the frame.
        ENetEvent ev;
        double budgetEnd = NowMs() + 8;
        while (NowMs() < budgetEnd && enet_host_service(h, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) HoldThrottle(ev.peer);
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) {
                ENetPacket *copy = enet_packet_create(ev.packet->data, ev.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                for (size_t k = 0; k < h->peerCount; k++) {
                    ENetPeer *p = &h->peers[k];
                    if (p != ev.peer && p->state == ENET_PEER_STATE_CONNECTED) enet_peer_send(p, 1, copy);
                }
                if (copy->referenceCount == 0) enet_packet_destroy(copy);
                enet_packet_destroy(ev.packet);
            }
        }
        enet_host_flush(h);
        tick.Wait();
    }
    fprintf(out, "%.4f", cpu1 >= 0 ? (cpu1 - cpu0) / (toMs - fromMs) : -1.0);
    if (h) enet_host_destroy(h);
}

// One 91-byte reliable message per entity update: the change's time, the entity.
void RawLoadClientsProcess(int port, int first, int count, int entities, double untilMs, double fromMs, double toMs,
                           FILE *out)
{
    bench::RawLoadSetup setup;
    setup.port = port;
    setup.first = first;
    setup.count = count;
    setup.entities = entities;
    setup.keyStride = 256;
    setup.holdThrottle = true;
    setup.epochMs = gEpochMs;
    setup.untilMs = untilMs;
    setup.fromMs = fromMs;
    setup.toMs = toMs;
    bench::RawLoadCounts c = bench::RunRawLoadClients(setup);
    fprintf(out, "%ld %ld", c.made, c.seen);
}

// The share of the states owed (every change to the 62 other clients) that
// the receivers' frames saw; *cpu the server's share of one core.
double Delivered(int entities, bool raw, double *cpu)
{
    int port = harness::FreeUdpPort();
    double start = RunMs() + 300;
    double from = start + kLoadWarmSeconds * 1000, to = from + kLoadMeasureSeconds * 1000, until = to + 500;
    Child server = Spawn([&](FILE *out) {
        if (raw) RawLoadServerProcess(port, until, from, to, out);
        else LoadServerProcess(port, until, from, to, out);
    });
    usleep(200000);
    std::vector<Child> gens;
    int perGen = (kClients + kGenerators - 1) / kGenerators;
    for (int first = 0; first < kClients; first += perGen) {
        int n = std::min(perGen, kClients - first);
        gens.push_back(Spawn([&](FILE *out) {
            if (raw) RawLoadClientsProcess(port, first, n, entities, until, from, to, out);
            else LoadClientsProcess(port, n, entities, until, from, to, out);
        }));
    }
    long made = 0, seen = 0;
    for (Child &c : gens) {
        std::vector<double> v = Collect(c);
        if (v.size() < 2) continue;
        made += (long)v[0];
        seen += (long)v[1];
    }
    std::vector<double> s = Collect(server);
    *cpu = s.empty() ? -1 : s[0];
    long owed = made * (kClients - 1);
    return owed ? (double)seen / (double)owed : 0;
}

// The largest N in 1..limit whose load delivers the goal (0: not even one):
// doubling from 1, then bisecting between the last that passed and the first that failed.
int MostEntities(bool raw, int limit)
{
    auto passes = [&](int n) {
        double cpu = 0, d = Delivered(n, raw, &cpu);
        printf("    %-10s %3d entities per client: %6.2f%% delivered, server %5.1f%% of a core\n",
               raw ? "plain ENet" : "Vorlan", n, d * 100, cpu * 100);
        fflush(stdout);
        return d >= kDeliveredGoal;
    };
    int good = 0, bad = limit + 1;
    for (int n = 1; n <= limit; n = n * 2 > limit && n < limit ? limit : n * 2) {
        if (!passes(n)) { bad = n; break; }
        good = n;
    }
    while (bad - good > 1) {
        int mid = (good + bad) / 2;
        if (passes(mid)) good = mid;
        else bad = mid;
    }
    return good;
}

// ---- the parts ---------------------------------------------------------------------
void SceneRows()
{
    printf("900 entities at 60 Hz to one client (positions to a step of %.3f in delta state)\n", kStep);
    const int moverCounts[] = {100, kScene};
    for (int movers : moverCounts) {
        printf(" %d moving:\n", movers);
        SceneFigures raw = Scene({movers, 0, false, 0}, true, 1, 0.5);
        SceneFigures today = Scene({movers, 0, false, 0}, false, 1, 0.5);
        PrintScene("plain ENet, a message per update", raw);
        PrintScene("Vorlan, today's default (mode 0)", today);
        // Delta state's bytes depend on the phase (a state not acknowledged
        // by the next poll goes again in it): three phases, the median counts.
        std::vector<SceneFigures> phases;
        for (double phase : kPhases) {
            phases.push_back(Scene({movers, kStateDelta | kStateQuantised, false, 0}, false, 1, phase));
            char name[64];
            snprintf(name, sizeof name, "Vorlan, deltas + quantised, phase %.2f", phase);
            PrintScene(name, phases.back());
        }
        std::sort(phases.begin(), phases.end(),
                  [](const SceneFigures &a, const SceneFigures &b) { return a.kbits < b.kbits; });
        const SceneFigures &delta = phases[phases.size() / 2];
        printf("  deltas + quantised: median %.1f kbit/s, range %.1f .. %.1f\n", delta.kbits, phases.front().kbits,
               phases.back().kbits);
        printf("  delta state / today's default: %.3fx; per moving entity and frame: %.1f bytes on the wire, "
               "%.1f bytes of EUD/EUP\n",
               today.kbits > 0 ? delta.kbits / today.kbits : 0, delta.kbits * 1000 / 8 / 60 / movers,
               delta.eudKbits * 1000 / 8 / 60 / movers);
        printf("  at the end: delta copies within %.4f quants / %.4f deg of the final state (%d of %d within the bounds)\n",
               delta.endPos, delta.endAng, delta.final, delta.copies);
        // A client of the last release, which reads deltas (EUD) but not
        // predicted ones (EUP): what the prediction saves.
        SceneSetup plain = {movers, kStateDelta | kStateQuantised, false, 0};
        plain.clientForms = kFormsBeforePrediction;
        SceneFigures unpredicted = Scene(plain, false, 1, kPhases[1]);
        PrintScene("Vorlan, deltas + quantised, unpredicted", unpredicted);
        char label[128];
        snprintf(label, sizeof label, "900 ents, %d moving, 1 client: wire kbit/s, deltas+quant", movers);
        bench::TableRow(label, movers == kScene ? "<= 1000 kbit/s" : "<= 256 kbit/s", delta.kbits, raw.kbits);
        snprintf(label, sizeof label, "900 ents, %d moving, 1 client: wire kbit/s, unpredicted", movers);
        bench::TableRow(label, "", unpredicted.kbits, raw.kbits);
        snprintf(label, sizeof label, "900 ents, %d moving, 1 client: wire kbit/s, mode 0", movers);
        bench::TableRow(label, "", today.kbits, raw.kbits);
    }
}

void LossyRows()
{
    printf("\n900 entities, 100 moving, 60 Hz, to one client through a relay at %.0f%% loss each way\n", kLoss * 100);
    SceneSetup s = {100, kStateDelta | kStateQuantised, true, kLoss};
    SceneFigures raw = Scene(s, true, 7, 0.5);
    SceneFigures delta = Scene(s, false, 7, 0.5);
    auto show = [&](const char *name, const SceneFigures &f) {
        PrintScene(name, f);
        printf("    in motion: %ld copies sampled, largest error %.4f quants, %.4f deg (bounds %.4f, %.4f)\n",
               f.sampled, f.movingPos, f.movingAng, kPosBound, kAngBound);
        printf("    at the end: %d of %d copies within the bounds of the final state; largest error %.4f quants, %.4f deg\n", f.final,
               f.copies, f.endPos, f.endAng);
    };
    show("plain ENet, unreliable", raw);
    show("Vorlan, deltas + quantised", delta);
    printf("    Vorlan server's queue to the client (commands waiting / reliable in flight): window start %lld / %lld, "
           "window end %lld / %lld, after settling %lld / %lld\n",
           delta.queue0, delta.inflight0, delta.queue1, delta.inflight1, delta.queue2, delta.inflight2);
    bench::TableRow("900 ents, 100 moving, 5% loss: largest error, quants", "<= 0.0625",
                    delta.movingPos, raw.movingPos, "%.4f");
    bench::TableRow("900 ents, 100 moving, 5% loss: largest error, degrees", "<= 0.0037",
                    delta.movingAng, raw.movingAng, "%.4f");
    bench::TableRow("900 ents, 100 moving, 5% loss: error at rest, quants", "<= 0.0625", delta.endPos,
                    raw.endPos, "%.4f");
    bench::TableRow("900 ents, 100 moving, 5% loss: copies in bounds at rest", "900",
                    delta.final, raw.final, "%.0f");
    char label[128];
    snprintf(label, sizeof label, "900 ents, 100 moving, 5%% loss: server queue, end (start %lld)", delta.queue0);
    bench::TableRow(label, "no growth", (double)delta.queue1, -1, "%.0f");
    bench::TableRow("900 ents, 100 moving, 5% loss: wire kbit/s, deltas+quant", "", delta.kbits, raw.kbits);
}

void CapacityRows()
{
    printf("\n%d clients at 60 Hz, every entity moving every frame: the most entities per client with >= %.0f%% "
           "delivered\n",
           kClients, kDeliveredGoal * 100);
    int raw = MostEntities(true, kRawEntityLimit);
    int plugin = MostEntities(false, kPluginEntityLimit);
    printf("  plain ENet (a reliable message per update): %d; Vorlan, deltas + quantised: %d%s\n", raw, plugin,
           plugin == kPluginEntityLimit ? " (the server's table: 999 entities)" : "");
    bench::TableRow("63 clients, 60 Hz: most entities each at >= 99% delivered", ">= 50", plugin, raw, "%.0f");
}

}  // namespace

int main(int argc, char **argv)
{
    gEpochMs = NowMs();
    std::string only = argc > 1 ? argv[1] : "";
    printf("bandwidth_bench: plug-in %s, 60 Hz, one process per role\n\n", bench::PluginPath().c_str());
    if (only.empty() || only == "scene") SceneRows();
    if (only.empty() || only == "lossy") LossyRows();
    if (only.empty() || only == "capacity") CapacityRows();
    return 0;
}
