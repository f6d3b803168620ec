// bench_process.h -- what the benches that run one process per role share:
// the monotonic clock in ms, a 60 Hz ticker, and child processes whose
// reports (numbers written to a FILE) come back to the parent.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

constexpr double kTickMs = 1000.0 / 60;   // one frame at 60 Hz

inline double NowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Sleeps until the next 60 Hz tick of this process (phase of its start).
struct Ticker {
    double next = NowMs();
    void Wait()
    {
        next += kTickMs;
        double now = NowMs();
        if (next < now) next = now;   // late: no catching up in a burst
        timespec ts;
        ts.tv_sec = (time_t)((next - now) / 1000);
        ts.tv_nsec = (long)(((next - now) - ts.tv_sec * 1000.0) * 1e6);
        nanosleep(&ts, nullptr);
    }
};

struct Child {
    pid_t pid;
    int fd;   // the read end of what it writes; owner: Collect
};

// Runs body in a child process; what it writes to its FILE comes back.
inline Child Spawn(const std::function<void(FILE *)> &body)
{
    int p[2];
    if (pipe(p) != 0) { perror("pipe"); exit(1); }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        FILE *out = fdopen(p[1], "w");
        body(out);
        fclose(out);
        _exit(0);
    }
    close(p[1]);
    return {pid, p[0]};
}

// Everything the child wrote, once it has ended; a child that did not end
// well is reported under the bench's name.
inline std::string Collect(Child c, const char *bench)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(c.fd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(c.fd);
    int status = 0;
    waitpid(c.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "%s: a process ended with %d\n", bench, status);
    return out;
}

// The numbers of a report, in order.
inline std::vector<double> Numbers(const std::string &text)
{
    std::vector<double> v;
    const char *p = text.c_str();
    char *end;
    for (;;) {
        double d = strtod(p, &end);
        if (end == p) break;
        v.push_back(d);
        p = end;
    }
    return v;
}

}  // namespace bench
