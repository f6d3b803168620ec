// The cost of a server poll while peers that vanished without a word are
// still connected (they stay until the detection time), against the same
// game without them, in one run on loopback, printed as a ratio.
//
// Four players read everything; in the second run twelve more peers stop
// reading after they joined.  The server sends a numbered message to every
// client 20 times per frame; once the silent peers' send windows are full,
// what is queued to them piles up.  The figure is the server poll's mean
// and longest time over the last 4 s of a 10 s run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double meanUs = 0, maxUs = 0;
};

Figures Run(int silent)
{
    harness::Game g;
    harness::Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(60));
    srv.serverPolling = false;   // polled and timed here
    for (int i = 0; i < 4 + silent; i++) g.AddRawPeer();
    srv.serverPolling = true;
    if (!g.RunUntilConnected(4000)) {
        fprintf(stderr, "silent_bench: peers did not connect\n");
        exit(1);
    }
    srv.serverPolling = false;
    std::vector<std::unique_ptr<harness::RawPeer>> parked;
    for (int i = 0; i < silent; i++) parked.push_back(std::move(g.raws[4 + i]));
    g.raws.resize(4);

    Figures f;
    double sum = 0;
    int polls = 0, n = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(10)) {
        for (int k = 0; k < 20; k++) srv.api.Vorlan_ServerSend(0, _VAR(12), srv.S(std::to_string(n++)));
        auto t0 = Clock::now();
        srv.api.Vorlan_ServerPoll();
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (Clock::now() - start > std::chrono::seconds(6)) {
            sum += us;
            polls++;
            f.maxUs = std::max(f.maxUs, us);
        }
        g.Frame();   // the players read; the server is not polled here
        for (auto &r : g.raws) r->received.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    f.meanUs = polls ? sum / polls : 0;
    return f;
}

}  // namespace

int main()
{
    Figures base = Run(0), silent = Run(12);
    printf("silent_bench: server poll with 4 players, 20 messages to all per frame, 16 ms frames\n\n");
    printf("%-44s %12s %12s %8s\n", "figure", "no silent", "12 silent", "ratio");
    printf("%-44s %12.0f %12.0f %8.2f\n", "mean server poll (us)", base.meanUs, silent.meanUs,
           base.meanUs > 0 ? silent.meanUs / base.meanUs : 0);
    printf("%-44s %12.0f %12.0f %8.2f\n", "longest server poll (us)", base.maxUs, silent.maxUs,
           base.maxUs > 0 ? silent.maxUs / base.maxUs : 0);
    return 0;
}
