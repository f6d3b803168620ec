// The tracker schedule, seen through a tracked variable: the server's
// tracker sends "hp:<value>" whenever it runs and hp changed, and hp holds
// the number of the frame, so every VAR message tells when a run happened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

using harness::Node;

namespace {

// The frame numbers of the tracker runs that the raw peer has seen.
std::vector<int> RunFrames(const harness::RawPeer &raw)
{
    std::vector<int> frames;
    for (auto &m : raw.received)
        if (m.type == "VAR" && m.data.rfind("hp:", 0) == 0) frames.push_back(atoi(m.data.c_str() + 3));
    return frames;
}

struct TrackedGame {
    harness::Game g;
    Node *srv;
    harness::RawPeer *raw;
    var *hp;
    int frame = 0;

    explicit TrackedGame(double interval)
    {
        srv = &g.AddServer();
        hp = srv->eng.DefineVar("hp");
        srv->api.Vorlan_SetTrackIntervall(_VAR(interval));
        srv->api.Vorlan_TrackVar(srv->S("hp"));
        raw = &g.AddRawPeer();
    }

    // One frame with hp = the frame's number; pause between frames (the
    // clock, not the network, is what a test of real time waits for).
    void Step(std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        *hp = _VAR(frame++);
        g.Frame();
        if (pause.count()) std::this_thread::sleep_for(pause);
    }

    bool StepUntilRuns(size_t n, int maxFrames, std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        for (int i = 0; i < maxFrames && RunFrames(*raw).size() < n; i++) Step(pause);
        return RunFrames(*raw).size() >= n;
    }
};

}  // namespace

TEST(TrackerSchedule, PositiveIntervalCountsOnTheTrackerClock)
{
    // interval in seconds of the tracker clock -> frames between runs (1/64 s each)
    struct { double interval; int frames; } rows[] = {{0, 1}, {0.25, 16}, {2, 128}};
    for (auto &r : rows) {
        TrackedGame t(r.interval);
        ASSERT_TRUE(t.StepUntilRuns(1, 300)) << r.interval;
        ASSERT_TRUE(t.StepUntilRuns(4, 4 * r.frames + 100)) << r.interval;
        std::vector<int> runs = RunFrames(*t.raw);
        for (size_t i = 1; i < runs.size(); i++)
            EXPECT_EQ(runs[i] - runs[i - 1], r.frames) << r.interval << " run " << i;
    }
}

TEST(TrackerSchedule, NegativeIntervalCountsOnTheTimestampNotTheTrackerClock)
{
    TrackedGame t(-0.5);
    std::vector<double> at;   // timestamp before each frame, by frame number
    auto step = [&] {
        at.push_back(_FLOAT(t.srv->api.Vorlan_Timestamp()));
        t.Step(std::chrono::milliseconds(2));
    };
    // Runs are due at 0.1, 0.6 and 1.1 s after the load; 3 s is the bound.
    for (int i = 0; i < 3000 && RunFrames(*t.raw).size() < 3 && (at.empty() || at.back() < 3.0); i++) step();
    std::vector<int> runs = RunFrames(*t.raw);
    ASSERT_GE(runs.size(), 3u);
    for (size_t i = 1; i < runs.size(); i++) {
        // Hundreds of frames (seconds of tracker clock) lie between two runs,
        // yet they are half a second of timestamp() apart: never closer.
        double apart = at[runs[i]] - at[runs[i - 1]];
        EXPECT_GE(apart, 0.5 - 0.01) << "run " << i;
        EXPECT_GT(runs[i] - runs[i - 1], 32) << "run " << i;
    }
}
