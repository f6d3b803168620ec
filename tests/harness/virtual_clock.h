// virtual_clock.h -- a test program's monotonic clock made virtual: while
// gVirtualClock is set, clock_gettime(CLOCK_MONOTONIC or _RAW) answers
// gVirtualNs, so the plug-in's clocks move only when the test moves them.
// It defines the interposer: include it in one source file of a test
// program only.  ELF builds only (the Windows build leaves such tests out).
#pragma once

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> gVirtualClock{false};
std::atomic<long long> gVirtualNs{0};

// The virtual clock from now on, starting at the real monotonic time; and
// the real one again.
inline void StartVirtualClock()
{
    timespec ts;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    gVirtualNs = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    gVirtualClock = true;
}
inline void StopVirtualClock() { gVirtualClock = false; }

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    if (gVirtualClock.load() && (id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW)) {
        long long ns = gVirtualNs.load();
        ts->tv_sec = (time_t)(ns / 1000000000LL);
        ts->tv_nsec = (long)(ns % 1000000000LL);
        return 0;
    }
    return (int)syscall(SYS_clock_gettime, id, ts);
}
