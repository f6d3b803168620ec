/* Dashboard.cpp -- vorlan-host --dashboard PORT: a live page of this node's
 * network figures, served on 127.0.0.1 only.
 *
 * The game thread takes a sample of the plug-in's traffic profile
 * (Vorlan_TrafficStats: message types, peers with round trip, loss and
 * queue, the counts of replicated objects) every kSampleSeconds and hands it
 * over under a mutex; the HTTP server runs on its own thread and only ever
 * reads the samples kept here, so a slow or stuck browser never holds up a
 * frame, and the plug-in is never called from that thread.
 *
 *   GET /                     the page (DashboardPage.cpp): tables and plots
 *   GET /samples.json?after=N {"node":...,"fps":...,"samples":[...]} with the
 *                             samples whose seq is above N (all kept ones for 0)
 *
 * A sample is {"seq":n,"ms":milliseconds since the node started,"frame":f,
 * "profile":{...the profile as the plug-in wrote it...}}.  The profile holds
 * counts and link figures only; nothing the script set as a key or a
 * password passes through here.
 */
#include "dashboard.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#ifdef VORLAN_DASHBOARD
#include <httplib.h>
#endif

namespace vhost {

namespace {

constexpr size_t kKeptSamples = 240;   // two minutes of samples for a page that opens late
constexpr int kServerThreads = 4;      // the page and its polls; more browsers wait their turn
constexpr time_t kKeepAliveSeconds = 1; // an idle browser connection gives its thread back soon

std::mutex gSampleMu;                  // guards gSamples and gHeader (game thread writes, HTTP thread reads)
std::deque<std::string> gSamples;      // the newest kKeptSamples samples, oldest first, each one JSON object
long long gLastSeq = 0;                // seq of the newest sample (game thread only)
std::string gHeader;                   // "node" and "fps" fields of every answer

#ifdef VORLAN_DASHBOARD
httplib::Server *gServer = nullptr;    // owner: DashboardStart/DashboardStop
std::thread gServerThread;             // runs gServer's accept loop
#endif

std::string Json(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') { out += '\\'; out += (char)c; }
        else if (c < 0x20) { char hex[8]; snprintf(hex, sizeof hex, "\\u%04x", c); out += hex; }
        else out += (char)c;
    }
    return out + "\"";
}

#ifdef VORLAN_DASHBOARD
// The samples after seq `after`, as the body of /samples.json.
std::string SamplesAfter(long long after)
{
    std::lock_guard<std::mutex> lock(gSampleMu);
    std::string body = "{" + gHeader + ",\"samples\":[";
    bool first = true;
    // Samples are numbered without gaps: the first one to send is found by index.
    long long oldest = gLastSeq - (long long)gSamples.size() + 1;
    size_t from = after < oldest ? 0 : (size_t)(after - oldest + 1);
    for (size_t i = from; i < gSamples.size(); i++) {
        if (!first) body += ',';
        body += gSamples[i];
        first = false;
    }
    return body + "]}";
}
#endif

}  // namespace

bool DashboardBuilt()
{
#ifdef VORLAN_DASHBOARD
    return true;
#else
    return false;
#endif
}

bool DashboardStart(int port, const std::string &node, int fps, std::string *why)
{
    {
        std::lock_guard<std::mutex> lock(gSampleMu);
        gHeader = "\"node\":" + Json(node) + ",\"fps\":" + std::to_string(fps);
    }
#ifdef VORLAN_DASHBOARD
    auto *server = new httplib::Server;
    server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server->set_keep_alive_timeout(kKeepAliveSeconds);
    server->Get("/", [](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(kDashboardPage, "text/html; charset=utf-8");
    });
    server->Get("/samples.json", [](const httplib::Request &req, httplib::Response &res) {
        long long after = 0;
        if (req.has_param("after")) after = strtoll(req.get_param_value("after").c_str(), nullptr, 10);
        res.set_header("Cache-Control", "no-store");
        res.set_content(SamplesAfter(after), "application/json");
    });
    // Loopback only: the page is for the developer at this machine.
    if (!server->bind_to_port("127.0.0.1", port)) {
        delete server;
        *why = "cannot listen on 127.0.0.1:" + std::to_string(port) + " (in use, or not allowed)";
        return false;
    }
    gServer = server;
    gServerThread = std::thread([server] { server->listen_after_bind(); });
    return true;
#else
    (void)port;
    *why = "this vorlan-host was built without the dashboard (no cpp-httplib)";
    return false;
#endif
}

void DashboardSample(const char *profile, long long ms, long frame)
{
    if (profile == nullptr || profile[0] != '{') return;
    char head[96];   // whole numbers only: a comma locale cannot reach the JSON
    snprintf(head, sizeof head, "{\"seq\":%lld,\"ms\":%lld,\"frame\":%ld,\"profile\":", gLastSeq + 1, ms, frame);
    std::string sample = std::string(head) + profile + "}";
    std::lock_guard<std::mutex> lock(gSampleMu);
    gSamples.push_back(std::move(sample));
    if (gSamples.size() > kKeptSamples) gSamples.pop_front();
    gLastSeq++;
}

void DashboardStop()
{
#ifdef VORLAN_DASHBOARD
    if (gServer == nullptr) return;
    gServer->stop();
    if (gServerThread.joinable()) gServerThread.join();
    delete gServer;
    gServer = nullptr;
#endif
}

}  // namespace vhost
