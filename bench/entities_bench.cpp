// Tracker cost per frame: one server node tracking N entities with every
// attribute group and skill 1, unchanged and all changed, beside a baseline
// that copies and compares the same attribute words with memcpy and memcmp.
//
// Receiver cost per update: a client whose N copies all get a new position
// (batches of N items from the server over loopback), the client's polls
// timed alone, per update; each poll also walks the engine's
// list once to check its kept entity pointers.  Its baseline copies each
// update's image, compares it with the last and writes its words, with
// memcpy and memcmp.  The worst case of that check: every update right
// after a script call-back, which costs a walk each.
#include <benchmark/benchmark.h>
#include <tpl.h>

#include <chrono>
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

struct ReceivingClient {
    std::unique_ptr<harness::Game> game;
    harness::Node *srv = nullptr, *cli = nullptr;
    std::vector<ENTITY *> sent, copies;
    long polls = 0;   // client polls the steps took

    explicit ReceivingClient(int n)
    {
        game = std::make_unique<harness::Game>();
        srv = &game->AddServer();
        cli = &game->AddClient("receiver");
        game->RunUntilConnected(500);
        STRING *file = srv->S("bench.mdl"), *none = srv->S("");
        var pos[3] = {0, 0, 0};
        for (int i = 0; i < n; i++) {
            ENTITY *e = srv->api.Vorlan_ent_create(file, pos, none);
            srv->api.Vorlan_TrackEntity(e, _VAR(1));
            sent.push_back(e);
        }
        game->RunUntil([&] { return (int)cli->eng.Entities().size() >= n; }, 2000);
        game->Run(20);
        for (ENTITY *e : sent)
            for (ENTITY *c : cli->eng.Entities())
                if (c->word[ENTITY_WORD_CLIENT_ID] / 1000 == e->word[ENTITY_WORD_CLIENT_ID] / 1000) copies.push_back(c);
    }
    // Every position new, then frames of the server and the client until
    // every copy has it (state a peer could not take yet goes in a later
    // frame); the client's polls' time in seconds.
    double Step(int value)
    {
        for (ENTITY *e : sent) e->word[ENTITY_WORD_X] = value;
        double spent = 0;
        for (int k = 0; k < 50; k++) {
            srv->eng.AdvanceClock(harness::kFrameSeconds);
            srv->api.Vorlan_ServerPoll();
            cli->eng.AdvanceClock(harness::kFrameSeconds);
            auto t0 = std::chrono::steady_clock::now();
            cli->api.Vorlan_ClientPoll();
            spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            bool all = true;
            for (ENTITY *c : copies) all = all && c->word[ENTITY_WORD_X] == value;
            if (all) {
                polls += k + 1;
                break;
            }
        }
        return spent;
    }
};

void BM_ReceiverPerUpdate(benchmark::State &state)
{
    ReceivingClient r((int)state.range(0));
    if ((int)r.copies.size() != state.range(0)) {
        state.SkipWithError("the client did not get every entity");
        return;
    }
    int value = 0;
    for (auto _ : state) state.SetIterationTime(r.Step(++value * 1024));
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["polls"] = (double)r.polls / (double)state.iterations();
}

// The same client's poll when nothing arrives: the walks a poll makes
// (its tracker's) without any update.
void BM_ReceiverIdlePoll(benchmark::State &state)
{
    ReceivingClient r((int)state.range(0));
    for (auto _ : state) {
        r.cli->eng.AdvanceClock(harness::kFrameSeconds);
        r.cli->api.Vorlan_ClientPoll();
    }
}

