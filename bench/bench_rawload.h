// bench_rawload.h -- plain ENet clients of the benches' 63-client load, one
// process holding several: each sends one 91-byte reliable message per
// entity update on every frame (the change's time and the entity's key, in
// the order a script writes: after the frame's look), and counts the newest
// state of every other client's entity it sees change.
#pragma once

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <enet/enet.h>

#include "bench_process.h"

namespace bench {

// Plain ENet peers keep their packet throttle open, as the plug-in's client
// does: ENet's throttle otherwise drops unreliable packets and holds reliable
// ones back whenever the round trip varies, and the baseline would measure that.
inline void HoldThrottle(ENetPeer *p)
{
    p->packetThrottle = ENET_PEER_PACKET_THROTTLE_SCALE;
    p->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    p->packetThrottleDeceleration = 0;
}

struct RawLoadSetup {
    int port = 0;
    int first = 0, count = 0;   // the clients' numbers: first .. first + count - 1
    int entities = 0;           // each moves this many
    int keyStride = 256;        // an entity's key: client number * keyStride + its number
    bool holdThrottle = false;  // HoldThrottle on each connection
    bool keepAges = false;      // the age of each state seen, in RawLoadCounts::ages
    double epochMs = 0;         // the run's clock: NowMs() - epochMs
    double untilMs = 0, fromMs = 0, toMs = 0;   // the end, and the measured window
};

struct RawLoadCounts {
    long made = 0;              // updates made in the window
    long seen = 0;              // newest states of the window seen by the others
    std::vector<double> ages;   // ms from the change to its sight (keepAges)
    int connected = 0;          // clients connected at the end
};

inline RawLoadCounts RunRawLoadClients(const RawLoadSetup &s)
{
    enet_initialize();
    auto runMs = [&s] { return NowMs() - s.epochMs; };
    std::vector<ENetHost *> hosts;
    std::vector<ENetPeer *> peers;
    std::vector<char> connected((size_t)s.count, 0);
    for (int i = 0; i < s.count; i++) {
        ENetHost *h = enet_host_create(nullptr, 1, 2, 0, 0);
        ENetAddress a;
        enet_address_set_host(&a, "127.0.0.1");
        a.port = (enet_uint16)s.port;
        peers.push_back(enet_host_connect(h, &a, 2, 0));
        hosts.push_back(h);
    }
    std::vector<std::unordered_map<int32_t, double>> last((size_t)s.count), newest((size_t)s.count);
    RawLoadCounts c;
    Ticker tick;
    while (runMs() < s.untilMs) {
        for (int i = 0; i < s.count; i++) {
            double now = runMs();
            ENetHost *h = hosts[(size_t)i];
            ENetEvent ev;
            auto &fresh = newest[(size_t)i];
            fresh.clear();
            for (int got = enet_host_service(h, &ev, 0); got > 0; got = enet_host_check_events(h, &ev)) {
                if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                    connected[(size_t)i] = 1;
                    if (s.holdThrottle) HoldThrottle(peers[(size_t)i]);
                }
                if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
                double stamp;
                int32_t key;
                memcpy(&stamp, ev.packet->data, sizeof stamp);
                memcpy(&key, ev.packet->data + sizeof stamp, sizeof key);
                double &f = fresh[key];
                f = std::max(f, stamp);
                enet_packet_destroy(ev.packet);
            }
            for (auto &kv : fresh) {
                double &l = last[(size_t)i][kv.first];
                if (kv.second == l) continue;
                l = kv.second;
                if (kv.second < s.fromMs || kv.second >= s.toMs) continue;
                c.seen++;
                if (s.keepAges) c.ages.push_back(now - kv.second);
            }
            // The change after the frame's look, as a script writes it.
            if (connected[(size_t)i]) {
                double stamp = (double)(int)now;
                for (int k = 0; k < s.entities; k++) {
                    char pkt[91] = {0};
                    int32_t key = (s.first + i) * s.keyStride + k;
                    memcpy(pkt, &stamp, sizeof stamp);
                    memcpy(pkt + sizeof stamp, &key, sizeof key);
                    enet_peer_send(peers[(size_t)i], 1, enet_packet_create(pkt, sizeof pkt, ENET_PACKET_FLAG_RELIABLE));
                    if (now >= s.fromMs && now < s.toMs) c.made++;
                }
            }
            enet_host_flush(h);
        }
        tick.Wait();
    }
    c.connected = (int)std::count(connected.begin(), connected.end(), 1);
    for (ENetHost *h : hosts) enet_host_destroy(h);
    return c;
}

}  // namespace bench
