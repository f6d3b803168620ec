/* main.cpp -- vorlan-host: loads the plug-in as a game would and runs a Lua
 * game script in a frame loop.
 *
 *   vorlan-host [options] script.lua [args...]
 *
 * A frame: the loop sleeps until the frame is due, the tracker clock moves
 * by 1/fps s, then the script's frame(n) runs, every coroutine whose wait is
 * over, the actions of new entities and the recorded effects; last the
 * frame's temporary STRINGs are freed.  The engine's diag lines go to stdout
 * as "name: line", its error texts to stderr.
 * The node ends on stop(), SIGINT/SIGTERM, --frames/--seconds, a script
 * error, or when the script has neither a frame function nor a waiting
 * coroutine left.  At the end: on_exit(), Vorlan_Exit, the log flushed.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "dashboard.h"
#include "host.h"
#include "vorlan/vorlan.h"

#ifndef VORLAN_PLUGIN_NAME
#define VORLAN_PLUGIN_NAME "libvorlan.so"
#endif

namespace {

volatile sig_atomic_t gSignal = 0;   // the signal that asked the node to end, 0 while none

// The engine's own lookup (word 652 as the engine made it); ours answers
// diag and error itself and passes every other name on.
engine_lookup_fn gEngineLookup = nullptr;
std::mutex gLogMu;                    // diag may come from the HTTP worker thread
std::string gLogName;                 // the node's name, fixed before the plug-in loads

// Writes text to out, one "name: line" per non-empty line of it.
void WriteLines(FILE *out, const char *prefix, const char *text)
{
    std::lock_guard<std::mutex> lock(gLogMu);
    const char *p = text ? text : "";
    while (*p != '\0') {
        const char *end = strchr(p, '\n');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0) fprintf(out, "%s: %s%.*s\n", gLogName.c_str(), prefix, (int)n, p);
        p += n;
        if (*p == '\n') p++;
    }
}

void HostDiag(const char *text) { WriteLines(stdout, "", text); }

void HostError(const char *text)
{
    fflush(stdout);
    WriteLines(stderr, "error: ", text);
    fflush(stderr);
}

void *HostLookup(const char *name)
{
    if (name != nullptr && strcmp(name, "diag") == 0) return (void *)&HostDiag;
    if (name != nullptr && strcmp(name, "error") == 0) return (void *)&HostError;
    return gEngineLookup ? gEngineLookup(name) : nullptr;
}

void OnSignal(int sig) { gSignal = sig; }

const char kUsage[] =
    "usage: vorlan-host [options] script.lua [args...]\n"
    "  --plugin PATH   the plug-in to load (default: " VORLAN_PLUGIN_NAME " beside vorlan-host,\n"
    "                  else the installed one in the library folder)\n"
    "  --fps N         frames per second (default 60; 0 = frames of 1/64 s without pausing)\n"
    "  --frames N      end after N frames\n"
    "  --seconds S     end after S seconds of wall-clock time\n"
    "  --name NAME     the node's name in its log lines (default: the script's name)\n"
    "  --work DIR      the game's work folder (default: empty, the current folder)\n"
    "  --save DIR      the save folder (default: empty)\n"
    "  --quiet         keep the engine log (diag, error) in the engine instead of stdout/stderr\n"
    "  --stats FILE    write the traffic profile (Vorlan_TrafficStats) to FILE as one JSON line\n"
    "                  per second: {\"time\": unix seconds, \"node\": name, \"types\": ..., \"peers\": ...}\n"
    "  --dashboard PORT  serve a live page of the node's peers, traffic and counts at\n"
    "                  http://127.0.0.1:PORT/ (this machine only)\n"
    "  --link LOSS,DELAY,JITTER,DUP[,SEED]\n"
    "                  simulate a bad link to every peer, for testing (Vorlan_SimulateLink):\n"
    "                  LOSS and DUP in percent, DELAY and JITTER in ms, SEED a whole number\n";

struct Options {
    std::string plugin;
    std::string script;
    std::string name;
    std::string work, save;
    std::string stats;       // --stats FILE; empty: none
    int dashboard = 0;       // --dashboard PORT; 0: none
    bool link = false;       // --link given
    double linkLoss = 0, linkDelay = 0, linkJitter = 0, linkDuplicate = 0;
    long linkSeed = -1;      // --link's SEED; -1: the simulator's own
    long frames = -1;        // -1: no frame limit
    double seconds = -1;     // -1: no time limit
    int fps = 60;
    bool quiet = false;
    int firstScriptArg = 0;  // argv index of the first script argument
};

int Usage(const char *problem)
{
    fprintf(stderr, "vorlan-host: %s\n%s", problem, kUsage);
    return vhost::kExitUsage;
}

bool ParseNumber(const char *text, double low, double high, double *out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

// --link's value: four numbers and an optional whole seed, comma-separated.
bool ParseLink(const char *text, Options *o)
{
    std::string field[5];
    int n = 0;
    for (const char *c = text; ; c++) {
        if (*c == ',' || *c == '\0') {
            if (++n > 5) return false;
            if (*c == '\0') break;
        } else {
            field[n] += *c;
        }
    }
    double seed = -1;
    if (n < 4 || !ParseNumber(field[0].c_str(), 0, 100, &o->linkLoss) ||
        !ParseNumber(field[1].c_str(), 0, 10000, &o->linkDelay) ||
        !ParseNumber(field[2].c_str(), 0, 10000, &o->linkJitter) ||
        !ParseNumber(field[3].c_str(), 0, 100, &o->linkDuplicate) ||
        (n == 5 && (!ParseNumber(field[4].c_str(), 0, 2097151, &seed) || seed != (long)seed)))
        return false;
    o->link = true;
    o->linkSeed = (long)seed;
    return true;
}

// The folder of this program, with a trailing '/'; "" when unknown.
std::string ProgramFolder()
{
    char path[4096];
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path) return "";
    path[n] = '\0';
    char *slash = strrchr(path, '\\');
    if (char *forward = strrchr(path, '/'); forward && (!slash || forward > slash)) slash = forward;
#else
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    char *slash = strrchr(path, '/');
#endif
    if (slash == nullptr) return "";
    slash[1] = '\0';
    return path;
}

bool IsReadableFile(const std::string &path);

// The plug-in beside this program (a build tree), else the installed one at
// the library folder as seen from the program's folder (an installed tree).
std::string DefaultPlugin()
{
    std::string beside = ProgramFolder() + VORLAN_PLUGIN_NAME;
#ifdef VORLAN_PLUGIN_FROM_BIN
    std::string installed = ProgramFolder() + VORLAN_PLUGIN_FROM_BIN + VORLAN_PLUGIN_NAME;
    if (!IsReadableFile(beside) && IsReadableFile(installed)) return installed;
#endif
    return beside;
}

std::string WithSlash(const std::string &dir)
{
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

bool IsReadableFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// Parses argv; returns -1 to go on, else the exit status.
int ParseOptions(int argc, char **argv, Options *o)
{
    int i = 1;
    for (; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-' || strcmp(a, "-") == 0) break;
        if (strcmp(a, "--") == 0) { i++; break; }
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            return vhost::kExitOk;
        }
        if (strcmp(a, "--quiet") == 0) { o->quiet = true; continue; }
        if (i + 1 >= argc) return Usage((std::string(a) + " needs a value").c_str());
        const char *v = argv[++i];
        double number = 0;
        if (strcmp(a, "--plugin") == 0) o->plugin = v;
        else if (strcmp(a, "--name") == 0) o->name = v;
        else if (strcmp(a, "--work") == 0) o->work = WithSlash(v);
        else if (strcmp(a, "--save") == 0) o->save = WithSlash(v);
        else if (strcmp(a, "--stats") == 0) o->stats = v;
        else if (strcmp(a, "--dashboard") == 0) {
            if (!ParseNumber(v, 1, 65535, &number) || number != (int)number) return Usage("--dashboard takes a port 1..65535");
            o->dashboard = (int)number;
        }
        else if (strcmp(a, "--link") == 0) {
            if (!ParseLink(v, o)) return Usage("--link takes LOSS,DELAY,JITTER,DUP[,SEED]: percentages 0..100, times 0..10000 ms");
        }
        else if (strcmp(a, "--fps") == 0) {
            if (!ParseNumber(v, 0, 1000, &number) || number != (int)number) return Usage("--fps takes 0..1000");
            o->fps = (int)number;
        } else if (strcmp(a, "--frames") == 0) {
            if (!ParseNumber(v, 0, 1e12, &number) || number != (long)number) return Usage("--frames takes a whole number");
            o->frames = (long)number;
        } else if (strcmp(a, "--seconds") == 0) {
            if (!ParseNumber(v, 0, 1e9, &number)) return Usage("--seconds takes a number of seconds");
            o->seconds = number;
        } else {
            return Usage((std::string("unknown option ") + a).c_str());
        }
    }
    if (i >= argc) return Usage("no script given");
    o->script = argv[i];
    o->firstScriptArg = i + 1;
    if (o->plugin.empty()) o->plugin = DefaultPlugin();
    if (o->name.empty()) {
        std::string base = o->script.substr(o->script.find_last_of('/') + 1);
        size_t dot = base.rfind(".lua");
        o->name = dot != std::string::npos && dot > 0 ? base.substr(0, dot) : base;
    }
    return -1;
}

double Now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void SleepUntil(double when)
{
    double left = when - Now();
    if (left <= 0) return;
    struct timespec ts;
    ts.tv_sec = (time_t)left;
    ts.tv_nsec = (long)((left - ts.tv_sec) * 1e9);
    nanosleep(&ts, nullptr);
}

// The --stats file: one line per second of the plug-in's traffic profile,
// with the wall-clock time and the node's name in front.
struct StatsWriter {
    FILE *file = nullptr;
    STRING *text = nullptr;
    double next = 0;          // Now() of the next line
};

std::string JsonText(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') { out += '\\'; out += (char)c; }
        else if (c < 0x20) { char hex[8]; snprintf(hex, sizeof hex, "\\u%04x", c); out += hex; }
        else out += (char)c;
    }
    return out + "\"";
}

void WriteStatsLine(StatsWriter *w, vengine::Engine &eng, const std::string &node)
{
    auto traffic = (Vorlan_TrafficStats_fn)eng.Symbol("Vorlan_TrafficStats");
    if (w->file == nullptr || traffic == nullptr) return;
    traffic(w->text);
    const char *profile = w->text->chars ? w->text->chars : "";
    if (profile[0] != '{') return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    fprintf(w->file, "{\"time\":%.3f,\"node\":%s,%s\n", ts.tv_sec + ts.tv_nsec * 1e-9, JsonText(node).c_str(),
            profile + 1);
    fflush(w->file);
}

// The --dashboard samples: the profile every kDashboardSampleSeconds, taken
// on this thread and handed to the page's server thread.
struct DashboardFeed {
    STRING *text = nullptr;   // owner: the engine; NULL while there is no dashboard
    double next = 0;          // Now() of the next sample
};

void TakeDashboardSample(DashboardFeed *d, vengine::Engine &eng, double start)
{
    auto traffic = (Vorlan_TrafficStats_fn)eng.Symbol("Vorlan_TrafficStats");
    if (d->text == nullptr || traffic == nullptr) return;
    traffic(d->text);
    vhost::DashboardSample(d->text->chars, (long long)((Now() - start) * 1000), vhost::gHost.frame);
}

}  // namespace

using vhost::gHost;


int main(int argc, char **argv)
{
    Options o;
    int status = ParseOptions(argc, argv, &o);
    if (status >= 0) return status;

    if (!IsReadableFile(o.script)) {
        fprintf(stderr, "vorlan-host: cannot read script %s\n", o.script.c_str());
        return vhost::kExitUsage;
    }
    if (!IsReadableFile(o.plugin)) {
        fprintf(stderr, "vorlan-host: cannot find the plug-in %s\n", o.plugin.c_str());
        return vhost::kExitUsage;
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    gHost.nodeName = o.name;
    gHost.fps = o.fps;
    vengine::Engine eng(o.name);
    gHost.eng = &eng;
    gLogName = o.name;
    if (!o.quiet) {
        gEngineLookup = (engine_lookup_fn)eng.Block()[ENGINE_BLOCK_LOOKUP];
        eng.Block()[ENGINE_BLOCK_LOOKUP] = (intptr_t)&HostLookup;
    }
    eng.SetWorkFolder(o.work);
    eng.SetSaveFolder(o.save);

    std::string why;
    int version = eng.Load(o.plugin, &why);
    if (version < 0) {
        fprintf(stderr, "vorlan-host: cannot load the plug-in %s: %s\n", o.plugin.c_str(), why.c_str());
        return vhost::kExitUsage;
    }
    if (version != ENGINE_INTERFACE_VERSION) {
        fprintf(stderr, "vorlan-host: the plug-in %s answers interface %d, not %d\n", o.plugin.c_str(), version,
                ENGINE_INTERFACE_VERSION);
        return vhost::kExitUsage;
    }
    if (o.link) {
        if (o.linkSeed >= 0) ((Vorlan_SimulateLinkSeed_fn)eng.Symbol("Vorlan_SimulateLinkSeed"))(_VAR((int)o.linkSeed));
        auto simulate = (Vorlan_SimulateLink_fn)eng.Symbol("Vorlan_SimulateLink");
        simulate(0, _VAR((double)o.linkLoss), _VAR((double)o.linkDelay), _VAR((double)o.linkJitter), _VAR((double)o.linkDuplicate));
        printf("%s: link simulator (for testing): loss %g%%, delay %g ms, jitter %g ms, duplicates %g%%\n",
               gHost.nodeName.c_str(), o.linkLoss, o.linkDelay, o.linkJitter, o.linkDuplicate);
    }

    if (!vhost::LuaOpen(o.script, argc, argv, o.firstScriptArg, &why)) {
        fprintf(stderr, "vorlan-host: %s\n", why.c_str());
        return vhost::kExitUsage;
    }

    StatsWriter stats;
    if (!o.stats.empty()) {
        stats.file = fopen(o.stats.c_str(), "w");
        if (stats.file == nullptr) {
            fprintf(stderr, "vorlan-host: cannot write the stats file %s\n", o.stats.c_str());
            return vhost::kExitUsage;
        }
        stats.text = eng.NewString("");
    }

    DashboardFeed dashboard;
    if (o.dashboard != 0) {
        if (!vhost::DashboardStart(o.dashboard, o.name, o.fps, &why)) {
            fprintf(stderr, "vorlan-host: --dashboard %d: %s\n", o.dashboard, why.c_str());
            return vhost::kExitUsage;
        }
        dashboard.text = eng.NewString("");
        printf("%s: dashboard at http://127.0.0.1:%d/\n", gHost.nodeName.c_str(), o.dashboard);
    }

#ifdef _WIN32
    signal(SIGINT, OnSignal);   // Ctrl+C; Windows sends no SIGTERM
    signal(SIGTERM, OnSignal);
#else
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
#endif

    // Game time per frame; without pacing a frame is 1/64 s, exact in a var.
    const double step = o.fps > 0 ? 1.0 / o.fps : 1.0 / 64;
    const double start = Now();
    double due = start;
    if (vhost::LuaStartScript(o.script)) {
        eng.EndFrame();
        while (!gHost.stopRequested && gSignal == 0) {
            if (o.frames >= 0 && gHost.frame >= o.frames) break;
            if (o.seconds >= 0 && Now() - start >= o.seconds) break;
            if (!vhost::LuaHasFrameFunction() && vhost::LuaLiveCoroutines() == 0) break;
            if (o.fps > 0) {
                due += step;
                SleepUntil(due);
                if (gSignal != 0) break;
            }
            gHost.frame++;
            eng.AdvanceClock(step);
            vhost::LuaFrame();
            eng.EndFrame();
            if (stats.file != nullptr && Now() >= stats.next) {
                WriteStatsLine(&stats, eng, o.name);
                stats.next = Now() + 1.0;
            }
            if (dashboard.text != nullptr && Now() >= dashboard.next) {
                TakeDashboardSample(&dashboard, eng, start);
                dashboard.next = Now() + vhost::kDashboardSampleSeconds;
            }
        }
    }
    vhost::DashboardStop();

    if (gSignal != 0) printf("%s: stopped by signal %d\n", gHost.nodeName.c_str(), (int)gSignal);
    if (!gHost.failed) vhost::LuaShutdown();
    // A failed client leaves the game politely so that the others see it go.
    if (auto connection = (Vorlan_Connection_fn)eng.Symbol("Vorlan_Connection")) {
        auto disconnect = (Vorlan_Disconnect_fn)eng.Symbol("Vorlan_Disconnect");
        auto clientPoll = (Vorlan_ClientPoll_fn)eng.Symbol("Vorlan_ClientPoll");
        if (gHost.failed && disconnect && clientPoll && (_INT(connection()) & 2)) {
            disconnect(0);
            for (int i = 0; i < 3; i++) clientPoll();
        }
    }
    if (stats.file != nullptr) {
        WriteStatsLine(&stats, eng, o.name);   // the last figures, however short the run
        fclose(stats.file);
        stats.file = nullptr;
    }
    if (auto exitFn = (Vorlan_Exit_fn)eng.Symbol("Vorlan_Exit")) exitFn();
    eng.EndFrame();
    status = gHost.failed ? vhost::kExitScriptError : gHost.stopStatus;
    // An HTTP request still running writes its result into an engine STRING
    // from its own thread: the node leaves without freeing the engine under it.
    auto httpBusy = (Vorlan_HTTPBusy_fn)eng.Symbol("Vorlan_HTTPBusy");
    if (httpBusy && httpBusy() != 0) {
        printf("%s: leaving with an HTTP request still running\n", gHost.nodeName.c_str());
        fflush(stdout);
        fflush(stderr);
        _exit(status);
    }
    vhost::LuaClose();
    fflush(stdout);
    fflush(stderr);
    return status;
}
