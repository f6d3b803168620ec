// Relay and receive costs of the plug-in beside plain ENet doing the same
// work, in one run on loopback, printed as ratios.
//
//   relay      one sender, a server, N receivers; every packet is 91 bytes on
//              the wire payload; the raw server copies each packet it receives
//              into a new one and broadcasts it, the plug-in's server relays a
//              user message (its script passes it on with Vorlan_ServerSend)
//              or a tracked entity update (the plug-in's own relay).  As the
//              plug-in hands each message's text to a script function (a copy
//              into the poll's STRING, a call), plain ENet's server and
//              receivers copy each packet's text into a buffer of the game's
//              and call its function through a pointer, which on the server
//              builds the copy it broadcasts; the figure of plain ENet that
//              only counts its packets is printed beside it
//   server     ns of server work per relayed update, N = 1
//   receiver   ns of a receiving client per tracked update, with 32 and 999
//              entities, beside a raw ENet client taking the same packets
//   tracker    a server pass over 999 unchanged tracked entities, less the
//              same poll over 999 entities it only walks (the engine's walk),
//              beside memcpy + memcmp of the same words
//
// Everything runs in one thread, each side stepped in turn, so a figure is
// the work of that side; deliveries/s is every delivery over the whole time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>
#include <tpl.h>

