/* dashboard.h -- vorlan-host --dashboard PORT: the live page of the node's
 * traffic profile (Dashboard.cpp serves it, DashboardPage.cpp holds it).
 *
 * DashboardStart, DashboardSample and DashboardStop run on the game thread;
 * the HTTP server has a thread of its own that reads only the samples.
 */
#ifndef VORLAN_HOST_DASHBOARD_H
#define VORLAN_HOST_DASHBOARD_H

#include <string>

namespace vhost {

// Seconds between two samples of the profile the page gets.
constexpr double kDashboardSampleSeconds = 0.5;

// The page: HTML with its script and style inline, no outside resource.
extern const char kDashboardPage[];

// False when this vorlan-host was built without an HTTP server.
bool DashboardBuilt();
// Listens on 127.0.0.1:port and serves from a thread of its own; false with
// *why when the port cannot be had.  node and fps head every answer.
bool DashboardStart(int port, const std::string &node, int fps, std::string *why);
// Keeps a copy of profile (the text of Vorlan_TrafficStats) as the newest
// sample, taken ms milliseconds after the node started, at frame.
void DashboardSample(const char *profile, long long ms, long frame);
// Ends the server thread (waits for the answers under way).
void DashboardStop();

}  // namespace vhost

#endif
