// fuzz_common.h -- what the fuzz targets share: one engine stand-in with a
// scratch folder, script functions and registered events, a bounded log, and
// real ENet links (a server host with two recorded clients and a client host
// connected to it), restored whenever a handler cut one of them.
//
// Nothing here changes the working directory: corpus folders given on the
// command line stay valid as they were written.
#ifndef VORLAN_FUZZ_COMMON_H
#define VORLAN_FUZZ_COMMON_H

#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "entities/entities.h"
#include "dispatch/dispatch.h"
#include "shared/shared.h"
#include "vengine.h"

namespace fuzz {

// ---- bounded log -----------------------------------------------------------
// The plug-in's diag and error go here instead of the stand-in's unbounded
// lists: only the last kLogKeep bytes are kept, so a long run cannot fill
// memory however much a hostile peer makes the plug-in write.
constexpr size_t kLogKeep = 64 * 1024;

inline std::mutex &LogLock() { static std::mutex m; return m; }
inline std::string &LogText() { static std::string s; return s; }

inline void KeepLog(const char *text) {
    if (!text) return;
    std::lock_guard<std::mutex> hold(LogLock());
    std::string &log = LogText();
    log += text;
    if (log.size() > 2 * kLogKeep) log.erase(0, log.size() - kLogKeep);
}
inline void BoundedDiag(const char *text) { KeepLog(text); }
inline void BoundedError(const char *text) { KeepLog(text); }
inline void NoEffect(void *, var, var *, var *) {}

// ---- the engine --------------------------------------------------------------
struct World {
    vengine::Engine *eng = nullptr;
    std::string dir;          // absolute scratch folder, with a trailing '/'
    STRING *sData = nullptr;  // the poll STRING handed to the dispatcher
    ENetHost *rawhost = nullptr;   // a second client, recorded as client 2
    ENetPeer *rawpeer = nullptr;   // its peer of the server
    ENetAddress serverAddress{};   // where the server host listens (loopback)
    int rebuilds = 0;              // times the links were made again
};

inline World &W() { static World w; return w; }

// Script functions the events and the created entities call.  They look at
// the text argument the way a script would, so a bad STRING shows up.
inline intptr_t EventBody(intptr_t, intptr_t b, intptr_t, intptr_t) {
    const STRING *s = (const STRING *)b;
    if (s && W().eng->KnowsString(s) && s->chars) return (intptr_t)strlen(s->chars);
    return 0;
}

// Every event number the system raises, and a few user message types.
constexpr int kEventNumbers[] = {0, EVENT_SERVER, EVENT_CLIENT, 3, EVENT_CONNECT, EVENT_DIS,
                                 EVENT_FILE, EVENT_PASSWORD, EVENT_VARIABLE, 9, 42, 103};

// Shared objects: two tracked vars, an array, a tracked string.
inline void DefineObjects(vengine::Engine *eng) {
    eng->DefineVar("hp", _VAR(5));
    eng->DefineVar("score", _VAR(0));
    eng->DefineArray("arr", 16);
    eng->DefineString("name", "x", 1100);
}

inline void LinkDown(const char *why) {
    fprintf(stderr, "fuzz: cannot make the loopback links (%s)\n", why);
    abort();
}

// Services every host once without waiting; received packets are dropped
// (the server host's are not parsed: only what a target hands the
// dispatcher is), connection events are left to the link check.
inline void Drain() {
    ENetEvent e;
    for (ENetHost *h : {serverhost, clienthost, W().rawhost}) {
        if (!h) continue;
        for (int guard = 0; guard < 256 && enet_host_service(h, &e, 0) > 0; guard++)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
    }
}

inline bool Connected(ENetPeer *p) { return p && p->state == ENET_PEER_STATE_CONNECTED; }

inline bool LinksUp() {
    return serverhost && clienthost && Connected(serverpeer) && Connected(W().rawpeer) && Clients[1] &&
           Clients[2] && Connected(Clients[1]) && Connected(Clients[2]) && Clients[1] != Clients[2];
}

// Connects h's peer p and runs the server's own poll until the server has
// recorded it under id.  Bounded: gives up after a few seconds.
inline void WaitRecorded(ENetHost *h, ENetPeer *p, int id) {
    ENetEvent e;
    for (int round = 0; round < 5000; round++) {
        Vorlan_ServerPoll();
        while (enet_host_service(h, &e, 0) > 0)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
        if (Connected(p) && Clients[id] && Connected(Clients[id])) {
            // A message of its own, as every client sends once it has its
            // id: a peer that sends none is dropped after the detection time.
            size_t size = 0;
            void *image = PackEnvelope(AddressingWord(id, 0), "CAP", "0", 1, &size);
            if (image) enet_peer_send(p, 1, enet_packet_create(image, size, ENET_PACKET_FLAG_RELIABLE));
            free(image);
            enet_host_flush(h);
            return;
        }
        usleep(200);
    }
    LinkDown("connect timed out");
}

// (Re)makes the links: every server peer reset, the client table cleared,
// the client host (client 1) and the raw client (client 2) connected anew.
inline void RebuildLinks() {
    World &w = W();
    w.rebuilds++;
    int savedServer = isServer, savedId = VorlanId, savedVerbose = verbose;
    isServer = 1;
    running = 1;
    verbose = 0;
    for (size_t i = 0; i < serverhost->peerCount; i++) enet_peer_reset(&serverhost->peers[i]);
    memset(Clients, 0, sizeof Clients);
    ClientsConnected = 0;
    if (clienthost) enet_host_destroy(clienthost);
    if (w.rawhost) enet_host_destroy(w.rawhost);
    clienthost = enet_host_create(NULL, 1, CLIENT_CHANNELS, 0, 0);
    w.rawhost = enet_host_create(NULL, 1, CLIENT_CHANNELS, 0, 0);
    if (!clienthost || !w.rawhost) LinkDown("client hosts");
    serverpeer = enet_host_connect(clienthost, &w.serverAddress, CLIENT_CHANNELS, 0);
    if (!serverpeer) LinkDown("client connect");
    WaitRecorded(clienthost, serverpeer, 1);
    w.rawpeer = enet_host_connect(w.rawhost, &w.serverAddress, CLIENT_CHANNELS, 0);
    if (!w.rawpeer) LinkDown("raw connect");
    WaitRecorded(w.rawhost, w.rawpeer, 2);
    isClient = 1;
    isServer = savedServer;
    VorlanId = savedId;
    verbose = savedVerbose;
}

inline void EnsureLinks() {
    Drain();
    if (!LinksUp()) RebuildLinks();
}

// The scratch folder goes when the process ends normally (a crash keeps it
// for a look).
inline int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
inline void RemoveScratch() {
    if (!W().dir.empty()) nftw(W().dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The engine, the scratch folder, the events and the links; once per process.
inline World &Setup() {
    World &w = W();
    if (w.eng) return w;
    char dir[] = "/tmp/vorlan-fuzz-XXXXXX";
    if (!mkdtemp(dir)) LinkDown("scratch folder");
    w.dir = std::string(dir) + "/";
    atexit(RemoveScratch);
    w.eng = new vengine::Engine("fuzz");
    w.eng->SetWorkFolder(w.dir);
    w.eng->SetSaveFolder(w.dir);
    A6_DLLAPI(w.eng->Block());
    diag = BoundedDiag;
    error = BoundedError;
    effect = NoEffect;
    DefineObjects(w.eng);
    for (int k : kEventNumbers) {
        std::string name = "event" + std::to_string(k);
        w.eng->DefineFunction(name, EventBody);
        Vorlan_Events(_VAR(k), w.eng->NewString(name));
    }
    w.eng->DefineFunction("fn", EventBody);
    w.eng->DefineFunction("spark", EventBody);
    Vorlan_TrackVar(w.eng->NewString("hp"));
    Vorlan_TrackVar(w.eng->NewString("score"));
    Vorlan_TrackString(w.eng->NewString("name"));
    w.sData = w.eng->NewString("", 2048);

    // The server host on a loopback port the kernel picks, so targets can
    // run side by side.
    if (!NetInitialize()) LinkDown("enet");
    ENetAddress any;
    enet_address_set_host(&any, "127.0.0.1");
    any.port = 0;
    serverhost = enet_host_create(&any, SERVER_PEERS, 0, 0, 0);
    if (!serverhost) LinkDown("server host");
    if (enet_socket_get_address(serverhost->socket, &w.serverAddress) != 0) LinkDown("server address");
    isServer = 1;
    isServerOnly = 1;
    running = 1;
    RebuildLinks();
    return w;
}

// A peer of the server host that no client record holds.
inline ENetPeer *UnrecordedPeer() { return &serverhost->peers[SERVER_PEERS - 1]; }

// Hands bytes to the dispatcher as one received packet.
inline void Deliver(const void *bytes, size_t size, ENetPeer *from, int origin) {
    ENetEvent event;
    memset(&event, 0, sizeof event);
    event.type = ENET_EVENT_TYPE_RECEIVE;
    event.peer = from;
    event.packet = enet_packet_create(bytes, size, 0);
    if (!event.packet) return;
    ClientParsePacket(W().sData, &event, origin);
    enet_packet_destroy(event.packet);
}

// After each input: temporary STRINGs freed, nothing of the input left in
// the stand-in's own lists.
inline void EndInput() {
    W().eng->EndFrame();
    W().eng->ClearLog();
}

// ---- the entity table's invariants -------------------------------------------
inline void Broken(const char *what, int z) {
    fprintf(stderr, "entity table broken: %s (record %d)\n", what, z);
    abort();
}

inline bool AllZero(const void *p, size_t n) {
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

// What every handler and export must leave true, whatever arrived.  At the
// server host a creator is a recorded client or the server; what a client
// host delivers (even at a server, from its own server) is taken as said,
// so checkCreators is 0 after such a message.
inline void CheckEntityTable(bool checkCreators = true) {
    if (!AllZero(&Entities[0], sizeof Entities[0])) Broken("record 0 used", 0);
    if (!AllZero(&Entities[ENTITY_TABLE_SIZE - 1], sizeof Entities[0])) Broken("record 1000 used", 1000);
    for (int z = ENTITY_FIRST_RECORD; z <= ENTITY_LAST_RECORD; z++) {
        const EntityRecord *r = &Entities[z];
        if (r->id == 0) continue;
        if (r->id < 0 || r->id > 999999) Broken("id out of range", z);
        if (RecordIndexOfId(r->id) != z) Broken("record not at the index of its id", z);
        if (RecordOfId(r->id) != z) Broken("id not found at its record", z);
        if (!memchr(r->functionName, 0, ENTITY_NAME_SIZE)) Broken("function name unterminated", z);
        if (!memchr(r->fileName, 0, ENTITY_NAME_SIZE)) Broken("file name unterminated", z);
        if (r->skillImageSize < 0 || r->skillImageSize > SKILL_IMAGE_SIZE) Broken("skill image size", z);
        if (r->trackImageSize < 0 || r->trackImageSize > TRACK_IMAGE_SIZE) Broken("track image size", z);
        if (r->skillFirst < 0 || r->skillFirst >= SKILL_COUNT || r->skillLast < 0 ||
            r->skillLast >= SKILL_COUNT)
            Broken("tracked skills outside 1..100", z);
        if (r->registeredWord == -1) Broken("sync mark left behind", z);
        if (r->createPending != 0 && r->createPending != 1) Broken("createPending", z);
        if (checkCreators && isServer && (r->creatorId < 0 || r->creatorId >= CLIENT_TABLE_SIZE)) Broken("creator id", z);
    }
    // No two living entities carry the same replicated id.
    static int seen[ENTITY_TABLE_SIZE];
    static int stamp = 0;
    stamp++;
    for (ENTITY *e : W().eng->Entities()) {
        int id = e->word[ENTITY_WORD_CLIENT_ID];
        int z = RecordOfId(id);
        if (id <= 0 || !z) continue;
        if (seen[z] == stamp) Broken("two entities with one id", z);
        seen[z] = stamp;
    }
}

// Empties the entity table and removes every engine entity.
inline void ResetEntities() {
    for (ENTITY *e : W().eng->Entities()) W().eng->RemoveEntity(e);
    memset(Entities, 0, sizeof Entities);
    ForgetRecordEntities();   // the records' entity pointers go with the entities
}

// A small known world for inputs that start from nothing: entities 1001
// (registered by the script), 2002 (made by client 2) and 3003 (made by
// this node), each at record 1, 2, 3, which is right in both roles since
// their server and local parts are equal.  3003 is tracked.
inline void Populate() {
    vengine::Engine *eng = W().eng;
    for (int k = 1; k <= 3; k++) {
        ENTITY *e = eng->CreateEntity(k == 1 ? "crate.mdl" : "ship.mdl", _VAR(k), _VAR(2 * k), 0,
                                      eng->Function("fn"));
        EntityRecord *r = &Entities[k];
        r->id = k * ENTITY_ID_PART + k;
        r->registeredWord = k == 1 ? e->word[ENTITY_WORD_ENGINE] : 0;
        r->creatorId = k == 2 ? 2 : (k == 3 ? VorlanId : 0);
        SetEntityName(r->fileName, k == 1 ? "crate.mdl" : "ship.mdl");
        SetEntityName(r->functionName, "fn");
        e->word[ENTITY_WORD_CLIENT_ID] = r->id;
        for (int s = 0; s < SKILL_COUNT; s++) e->word[ENTITY_WORD_SKILL1 + s] = s * k;
    }
    Entities[3].trackMask = TRACK_MASK_ALL;
    Entities[3].skillFirst = 0;
    Entities[3].skillLast = 9;
}

}  // namespace fuzz

#endif