#include "bench_node.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsSince(Clock::time_point t0)
{
    return (double)std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

constexpr int kPacketBytes = 91;      // every relayed packet
constexpr int kBurst = 32;            // packets the sender sends per round
constexpr int kRounds = 3000;         // measured rounds of a relay figure
constexpr int kWarmRounds = 200;
constexpr int kReceiverRounds = 2000; // measured rounds of a receiver figure
constexpr int kConnectSteps = 20000;  // bound of every connection wait
constexpr int kRepeats = 3;           // runs of each figure; the best counts

// What a game built on plain ENet does with a message: its text copied
// into a buffer of the game's, then the game's function for it called
// (through a pointer, as a script's).
constexpr size_t kTextLimit = 256;
using TextFunction = void (*)(void *game, const char *text, size_t length);
struct GameText {
    char text[kTextLimit + 1];
};
// Hands packet's data to function as text (cut at kTextLimit).
void DeliverText(GameText *into, const ENetPacket *packet, TextFunction function, void *game)
{
    size_t n = std::min(packet->dataLength, kTextLimit);
    memcpy(into->text, packet->data, n);
    into->text[n] = '\0';
    function(game, into->text, n);
}

// A plain ENet client: connects, counts and releases what arrives (with
// deliver, after handing each packet's text to the game's function).
struct RawEnd {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    long received = 0;
    int id = 0;                 // the plug-in's SET ID, when one came
    bool watchId = true;        // false beside a plain ENet server: no packet is read
    bool connected = false;
    bool deliver = false;       // each text to the game's function, as a script event
    GameText game;
    long seen = 0;              // what the game's function saw
    static void Count(void *self, const char *text, size_t length)
    {
        static_cast<RawEnd *>(self)->seen += length > 0 && text[0] != 0;
    }

    explicit RawEnd(int port)
    {
        host = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress a;
        enet_address_set_host(&a, "127.0.0.1");
        a.port = (enet_uint16)port;
        peer = enet_host_connect(host, &a, 2, 0);
    }
    ~RawEnd()
    {
        if (peer) enet_peer_reset(peer);
        if (host) enet_host_destroy(host);
    }
    void Service()
    {
        ENetEvent ev;
        while (enet_host_service(host, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) connected = true;
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            received++;
            if (deliver) DeliverText(&game, ev.packet, &RawEnd::Count, this);
            if (watchId && id == 0) {
                harness::RawMessage m;
                if (harness::UnpackEnvelopeForTest(ev.packet->data, ev.packet->dataLength, &m) &&
                    m.type == "SET" && m.data.compare(0, 3, "ID:") == 0)
                    id = atoi(m.data.c_str() + 3);
            }
            enet_packet_destroy(ev.packet);
        }
    }
    void Send(const std::string &bytes)
    {
        enet_peer_send(peer, 1, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    }
};

// A plain ENet server: each packet received is copied and sent to all
// (with deliver, by the game's function, from the text it was handed).
struct RawRelay {
    ENetHost *host = nullptr;
    long relayed = 0;
    bool deliver = false;
    GameText game;
    static void Relay(void *self, const char *text, size_t length)
    {
        RawRelay *r = static_cast<RawRelay *>(self);
        enet_host_broadcast(r->host, 1, enet_packet_create(text, length, ENET_PACKET_FLAG_RELIABLE));
    }
    explicit RawRelay(int port)
    {
        ENetAddress a;
        a.host = ENET_HOST_ANY;
        a.port = (enet_uint16)port;
        host = enet_host_create(&a, 64, 2, 0, 0);
        if (!host) { fprintf(stderr, "relay_bench: port %d taken\n", port); exit(1); }
    }
    ~RawRelay() { enet_host_destroy(host); }
    void Service()
    {
        ENetEvent ev;
        while (enet_host_service(host, &ev, 0) > 0) {
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            if (deliver) {
                DeliverText(&game, ev.packet, &RawRelay::Relay, this);
            } else {
                ENetPacket *copy = enet_packet_create(ev.packet->data, ev.packet->dataLength,
                                                      ENET_PACKET_FLAG_RELIABLE);
                enet_host_broadcast(host, 1, copy);
            }
            relayed++;
            enet_packet_destroy(ev.packet);
        }
        enet_host_flush(host);
    }
};

std::string Envelope(int word, const std::string &type, const std::string &data)
{
    return harness::PackEnvelopeForTest(word, type, data);
}

// The EUT image of id with the position group (mask 1): three doubles.
std::string PositionUpdate(int id, double x)
{
    int32_t i = id, od = 0, mk = 1, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map(const_cast<char *>("iiiA(f)A(i)"), &i, &od, &mk, &fv, &iv);
    tpl_pack(tn, 0);
    for (int k = 0; k < 3; k++) { fv = x + k; tpl_pack(tn, 1); }
    void *img = nullptr;
    size_t sz = 0;
    tpl_dump(tn, TPL_MEM, &img, &sz);
    tpl_free(tn);
    std::string out((const char *)img, sz);
    free(img);
    return out;
}

std::string UserMessage(int word)
{
    std::string text = "5:";
    std::string env = Envelope(word, "USR", text);
    text.append(kPacketBytes - env.size(), 'u');
    return Envelope(word, "USR", text);
}

struct RelayFigures {
    double deliveriesPerSecond = 0;
    double serverNsPerUpdate = 0;
    long delivered = 0;   // deliveries in the measured rounds and the drain after them
};

// Steps sender, server and receivers; server() is one service of the server.
RelayFigures RunRelay(RawEnd &sender, std::vector<std::unique_ptr<RawEnd>> &rx,
                      const std::function<void()> &server, const std::function<std::string(int)> &packet)
{
    RelayFigures f;
    double serverNs = 0;
    long sent = 0;
    auto round = [&](int r) {
        for (int k = 0; k < kBurst; k++) sender.Send(packet(r * kBurst + k));
        enet_host_flush(sender.host);
        sent += kBurst;
        auto t0 = Clock::now();
        server();
        serverNs += NsSince(t0);
        sender.Service();
        for (auto &r2 : rx) r2->Service();
    };
    for (int r = 0; r < kWarmRounds; r++) round(r);
    long before = 0;
    for (auto &r2 : rx) before += r2->received;
    serverNs = 0;
    sent = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) round(r);
    // What is still on its way arrives without new sends.
    for (int k = 0; k < 50; k++) {
        server();
        sender.Service();
        for (auto &r2 : rx) r2->Service();
    }
    double total = NsSince(t0);
    long after = 0;
    for (auto &r2 : rx) after += r2->received;
    f.deliveriesPerSecond = (double)(after - before) / (total / 1e9);
    f.serverNsPerUpdate = serverNs / (double)sent;
    f.delivered = after - before;
    return f;
}

bool Until(const std::function<void()> &step, const std::function<bool()> &cond)
{
    for (int i = 0; i < kConnectSteps; i++) {
        step();
        if (cond()) return true;
    }
    return false;
}

// deliver: the server and the receivers hand each text to the game's function.
RelayFigures RawRelayFigure(int n, bool deliver = true)
{
    int port = harness::FreeUdpPort();
    RawRelay relay(port);
    relay.deliver = deliver;
    RawEnd sender(port);
    sender.watchId = false;
    std::vector<std::unique_ptr<RawEnd>> rx;
    for (int i = 0; i < n; i++) {
        rx.push_back(std::make_unique<RawEnd>(port));
        rx.back()->watchId = false;
        rx.back()->deliver = deliver;
    }
    auto step = [&] {
        relay.Service();
        sender.Service();
        for (auto &r : rx) r->Service();
    };
    if (!Until(step, [&] {
            if (!sender.connected) return false;
            for (auto &r : rx) if (!r->connected) return false;
            return true;
        })) { fprintf(stderr, "relay_bench: raw peers did not connect\n"); exit(1); }
    std::string bytes(kPacketBytes, 'r');
    return RunRelay(sender, rx, [&] { relay.Service(); }, [&](int) { return bytes; });
}

enum RelayKind { USER_MESSAGE, TRACKED_UPDATE };

RelayFigures VorlanRelayFigure(int n, RelayKind kind)
{
    int port = harness::FreeUdpPort();
    bench::Node srv("server");
    if (!srv.StartServer(port)) { fprintf(stderr, "relay_bench: no server\n"); exit(1); }
    var pos[3] = {0, 0, 0};
    ENTITY *e = nullptr;
    if (kind == TRACKED_UPDATE) e = srv.api.Vorlan_ent_create(srv.S("bench.mdl"), pos, srv.S(""));
    // The server's script passes every user message of type 5 on to all.
    srv.eng.DefineFunction("relay", [&srv](intptr_t a, intptr_t b, intptr_t, intptr_t) -> intptr_t {
        srv.api.Vorlan_ServerSend(0, (var)a, (STRING *)b);
        return 0;
    });
    srv.api.Vorlan_Events(_VAR(5), srv.S("relay"));

    RawEnd sender(port);
    std::vector<std::unique_ptr<RawEnd>> rx;
    for (int i = 0; i < n; i++) rx.push_back(std::make_unique<RawEnd>(port));
    auto step = [&] {
        srv.api.Vorlan_ServerPoll();
        sender.Service();
        for (auto &r : rx) r->Service();
    };
    if (!Until(step, [&] {
            if (!sender.id) return false;
            for (auto &r : rx) if (!r->id) return false;
            return true;
        })) { fprintf(stderr, "relay_bench: plug-in peers did not connect\n"); exit(1); }
    int word = sender.id * 64;
    std::string usr = UserMessage(word);
    std::vector<std::string> updates;
    if (kind == TRACKED_UPDATE) {
        srv.api.Vorlan_SetCreatorId(e, _VAR(sender.id));
        int id = srv.api.Vorlan_Handle(e) >> 10;
        for (int k = 0; k < 64; k++) {
            std::string env = Envelope(word, "EUT", PositionUpdate(id, k));
            if (env.size() != (size_t)kPacketBytes)
                fprintf(stderr, "relay_bench: update of %zu bytes\n", env.size());
            updates.push_back(env);
        }
    }
    return RunRelay(sender, rx, [&] { srv.api.Vorlan_ServerPoll(); },
                    [&](int k) { return kind == USER_MESSAGE ? usr : updates[k % 64]; });
}

// The plug-in in every role: a client node sends user messages of type 5,
// the server node's script passes each on to all with Vorlan_ServerSend,
// and n client nodes take them as script events; the same packet size and
// rounds as the raw relay.
RelayFigures VorlanEveryRoleRelayFigure(int n)
{
    int port = harness::FreeUdpPort();
    bench::Node srv("server");
    if (!srv.StartServer(port)) { fprintf(stderr, "relay_bench: no server\n"); exit(1); }
    srv.eng.DefineFunction("relay", [&srv](intptr_t a, intptr_t b, intptr_t, intptr_t) -> intptr_t {
        srv.api.Vorlan_ServerSend(0, (var)a, (STRING *)b);
        return 0;
    });
    srv.api.Vorlan_Events(_VAR(5), srv.S("relay"));
    bench::Node sender("sender");
    sender.StartClient(port);
    long received = 0;
    std::vector<std::unique_ptr<bench::Node>> rx;
    for (int i = 0; i < n; i++) {
        rx.push_back(std::make_unique<bench::Node>("receiver" + std::to_string(i)));
        bench::Node &r = *rx.back();
        r.StartClient(port);
        r.eng.DefineFunction("count", [&received](intptr_t, intptr_t, intptr_t, intptr_t) -> intptr_t {
            received++;
            return 0;
        });
        r.api.Vorlan_Events(_VAR(5), r.S("count"));
    }
    auto clients = [&] {
        sender.api.Vorlan_ClientPoll();
        for (auto &r : rx) r->api.Vorlan_ClientPoll();
    };
    if (!Until([&] { srv.api.Vorlan_ServerPoll(); clients(); }, [&] {
            if (!_INT(sender.api.Vorlan_ClientId())) return false;
            for (auto &r : rx) if (!_INT(r->api.Vorlan_ClientId())) return false;
            return true;
        })) { fprintf(stderr, "relay_bench: plug-in clients did not connect\n"); exit(1); }
    // The text that makes the sender's packet kPacketBytes long, as UserMessage's.
    int word = _INT(sender.api.Vorlan_ClientId()) * 64;
    std::string text = UserMessage(word).size() == (size_t)kPacketBytes
                           ? std::string(kPacketBytes - Envelope(word, "USR", "5:").size(), 'u')
                           : std::string(64, 'u');
    STRING *payload = sender.S(text);
    RelayFigures f;
    double serverNs = 0;
    long sent = 0;
    auto round = [&] {
        for (int k = 0; k < kBurst; k++) sender.api.Vorlan_ClientSend(0, _VAR(5), payload);
        sender.api.Vorlan_Flush();   // the sender's frame ends: what it queued leaves
        sent += kBurst;
        auto t0 = Clock::now();
        srv.api.Vorlan_ServerPoll();
        serverNs += NsSince(t0);
        clients();
    };
    for (int r = 0; r < kWarmRounds; r++) round();
    long before = received;
    serverNs = 0;
    sent = 0;
    auto t0 = Clock::now();
    for (int r = 0; r < kRounds; r++) round();
    for (int k = 0; k < 50; k++) {
        srv.api.Vorlan_ServerPoll();
        clients();
    }
    double total = NsSince(t0);
    f.deliveriesPerSecond = (double)(received - before) / (total / 1e9);
    f.serverNsPerUpdate = serverNs / (double)sent;
    f.delivered = received - before;
    return f;
}

// ---- receiver -----------------------------------------------------------------

// A plain ENet server that sends a client what a server node would: its
// id, the creation of every entity, then position updates.
struct FakeServer {
    ENetHost *host = nullptr;
    ENetPeer *client = nullptr;
    explicit FakeServer(int port)
    {
        ENetAddress a;
        a.host = ENET_HOST_ANY;
        a.port = (enet_uint16)port;
        host = enet_host_create(&a, 4, 2, 0, 0);
        if (!host) { fprintf(stderr, "relay_bench: port %d taken\n", port); exit(1); }
    }
    ~FakeServer() { enet_host_destroy(host); }
    void Service()
    {
        ENetEvent ev;
        while (enet_host_service(host, &ev, 0) > 0) {
            if (ev.type == ENET_EVENT_TYPE_CONNECT) client = ev.peer;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        }
    }
    void Send(const std::string &bytes)
    {
        enet_peer_send(client, 1, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
    }
};

// ns per update at the receiving side: a client node, or a raw ENet client.
double ReceiverNs(int entities, bool plugin)
{
    int port = harness::FreeUdpPort();
    FakeServer fs(port);
    std::unique_ptr<RawEnd> raw;
    std::unique_ptr<bench::Node> cl;
    if (plugin) {
        cl = std::make_unique<bench::Node>("receiver");
        cl->StartClient(port);   // its tracker pass runs at every poll, as in a game
    } else {
        raw = std::make_unique<RawEnd>(port);
    }
    // A frame of the receiver: its clock moves on, so its tracker pass is
    // due at every poll, as in a game at the default interval.
    auto poll = [&] {
        if (cl) {
            cl->eng.AdvanceClock(harness::kFrameSeconds);
            cl->api.Vorlan_ClientPoll();
        } else {
            raw->Service();
        }
    };
    auto step = [&] { fs.Service(); poll(); };
    if (!Until(step, [&] { return fs.client != nullptr; })) {
        fprintf(stderr, "relay_bench: receiver did not connect\n");
        exit(1);
    }
    std::string setId("ID:1:", 6);   // with its NUL, as a server sends it
    fs.Send(Envelope(0, "SET", setId));
    for (int s = 1; s <= entities; s++) {
        std::string ecr = std::to_string(s * 1000 + s) + ":bench.mdl:0.0:0.0:0.0:";
        fs.Send(Envelope(0, "ECR", ecr));
        if (s % 64 == 0) { enet_host_flush(fs.host); step(); }
    }
    for (int i = 0; i < 200; i++) step();
    if (cl && (int)cl->eng.Entities().size() != entities) {
        fprintf(stderr, "relay_bench: receiver holds %zu of %d entities\n", cl->eng.Entities().size(), entities);
        exit(1);
    }
    std::vector<std::string> updates;
    for (int s = 1; s <= entities; s++) updates.push_back(Envelope(0, "EUT", PositionUpdate(s * 1000 + s, s)));
    double ns = 0;
    long count = 0;
    int next = 0;
    for (int r = 0; r < kReceiverRounds + 100; r++) {
        for (int k = 0; k < kBurst; k++) {
            fs.Send(updates[(size_t)next]);
            next = (next + 37) % entities;
        }
        enet_host_flush(fs.host);
        auto t0 = Clock::now();
        poll();
        double t = NsSince(t0);
        fs.Service();
        if (r >= 100) { ns += t; count += kBurst; }
    }
    return ns / (double)count;
}

// ---- tracker --------------------------------------------------------------------

struct TrackerFigures {
    double passNs = 0;       // the pass less the walk and the poll around it
    double baselineNs = 0;   // memcpy + memcmp of the same words
};

TrackerFigures TrackerPass(int n)
{
    TrackerFigures f;
    bench::Node srv("server");
    if (!srv.StartServer(harness::FreeUdpPort())) { fprintf(stderr, "relay_bench: no server\n"); exit(1); }
    var pos[3] = {0, 0, 0};
    for (int i = 0; i < n; i++) {
        ENTITY *e = srv.api.Vorlan_ent_create(srv.S("bench.mdl"), pos, srv.S(""));
        srv.api.Vorlan_TrackEntity(e, _VAR(65535));
        srv.api.Vorlan_TrackSkills(e, _VAR(1), _VAR(1));
    }
    for (int i = 0; i < 10; i++) srv.Frame(true, false);
    // The engine's walk as a pass makes it: a server whose n entities carry
    // no id, so that its tracker only walks them.
    bench::Node walker("walker");
    if (!walker.StartServer(harness::FreeUdpPort())) { fprintf(stderr, "relay_bench: no server\n"); exit(1); }
    for (int i = 0; i < n; i++) walker.eng.CreateEntity("bench.mdl", 0, 0, 0);
    for (int i = 0; i < 10; i++) walker.Frame(true, false);
    // Each figure is the least of many short runs, taken in turn, so that
    // what the machine's other work costs falls out of both alike.
    constexpr int kPasses = 100, kChunks = 40;
    srv.api.Vorlan_SetTrackIntervall(0);       // due at every poll
    walker.api.Vorlan_SetTrackIntervall(0);
    double withPass = 1e18, walk = 1e18;
    for (int c = 0; c < kChunks; c++) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPasses; i++) srv.api.Vorlan_ServerPoll();
        withPass = std::min(withPass, NsSince(t0) / kPasses);
        t0 = Clock::now();
        for (int i = 0; i < kPasses; i++) walker.api.Vorlan_ServerPoll();
        walk = std::min(walk, NsSince(t0) / kPasses);
    }
    f.passNs = withPass - walk;

    std::vector<ENTITY> live((size_t)n), last((size_t)n);
    int32_t scratch[32];
    long changed = 0;
    double baseline = 1e18;
    for (int c = 0; c < kChunks; c++) {
        auto t0 = Clock::now();
        for (int p = 0; p < kPasses; p++) {
            for (int i = 0; i < n; i++) {
                memcpy(scratch, &live[(size_t)i].word[4], 31 * sizeof(int32_t));
                scratch[31] = live[(size_t)i].word[37];
                if (memcmp(scratch, &last[(size_t)i].word[4], sizeof scratch) != 0) changed++;
            }
            asm volatile("" : : "r"(scratch) : "memory");
        }
        baseline = std::min(baseline, NsSince(t0) / kPasses);
    }
    f.baselineNs = baseline;
    if (changed) fprintf(stderr, "relay_bench: baseline saw changes\n");
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    enet_initialize();
    // "relay_bench receiver N": the plug-in receiver alone, for a profiler.
    if (argc > 2 && strcmp(argv[1], "receiver") == 0) {
        for (int k = 0; k < 5; k++) printf("%.0f ns per update\n", ReceiverNs(atoi(argv[2]), true));
        return 0;
    }
    // "relay_bench all N [runs]": the relay with the plug-in in every role,
    // and "relay_bench raw N [runs]" plain ENet in every role, for a profiler.
    if (argc > 2 && (strcmp(argv[1], "all") == 0 || strcmp(argv[1], "raw") == 0)) {
        int n = atoi(argv[2]), runs = argc > 3 ? atoi(argv[3]) : 5;
        for (int k = 0; k < runs; k++) {
            RelayFigures f = strcmp(argv[1], "raw") == 0 ? RawRelayFigure(n) : VorlanEveryRoleRelayFigure(n);
            printf("%.0f deliveries/s, %ld of %ld delivered\n", f.deliveriesPerSecond, f.delivered,
                   (long)kRounds * kBurst * n);
        }
        return 0;
    }
    // "relay_bench usr|eut N": that relay alone, for a profiler.
    if (argc > 2) {
        RelayKind kind = strcmp(argv[1], "eut") == 0 ? TRACKED_UPDATE : USER_MESSAGE;
        for (int k = 0; k < 5; k++) {
            RelayFigures f = VorlanRelayFigure(atoi(argv[2]), kind);
            printf("%.0f deliveries/s, server %.0f ns per relayed message\n", f.deliveriesPerSecond, f.serverNsPerUpdate);
        }
        return 0;
    }
    printf("relay_bench: plug-in %s, %d-byte packets, %d per round, one thread, best of %d\n\n",
           bench::PluginPath().c_str(), kPacketBytes, kBurst, kRepeats);
    printf("%-44s %14s %14s %8s\n", "figure", "raw ENet", "Vorlan", "ratio");
    const int ns[] = {1, 8, 32};
    double serverRaw = 0, serverUsr = 0, serverEut = 0;
    // The best of kRepeats runs of each, taken in turn: the machine is shared.
    auto best = [](RelayFigures a, RelayFigures b) {
        a.deliveriesPerSecond = std::max(a.deliveriesPerSecond, b.deliveriesPerSecond);
        a.serverNsPerUpdate = std::min(a.serverNsPerUpdate, b.serverNsPerUpdate);
        return a;
    };
    for (int n : ns) {
        RelayFigures raw, counted, usr, eut, all;
        raw.serverNsPerUpdate = counted.serverNsPerUpdate = usr.serverNsPerUpdate = eut.serverNsPerUpdate =
            all.serverNsPerUpdate = 1e18;
        for (int k = 0; k < kRepeats; k++) {
            raw = best(raw, RawRelayFigure(n));
            counted = best(counted, RawRelayFigure(n, false));
            usr = best(usr, VorlanRelayFigure(n, USER_MESSAGE));
            eut = best(eut, VorlanRelayFigure(n, TRACKED_UPDATE));
            all = best(all, VorlanEveryRoleRelayFigure(n));
        }
        char label[96];
        snprintf(label, sizeof label, "user message relay, plug-in in every role, N = %d (deliveries/s)", n);
        printf("%-44s %14.0f %14.0f %8.2f\n", label, raw.deliveriesPerSecond, all.deliveriesPerSecond,
               all.deliveriesPerSecond / raw.deliveriesPerSecond);
        snprintf(label, sizeof label, "  the same, plain ENet counting its packets only");
        printf("%-44s %14.0f %14.0f %8.2f\n", label, counted.deliveriesPerSecond, all.deliveriesPerSecond,
               all.deliveriesPerSecond / counted.deliveriesPerSecond);
        snprintf(label, sizeof label, "user-message relay, every role, N = %d (deliveries/s)", n);
        bench::TableRow(label, ">= 0.95x raw", all.deliveriesPerSecond, raw.deliveriesPerSecond, "%.0f");
        snprintf(label, sizeof label, "  the same, plain ENet counting packets only, N = %d", n);
        bench::TableRow(label, "", all.deliveriesPerSecond, counted.deliveriesPerSecond, "%.0f");
        snprintf(label, sizeof label, "user message relay, N = %d (deliveries/s)", n);
        printf("%-44s %14.0f %14.0f %8.2f\n", label, raw.deliveriesPerSecond, usr.deliveriesPerSecond,
               usr.deliveriesPerSecond / raw.deliveriesPerSecond);
        snprintf(label, sizeof label, "tracked update relay, N = %d (deliveries/s)", n);
        printf("%-44s %14.0f %14.0f %8.2f\n", label, raw.deliveriesPerSecond, eut.deliveriesPerSecond,
               eut.deliveriesPerSecond / raw.deliveriesPerSecond);
        if (n == 1) {
            serverRaw = raw.serverNsPerUpdate;
            serverUsr = usr.serverNsPerUpdate;
            serverEut = eut.serverNsPerUpdate;
        }
    }
    printf("%-44s %14.0f %14.0f %8.2f\n", "server ns per relayed user message, N = 1", serverRaw, serverUsr,
           serverUsr / serverRaw);
    printf("%-44s %14.0f %14.0f %8.2f\n", "server ns per relayed update, N = 1", serverRaw, serverEut,
           serverEut / serverRaw);
    double rawAt[3] = {0, 0, 0}, vorAt[3] = {0, 0, 0};
    const int counts[3] = {32, 300, 999};
    for (int i = 0; i < 3; i++) {
        int e = counts[i];
        double raw = 1e18, vor = 1e18;
        for (int k = 0; k < kRepeats; k++) {
            raw = std::min(raw, ReceiverNs(e, false));
            vor = std::min(vor, ReceiverNs(e, true));
        }
        rawAt[i] = raw;
        vorAt[i] = vor;
        char label[64];
        snprintf(label, sizeof label, "receiver ns per update, %d entities", e);
        printf("%-44s %14.0f %14.0f %8.2f\n", label, raw, vor, vor / raw);
        bench::TableRow(label, "", vor, raw, "%.0f");
    }
    printf("%-44s %14.2f %14.2f\n", "receiver cost 999 / 32 entities", rawAt[2] / rawAt[0], vorAt[2] / vorAt[0]);
    bench::TableRow("receiver cost per update, 999 / 32 entities", "<= 1.1x", vorAt[2] / vorAt[0],
                    rawAt[2] / rawAt[0], "%.2f");
    TrackerFigures t = TrackerPass(999);
    for (int k = 1; k < kRepeats; k++) {
        TrackerFigures u = TrackerPass(999);
        t.passNs = std::min(t.passNs, u.passNs);
        t.baselineNs = std::min(t.baselineNs, u.baselineNs);
    }
    printf("%-44s %14.0f %14.0f %8.2f\n", "tracker pass, 999 unchanged (ns; raw=memcmp)", t.baselineNs,
           t.passNs, t.passNs / t.baselineNs);
    return 0;
}