// The worst case of the walk: every update follows a script call-back (a
// user message whose event function runs first), after which the engine's
// list is walked again.  A raw client sends 32 such pairs per frame to a
// server with N entities; the server's poll per update.
std::string ExplicitUpdate(int id, double x)
{
    int32_t i = id, od = 1, mk = 1, iv = 0;
    double fv = 0;
    tpl_node *tn = tpl_map((char *)"iiiA(f)A(i)", &i, &od, &mk, &fv, &iv);
    tpl_pack(tn, 0);
    for (double d : {x, 0.0, 0.0}) {
        fv = d;
        tpl_pack(tn, 1);
    }
    void *img = nullptr;
    size_t sz = 0;
    tpl_dump(tn, TPL_MEM, &img, &sz);
    tpl_free(tn);
    std::string out((const char *)img, sz);
    free(img);
    return out;
}

void BM_ReceiverAfterEvents(benchmark::State &state)
{
    constexpr int kPairs = 32;
    harness::Game game;
    harness::Node &srv = game.AddServer();
    harness::RawPeer &raw = game.AddRawPeer();
    game.RunUntilConnected(500);
    srv.Listen(20);
    STRING *file = srv.S("bench.mdl"), *none = srv.S("");
    var pos[3] = {0, 0, 0};
    std::vector<ENTITY *> entities;
    for (int i = 0; i < state.range(0); i++) entities.push_back(srv.api.Vorlan_ent_create(file, pos, none));
    game.Run(10);
    int word = raw.Id() * 64, step = 0;
    for (auto _ : state) {
        step++;
        for (int k = 0; k < kPairs; k++) {
            std::string usr = harness::PackEnvelopeForTest(word, "USR", "20:x");
            std::string eut = harness::PackEnvelopeForTest(
                word, "EUT", ExplicitUpdate(entities[k % entities.size()]->word[ENTITY_WORD_CLIENT_ID], step));
            for (const std::string *m : {&usr, &eut})
                enet_peer_send(raw.Peer(), 1, enet_packet_create(m->data(), m->size(), ENET_PACKET_FLAG_RELIABLE));
        }
        enet_host_flush(raw.Host());
        srv.eng.AdvanceClock(harness::kFrameSeconds);
        auto t0 = std::chrono::steady_clock::now();
        srv.api.Vorlan_ServerPoll();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        raw.Service();
        raw.received.clear();
        srv.ClearEvents();
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}

// The least a receiver does per update: take the image, compare it with
// the last one, write its three words.
void BM_ReceiverBaselineMemcpyMemcmp(benchmark::State &state)
{
    const int n = (int)state.range(0);
    constexpr int kImage = 48;   // about an EUT of one group
    std::vector<unsigned char> wire(n * kImage), last(n * kImage), scratch(kImage);
    std::vector<ENTITY> entities(n);
    int changed = 0, value = 0;
    for (auto _ : state) {
        value++;
        for (int i = 0; i < n; i++) memcpy(&wire[i * kImage + 12], &value, sizeof value);
        for (int i = 0; i < n; i++) {
            memcpy(scratch.data(), &wire[i * kImage], kImage);
            if (memcmp(scratch.data(), &last[i * kImage], kImage) != 0) changed++;
            memcpy(&last[i * kImage], scratch.data(), kImage);
            memcpy(&entities[i].word[ENTITY_WORD_X], scratch.data() + 12, 3 * sizeof(int32_t));
        }
        benchmark::DoNotOptimize(changed);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

}  // namespace

BENCHMARK(BM_ReceiverPerUpdate)->Arg(32)->Arg(300)->Arg(999)->UseManualTime();
BENCHMARK(BM_ReceiverAfterEvents)->Arg(32)->Arg(300)->Arg(999)->UseManualTime();
BENCHMARK(BM_ReceiverIdlePoll)->Arg(32)->Arg(300)->Arg(999);
BENCHMARK(BM_ReceiverBaselineMemcpyMemcmp)->Arg(32)->Arg(300)->Arg(999);
BENCHMARK(BM_TrackerUnchanged)->Arg(1)->Arg(100)->Arg(999);
BENCHMARK(BM_TrackerAllChanged)->Arg(1)->Arg(100)->Arg(999);
BENCHMARK(BM_BaselineMemcpyMemcmp)->Arg(1)->Arg(100)->Arg(999);

BENCHMARK_MAIN();
