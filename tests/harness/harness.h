/* harness.h -- whole small games in one test process, frame by frame.
 *
 * Every Node is one game instance: its own vengine::Engine and its own copy
 * of libvorlan.so (a distinct file copy, dlopen RTLD_LOCAL), so each node has
 * its own plug-in globals exactly as a separate process would.  Nodes talk
 * over real ENet on loopback.  A frame advances every node's tracker clock
 * by kFrameSeconds and runs its polls; RunUntil bounds every wait by frames,
 * never by sleeping.
 */
#ifndef VORLAN_TESTS_HARNESS_H
#define VORLAN_TESTS_HARNESS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <enet/enet.h>

#ifdef _WIN32
// enet.h brings windows.h, whose old far and near macros would eat test
// variables of those names.
#undef far
#undef near
#include <stdlib.h>
// The POSIX environment calls the tests use, over the C runtime's.
inline int setenv(const char *name, const char *value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
#endif

#include "vengine.h"
#include "vorlan/vorlan.h"

namespace harness {

constexpr double kFrameSeconds = 1.0 / 64;   // tracker clock step per frame (var 16, exact)
constexpr int kDefaultMaxFrames = 2000;      // RunUntil's bound when none is given

// Every export of one plug-in copy, bound by name: api.Vorlan_ServerInit(...)
struct VorlanApi {
#define HARNESS_API_MEMBER(result, name, params) name##_fn name = nullptr;
    VORLAN_EXPORT_LIST(HARNESS_API_MEMBER)
#undef HARNESS_API_MEMBER
    int (*A6_DLLAPI)(intptr_t *block) = nullptr;
};

// One call of a script function that a test registered for an event.
struct EventCall {
    int event;                 // the event number the function was registered for
    intptr_t a, b, c, d;       // the four words as received
    std::string text;          // b's text when b was a STRING* the node knows, else ""
    var type() const { return (var)a; }
    var sender() const { return (var)c; }
    var receiver() const { return (var)d; }
};

class Node {
public:
    // Loads a fresh plug-in copy (VORLAN_PLUGIN_PATH) into a new engine; the
    // node's work and save folders are a fresh temporary directory.  With
    // VORLAN_ECHO=1 in the environment every node prints its diag lines.
    explicit Node(std::string name);
    ~Node();   // calls Vorlan_Exit, then the engine goes

    vengine::Engine eng;
    VorlanApi api;

    const std::string &Name() const { return eng.Name(); }
    const std::string &Dir() const { return dir_; }  // the node's temporary folder (work = save = Dir())

    // A STRING owned by the node's engine, valid for the node's life.
    STRING *S(const std::string &text, int capacity = 0);

    // ---- roles ----
    bool StartServer(int port);          // Vorlan_ServerInit; true on result 1
    bool StartClient(int port, const std::string &address = "127.0.0.1");  // Vorlan_ClientInit != 0
    bool serverPolling = false;          // Frame polls the server host (set by StartServer)
    bool clientPolling = false;          // Frame polls the client host (set by StartClient)

    // One frame: clock += kFrameSeconds, Vorlan_ServerPoll if serverPolling,
    // Vorlan_ClientPoll if clientPolling, then the engine's EndFrame.
    void Frame();

    // ---- events ----
    // Defines script function "ev<k>" that records its calls into events and
    // registers it with Vorlan_Events(k, "ev<k>").  extra runs after recording.
    void Listen(int k, std::function<void(const EventCall &)> extra = nullptr);
    std::vector<EventCall> events;       // recorded calls, oldest first
    std::vector<EventCall> EventsOf(int k) const;
    void ClearEvents() { events.clear(); }

    // ---- shortcuts over api, with numbers as plain ints ----
    int ClientId();                      // _INT(Vorlan_ClientId())
    int Connection();                    // _INT(Vorlan_Connection())
    int ClientsConnected();              // _INT(Vorlan_ClientsConnected())

private:
    std::string dir_;
};

class RawPeer;
class RawServer;

// A small game: nodes plus raw peers, stepped together.
class Game {
public:
    Game();                              // picks a free UDP port on loopback
    ~Game();
    int port;                            // the game's server port

    // A node that hosts the server on port (retries other free ports when
    // Vorlan_ServerInit gives 0, then updates port).  Also polls as client
    // when clientToo (a client-server: ServerInit, then ClientInit to itself).
    Node &AddServer(const std::string &name = "server", bool clientToo = false);
    Node &AddClient(const std::string &name);        // ClientInit to 127.0.0.1:port
    Node &AddNode(const std::string &name);          // a node that does nothing yet
    // Starts node n's server on port, retrying other free ports as AddServer
    // does (another process may take a port between its probe and the bind).
    bool StartServer(Node &n);
    RawPeer &AddRawPeer(int channels = 2);           // a raw ENet client to port
    RawServer &AddRawServer();                       // a raw ENet server on port (retries other free ports, updates port)

    std::vector<std::unique_ptr<Node>> nodes;        // in the order added
    std::vector<std::unique_ptr<RawPeer>> raws;
    std::vector<std::unique_ptr<RawServer>> rawServers;

    void Frame();                                    // every node's Frame, then every raw peer's and raw server's Service
    void Run(int frames);
    // Frames until cond() holds; true when it did within maxFrames.
    bool RunUntil(const std::function<bool()> &cond, int maxFrames = kDefaultMaxFrames);
    // Frames until every client node has its id (ClientId() != 0) and every raw
    // peer is connected (and, when a node hosts the server, has its id).
    bool RunUntilConnected(int maxFrames = kDefaultMaxFrames);
};

// A message as a raw peer sees it.
struct RawMessage {
    int sender;
    int receiver;
    std::string type;
    std::string data;      // the blob, byte for byte
    int channel;
    bool reliable = true;  // arrived as a reliable packet
};

// A raw ENet 1.3 client host of the test itself: sends any bytes (forged
// envelopes, garbage) to the game's server and records what arrives.
class RawPeer {
public:
    explicit RawPeer(int port, int channels = 2);   // connects to 127.0.0.1:port with that many channels
    ~RawPeer();
    void Service();                      // drains its ENet events (0 ms), decodes envelopes
    bool Connected() const { return connected_; }
    bool Disconnected() const { return disconnected_; }   // a disconnect event arrived
    int Id() const { return id_; }       // the id of the latest SET ID that arrived; 0 before one
    void SendBytes(const void *bytes, size_t size, int channel = 1, bool reliable = true);
    void Send(int word, const std::string &type, const std::string &data, int channel = 1);
    void Disconnect();                   // a polite enet_peer_disconnect
    std::vector<RawMessage> received;    // decoded envelopes, oldest first
    int undecodable = 0;                 // packets that were not "isB" images
    ENetPeer *Peer() const { return peer_; }
    ENetHost *Host() const { return host_; }

private:
    ENetHost *host_ = nullptr;
    ENetPeer *peer_ = nullptr;
    bool connected_ = false;
    bool disconnected_ = false;
    int id_ = 0;
};

// A raw ENet 1.3 server host of the test itself, standing where a server
// node would: client nodes connect to it, and the test forges what a server
// sends (SET ID with any id, any message to any client).  It sends nothing
// by itself, not even the SET ID.
class RawServer {
public:
    explicit RawServer(int port);        // any interface, 64 peers, 2 channels; Host() NULL when the port is taken
    ~RawServer();
    void Service();                      // drains its ENet events (0 ms), decodes envelopes
    std::vector<ENetPeer *> peers;       // connected peers, in connect order (removed at disconnect)
    void SendBytes(ENetPeer *to, const void *bytes, size_t size, int channel = 1, bool reliable = true);
    void Send(ENetPeer *to, int word, const std::string &type, const std::string &data, int channel = 1);
    std::vector<RawMessage> received;    // decoded envelopes from every peer, oldest first
    int undecodable = 0;                 // packets that were not "isB" images
    int disconnects = 0;                 // disconnect events seen
    ENetHost *Host() const { return host_; }

private:
    ENetHost *host_ = nullptr;
};

// The "isB" image of (word, type, data) exactly as the plug-in's senders build it.
std::string PackEnvelopeForTest(int word, const std::string &type, const std::string &data);
// Decodes an "isB" image; false when it is not one.
bool UnpackEnvelopeForTest(const void *bytes, size_t size, RawMessage *out);

int FreeUdpPort();                       // a UDP port on 127.0.0.1 that was free a moment ago
std::string MakeTempDir(const std::string &prefix);  // mkdtemp under TMPDIR or /tmp

}  // namespace harness

#endif
