// What per-client relevance costs and saves, in one run on loopback: a
// server node with 999 tracked entities spread over a square of kSide
// units, 63 clients (raw ENet peers that read what a plug-in client of this
// build announces), each with one of the entities as its avatar.  The same
// scene twice, relevance off (every client gets every entity) and on
// (radius kRadius: about 3% of the square around each avatar):
//
//   still   nothing moves: the server's frame is the tracker's walk plus,
//           with relevance on, its update of the relevant sets every 4
//           passes: the cost of the check itself
//   moving  every entity moves every frame (and crosses range borders):
//           the server's frame with everything it sends, and the bytes the
//           clients receive per frame
//
// Only the server's poll is timed (the clients' service is not); the mean
// frame of kFrames after kWarmFrames counts (the median beside it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_node.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 63;
constexpr int kEntities = 999;
constexpr double kSide = 1000;     // the square the entities stand on
constexpr double kRadius = 100;
constexpr double kStep = 0.5;      // units an entity moves per frame
constexpr int kWarmFrames = 150;  // the connects, the first announcements of what is out of range
constexpr int kFrames = 240;
constexpr int kRepeats = 3;

struct Figures {
    double frameMs = 0;            // mean server frame (an update of the sets every 4th frame included)
    double medianMs = 0;           // median server frame
    double bytesPerFrame = 0;      // what the clients received, mean per frame
};

Figures Run(bool relevance, bool moving)
{
    harness::Game g;
    harness::Node &srv = g.AddServer();
    srv.api.Vorlan_SetPeersPerAddress(_VAR(64));
    std::vector<harness::RawPeer *> peers;
    for (int i = 0; i < kClients; i++) peers.push_back(&g.AddRawPeer());
    if (!g.RunUntilConnected(20000)) {
        fprintf(stderr, "relevance_bench: clients did not connect\n");
        exit(1);
    }
    for (harness::RawPeer *p : peers) p->Send(p->Id() * 64, "CAP", relevance ? "19" : "3");
    srv.api.Vorlan_SetRelevance(relevance ? _VAR(kRadius) : 0);

    std::vector<ENTITY *> ents;
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % 100000 / 100000.0;
    };
    STRING *file = srv.S("thing.mdl"), *none = srv.S("");
    for (int i = 0; i < kEntities; i++) {
        var pos[3] = {_VAR(next() * kSide), _VAR(next() * kSide), 0};
        ENTITY *e = srv.api.Vorlan_ent_create(file, pos, none);
        srv.api.Vorlan_TrackEntity(e, _VAR(1));
        ents.push_back(e);
    }
    for (int i = 0; i < kClients; i++) srv.api.Vorlan_SetAvatar(_VAR(peers[i]->Id()), ents[i]);

    std::vector<double> ms;
    double bytes = 0;
    for (int f = 0; f < kWarmFrames + kFrames; f++) {
        if (moving)
            for (ENTITY *e : ents) {
                double x = _FLOAT(e->word[4]) + kStep;
                e->word[4] = _VAR(x >= kSide ? x - kSide : x);
            }
        auto t0 = Clock::now();
        srv.Frame();
        double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        size_t got = 0;
        for (harness::RawPeer *p : peers) {
            p->Service();
            for (const harness::RawMessage &m : p->received) got += m.data.size() + m.type.size() + 8;
            p->received.clear();
        }
        if (getenv("RELEVANCE_BENCH_TRACE")) fprintf(stderr, "%d %.3f %zu\n", f, took, got);
        if (f >= kWarmFrames) {
            ms.push_back(took);
            bytes += (double)got;
        }
    }
    Figures out;
    for (double t : ms) out.frameMs += t / (double)ms.size();
    std::sort(ms.begin(), ms.end());
    out.medianMs = ms[ms.size() / 2];
    out.bytesPerFrame = bytes / kFrames;
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3) {   // one scene alone, for a profiler: relevance_bench on|off still|moving
        if (getenv("RELEVANCE_BENCH_BEFORE")) Run(false, false);
        Figures f = Run(std::string(argv[1]) == "on", std::string(argv[2]) == "moving");
        printf("server frame %.3f ms mean, %.3f median, %.0f bytes per frame\n", f.frameMs, f.medianMs, f.bytesPerFrame);
        return 0;
    }
    // Each scene kRepeats times, interleaved; the best of each counts (the
    // machine is shared, and a run after another's teardown is noisier).
    Figures stillOff, stillOn, moveOff, moveOn;
    auto best = [](Figures &b, const Figures &f, int r) {
        if (r == 0 || f.frameMs < b.frameMs) b.frameMs = f.frameMs;
        if (r == 0 || f.medianMs < b.medianMs) b.medianMs = f.medianMs;
        b.bytesPerFrame = f.bytesPerFrame;
    };
    for (int r = 0; r < kRepeats; r++) {
        best(stillOff, Run(false, false), r);
        best(stillOn, Run(true, false), r);
        best(moveOff, Run(false, true), r);
        best(moveOn, Run(true, true), r);
    }
    printf("relevance, 63 clients x 999 entities, radius %.0f in a square of %.0f\n", kRadius, kSide);
    printf("  %-44s %10s %10s %8s\n", "", "on", "off", "on/off");
    printf("  %-44s %10.3f %10.3f %7.2fx\n", "server frame, nothing moves (ms, mean)", stillOn.frameMs,
           stillOff.frameMs, stillOn.frameMs / stillOff.frameMs);
    printf("  %-44s %10.3f %10.3f %7.2fx\n", "server frame, nothing moves (ms, median)", stillOn.medianMs,
           stillOff.medianMs, stillOn.medianMs / stillOff.medianMs);
    printf("  %-44s %10.3f %10.3f %7.2fx\n", "server frame, everything moves (ms, mean)", moveOn.frameMs,
           moveOff.frameMs, moveOn.frameMs / moveOff.frameMs);
    printf("  %-44s %10.3f %10.3f %7.2fx\n", "server frame, everything moves (ms, median)", moveOn.medianMs,
           moveOff.medianMs, moveOn.medianMs / moveOff.medianMs);
    printf("  %-44s %10.0f %10.0f %7.2fx\n", "bytes to the clients per frame, moving", moveOn.bytesPerFrame,
           moveOff.bytesPerFrame, moveOn.bytesPerFrame / moveOff.bytesPerFrame);
    // The table's "raw" column holds the same load with relevance off.
    bench::TableRow("relevance on / off: server frame, 63 x 999 still (ms)", "cheap", stillOn.frameMs,
                    stillOff.frameMs, "%.3f");
    bench::TableRow("relevance on / off: server frame, 63 x 999 moving (ms)", "", moveOn.frameMs, moveOff.frameMs,
                    "%.3f");
    bench::TableRow("relevance on / off: bytes per frame, 63 x 999 moving", "", moveOn.bytesPerFrame,
                    moveOff.bytesPerFrame, "%.0f");
    return 0;
}
