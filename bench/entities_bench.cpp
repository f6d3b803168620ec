// Tracker cost per frame: one server node tracking N entities with every
// attribute group and skill 1, unchanged and all changed, beside a baseline
// that copies and compares the same attribute words with memcpy and memcmp.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

constexpr int kTrackedWords = 31 + 1;   // words 4..34 and skill 1 (word 37)

struct TrackedServer {
    std::unique_ptr<harness::Game> game;
    harness::Node *srv = nullptr;
    std::vector<ENTITY *> entities;

    explicit TrackedServer(int n)
    {
        game = std::make_unique<harness::Game>();
        srv = &game->AddServer();
        STRING *file = srv->S("bench.mdl"), *none = srv->S("");
        var pos[3] = {0, 0, 0};
        for (int i = 0; i < n; i++) {
            ENTITY *e = srv->api.Vorlan_ent_create(file, pos, none);
            srv->api.Vorlan_TrackEntity(e, _VAR(65535));
            entities.push_back(e);
        }
        // The tracker's first pass, due at 0.1 s (the 7th frame), stores every
        // image; the measured frames then all run the tracker.
        for (int i = 0; i < 8; i++) Poll();
    }
    void Poll()
    {
        srv->eng.AdvanceClock(harness::kFrameSeconds);
        srv->api.Vorlan_ServerPoll();
    }
};

void BM_TrackerUnchanged(benchmark::State &state)
{
    TrackedServer t((int)state.range(0));
    for (auto _ : state) t.Poll();
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TrackerAllChanged(benchmark::State &state)
{
    TrackedServer t((int)state.range(0));
    int step = 0;
    for (auto _ : state) {
        step++;
        for (ENTITY *e : t.entities) e->word[4] = step;   // a new position every frame
        t.Poll();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What change detection costs at the least: copy the tracked words of every
// entity and compare them with the copy of the last frame.
void BM_BaselineMemcpyMemcmp(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::vector<ENTITY> live(n), last(n);
    std::vector<int32_t> scratch(kTrackedWords);
    int changed = 0;
    for (auto _ : state) {
        for (int i = 0; i < n; i++) {
            memcpy(scratch.data(), &live[i].word[4], 31 * sizeof(int32_t));
            scratch[31] = live[i].word[37];
            if (memcmp(scratch.data(), &last[i].word[4], kTrackedWords * sizeof(int32_t)) != 0) changed++;
        }
        benchmark::DoNotOptimize(changed);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_TrackerUnchanged)->Arg(1)->Arg(100)->Arg(999);
BENCHMARK(BM_TrackerAllChanged)->Arg(1)->Arg(100)->Arg(999);
BENCHMARK(BM_BaselineMemcpyMemcmp)->Arg(1)->Arg(100)->Arg(999);

BENCHMARK_MAIN();
