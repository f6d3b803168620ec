// One benchmark node: an engine with its own copy of the plug-in, every
// export bound by name when the build has it (an older build lacks the newer
// ones: they stay NULL).  VORLAN_BENCH_PLUGIN names another build of the
// plug-in than this tree's, so that one bench binary measures both.
#ifndef VORLAN_BENCH_NODE_H
#define VORLAN_BENCH_NODE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "harness.h"
#include "vengine.h"

namespace bench {

inline std::string PluginPath()
{
    const char *p = getenv("VORLAN_BENCH_PLUGIN");
    return p && *p ? p : VORLAN_PLUGIN_PATH;
}

// One row of the table `make bench` prints at its end: appended to the file
// VORLAN_BENCH_TABLE names (nothing when unset), tab-separated: figure, goal,
// plug-in, raw ENet (negative: none), ratio (plug-in / raw; higher is better
// where the figure is a rate, lower where it is a cost: the goal says which).
inline void TableRow(const std::string &figure, const std::string &goal, double plugin, double raw,
                     const char *format = "%.1f")
{
    const char *path = getenv("VORLAN_BENCH_TABLE");
    if (!path || !*path) return;
    FILE *f = fopen(path, "a");
    if (!f) return;
    char p[64], r[64], q[32];
    snprintf(p, sizeof p, format, plugin);
    if (raw >= 0) {
        snprintf(r, sizeof r, format, raw);
        if (raw > 0) snprintf(q, sizeof q, "%.2fx", plugin / raw);
        else snprintf(q, sizeof q, "-");
    } else {
        snprintf(r, sizeof r, "-");
        snprintf(q, sizeof q, "-");
    }
    fprintf(f, "%s\t%s\t%s\t%s\t%s\n", figure.c_str(), goal.c_str(), p, r, q);
    fclose(f);
}

struct Node {
    vengine::Engine eng;
    struct Api {
#define BENCH_API(result, name, params) name##_fn name = nullptr;
        VORLAN_EXPORT_LIST(BENCH_API)
#undef BENCH_API
    } api;
    explicit Node(const std::string &name) : eng(name)
    {
        std::string dir = harness::MakeTempDir("vorlan-bench-") + "/";
        eng.SetWorkFolder(dir);
        eng.SetSaveFolder(dir);
        std::string why;
        if (eng.Load(PluginPath(), &why) < 0) {
            fprintf(stderr, "bench: %s\n", why.c_str());
            exit(1);
        }
#define BENCH_BIND(result, name, params) api.name = reinterpret_cast<name##_fn>(eng.Symbol(#name));
        VORLAN_EXPORT_LIST(BENCH_BIND)
#undef BENCH_BIND
    }
    ~Node()
    {
        if (api.Vorlan_Exit) api.Vorlan_Exit();
    }
    STRING *S(const std::string &text) { return eng.NewString(text); }
    // Every bench client comes from 127.0.0.1: the server takes the most
    // peers per address (a build without the limit has no such export).
    bool StartServer(int port)
    {
        if (api.Vorlan_SetPeersPerAddress) api.Vorlan_SetPeersPerAddress(_VAR(64));
        return api.Vorlan_ServerInit(_VAR(port)) == _VAR(1);
    }
    bool StartClient(int port) { return api.Vorlan_ClientInit(S("127.0.0.1"), _VAR(port)) != 0; }
    // A frame as the harness steps one: clock, the polls, the frame's end.
    void Frame(bool server, bool client)
    {
        eng.AdvanceClock(harness::kFrameSeconds);
        if (server) api.Vorlan_ServerPoll();
        if (client) api.Vorlan_ClientPoll();
        eng.EndFrame();
    }
};

}  // namespace bench

#endif
