// harness.cpp -- nodes, games, raw peers: whole small games in one process.
#include "harness.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <tpl.h>

namespace harness {

namespace {

// ENet's global set-up is a no-op on Unix, but a process must call it once.
void InitializeEnetOnce()
{
    static bool done = false;
    if (done) return;
    done = true;
    if (enet_initialize() != 0) {
        fprintf(stderr, "harness: enet_initialize failed\n");
        abort();
    }
}

// Records the failure with GoogleTest and also prints it, because abort() ends the process before
// the test report could show it. It doesn't return, so callers go on without checking. Use it
// where the harness can't continue; where a test can still run on, the code below uses ADD_FAILURE
// alone.
[[noreturn]] void Fatal(const std::string &text)
{
    ADD_FAILURE() << text;
    fprintf(stderr, "harness: %s\n", text.c_str());
    abort();
}

}  // namespace

// ============================================================================
// Helpers
// ============================================================================
#ifdef _WIN32
static void CloseSocket(int fd) { closesocket((SOCKET)fd); }
#else
static void CloseSocket(int fd) { close(fd); }
#endif

// Binds to port 0 so that the system picks a port, then reads the choice back with getsockname.
// The socket is closed before the return, so the port isn't reserved and another process can take
// it first. Game::StartServer and Game::AddRawServer therefore retry with a new port.
int FreeUdpPort()
{
    InitializeEnetOnce();   // on Windows: the socket library's start
    // The server host binds every interface, so the port must be free on all.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) Fatal("socket() failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        CloseSocket(fd);
        Fatal("no free UDP port");
    }
    CloseSocket(fd);
    // The port is held in network byte order. Port 50000 is 0xC350; read unconverted on a
    // little-endian machine it would come out as 0x50C3, which is 20675.
    return ntohs(a.sin_port);
}

// Creates a new, empty folder and returns its path without a trailing separator. Removing it is up
// to the caller, as Node does in its destructor.
std::string MakeTempDir(const std::string &prefix)
{
#ifdef _WIN32
    // The system's temporary folder; a name of the process id and a counter.
    static unsigned counter = 0;
    char temp[MAX_PATH];
    DWORD n = GetTempPathA(sizeof temp, temp);
    // GetTempPathA returns 0 on failure and the needed length when the buffer is too small; both
    // cases fall back to the current folder.
    std::string base = n > 0 && n < sizeof temp ? std::string(temp) : std::string(".\\");
    for (int attempt = 0; attempt < 1000; attempt++) {
        std::string path = base + prefix + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
        if (CreateDirectoryA(path.c_str(), nullptr)) return path;
        // Only a name collision is worth another counter value; other errors would come back on
        // each attempt.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    Fatal("no temporary folder for " + prefix);
#else
    const char *tmpdir = getenv("TMPDIR");
    // An unset or empty TMPDIR means /tmp. mkdtemp needs the six X at the very end: prefix
    // "vorlan-c1-" gives "/tmp/vorlan-c1-XXXXXX".
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (!mkdtemp(path.data())) Fatal("mkdtemp failed for " + pattern);
    return path.data();
#endif
}

// Builds the envelope as a tpl image of an int, a string and a binary blob. The word is sender *
// 64 + receiver, as UnpackEnvelopeForTest splits it. The type ends at its first zero byte, while
// the data goes with its length and may hold zeros.
std::string PackEnvelopeForTest(int word, const std::string &type, const std::string &data)
{
    int w = word;
    char *t = const_cast<char *>(type.c_str());
    tpl_bin blob;
    blob.addr = const_cast<char *>(data.data());
    blob.sz = static_cast<uint32_t>(data.size());
    // tpl_map keeps the addresses, and tpl_pack reads the values through them later, so w, t and
    // blob must live until the pack is done.
    tpl_node *tn = tpl_map(const_cast<char *>("isB"), &w, &t, &blob);
    if (!tn) Fatal("tpl_map(\"isB\") failed");
    void *image = nullptr;
    size_t size = 0;
    if (tpl_pack(tn, 0) != 0 || tpl_dump(tn, TPL_MEM, &image, &size) != 0) {
        tpl_free(tn);
        Fatal("tpl_pack/tpl_dump failed");
    }
    tpl_free(tn);
    std::string out(static_cast<const char *>(image), size);
    free(image);
    return out;
}

// Returns false for empty input, a foreign format or an image that tpl can't load, and then leaves
// *out untouched. It doesn't set the reliable flag; RecordPacket adds that from the packet.
bool UnpackEnvelopeForTest(const void *bytes, size_t size, RawMessage *out)
{
    if (!bytes || size == 0) return false;
    // The format first: mapping a foreign image could make tpl unpack past it.
    char *format = tpl_peek(TPL_MEM, const_cast<void *>(bytes), size);
    bool isB = format && strcmp(format, "isB") == 0;
    free(format);
    if (!isB) return false;

    int word = 0;
    char *type = nullptr;
    tpl_bin blob = {nullptr, 0};
    tpl_node *tn = tpl_map(const_cast<char *>("isB"), &word, &type, &blob);
    if (!tn) return false;
    bool ok = tpl_load(tn, TPL_MEM, const_cast<void *>(bytes), size) == 0 && tpl_unpack(tn, 0) > 0;
    tpl_free(tn);
    if (ok) {
        // Word 130 gives sender 2 and receiver 2. Division truncates toward zero, so word -1 gives
        // sender 0 and receiver -1.
        out->sender = word / 64;
        out->receiver = word % 64;
        out->type = type ? type : "";
        // The blob's address can be null, and a string must not be built from a null pointer, so
        // that case assigns zero characters.
        out->data.assign(static_cast<const char *>(blob.addr ? blob.addr : ""), blob.addr ? blob.sz : 0);
        // The image doesn't carry the channel; -1 stands until RecordPacket fills in the real one.
        out->channel = -1;
    }
    // tpl_free leaves unpacked strings and blobs to the caller. Both pointers start as null, so
    // this also holds when nothing was unpacked.
    free(type);
    free(blob.addr);
    return ok;
}

// ============================================================================
// Node
// ============================================================================
Node::Node(std::string name) : eng(name)
{
    InitializeEnetOnce();
    if (const char *echo = getenv("VORLAN_ECHO"); echo && *echo && strcmp(echo, "0") != 0) eng.SetEcho(true);
    // Work and save folder texts run straight into file names: keep the separator.
    dir_ = MakeTempDir("vorlan-" + name + "-") + "/";
    eng.SetWorkFolder(dir_);
    eng.SetSaveFolder(dir_);

    std::string why;
    int version = eng.Load(VORLAN_PLUGIN_PATH, &why);
    if (version < 0) Fatal("node " + name + ": cannot load " VORLAN_PLUGIN_PATH ": " + why);
    if (version != ENGINE_INTERFACE_VERSION)
        ADD_FAILURE() << "node " << name << ": A6_DLLAPI returned " << version;

// VORLAN_EXPORT_LIST expands this for its entries. The one name serves as the api member, as the
// pointer type with _fn appended and as the symbol to look up, so a missing export stops the
// process here and not at a later call through null.
#define HARNESS_BIND(result, fn, params)                                   \
    api.fn = reinterpret_cast<fn##_fn>(eng.Symbol(#fn));                   \
    if (!api.fn) Fatal("node " + eng.Name() + ": the plug-in lacks " #fn);
    VORLAN_EXPORT_LIST(HARNESS_BIND)
#undef HARNESS_BIND
    api.A6_DLLAPI = reinterpret_cast<int (*)(intptr_t *)>(eng.Symbol("A6_DLLAPI"));
}

// The plug-in is shut down first, while the engine and the folder still exist; eng is destroyed
// only after this body. The error_code form of remove_all reports a failed deletion without
// throwing out of the destructor.
Node::~Node()
{
    if (api.Vorlan_Exit) api.Vorlan_Exit();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

STRING *Node::S(const std::string &text, int capacity) { return eng.NewString(text, capacity); }

bool Node::StartServer(int port)
{
    if (_INT(api.Vorlan_ServerInit(_VAR(port))) != 1) return false;
    serverPolling = true;
    return true;
}

// Success means only that the client was set up. The connection comes about while frames run, so
// wait with Game::RunUntilConnected before using the client id.
bool Node::StartClient(int port, const std::string &address)
{
    if (api.Vorlan_ClientInit(S(address), _VAR(port)) == 0) return false;
    clientPolling = true;
    return true;
}

// The clock moves first, so the polls see the new time. A test may clear serverPolling and call
// the server's poll itself; this function then still advances the clock and ends the frame.
void Node::Frame()
{
    eng.AdvanceClock(kFrameSeconds);
    if (serverPolling) api.Vorlan_ServerPoll();
    if (clientPolling) api.Vorlan_ClientPoll();
    eng.EndFrame();
}

// Defines a script function named after the event, such as "ev3" for k = 3, and hands that name to
// the plug-in. The function captures this, so it must not be called once the node is gone.
void Node::Listen(int k, std::function<void(const EventCall &)> extra)
{
    std::string fn = "ev" + std::to_string(k);
    eng.DefineFunction(fn, [this, k, extra](intptr_t a, intptr_t b, intptr_t c, intptr_t d) -> intptr_t {
        EventCall call{k, a, b, c, d, ""};
        // b is only read when it is a STRING this engine made; anything else
        // (a number, a char pointer) is kept as the word it is.
        const STRING *s = reinterpret_cast<const STRING *>(b);
        if (eng.KnowsString(s) && s->chars) call.text = s->chars;
        // Stored before extra runs, so extra already finds the call in events.
        events.push_back(call);
        if (extra) extra(events.back());
        return 0;
    });
    api.Vorlan_Events(_VAR(k), S(fn));
}

std::vector<EventCall> Node::EventsOf(int k) const
{
    std::vector<EventCall> out;
    for (auto &e : events)
        if (e.event == k) out.push_back(e);
    return out;
}

int Node::ClientId() { return _INT(api.Vorlan_ClientId()); }
int Node::Connection() { return _INT(api.Vorlan_Connection()); }
int Node::ClientsConnected() { return _INT(api.Vorlan_ClientsConnected()); }

// ============================================================================
// Game
// ============================================================================
Game::Game()
{
    InitializeEnetOnce();
    // Clients and raw peers use the port as it stands when they are added. StartServer and
    // AddRawServer may replace it, so add the server first.
    port = FreeUdpPort();
}

Game::~Game()
{
    raws.clear();
    rawServers.clear();
    // Newest first: clients leave before their server.
    while (!nodes.empty()) nodes.pop_back();
}

bool Game::StartServer(Node &n)
{
    for (int attempt = 0; attempt < 10; attempt++) {
        if (attempt > 0) port = FreeUdpPort();
        if (n.StartServer(port)) return true;
    }
    return false;
}

// The nodes are held by pointer, so the returned reference stays valid when more nodes are added.
Node &Game::AddServer(const std::string &name, bool clientToo)
{
    nodes.push_back(std::make_unique<Node>(name));
    Node &n = *nodes.back();
    bool started = StartServer(n);
    if (!started) ADD_FAILURE() << "node " << name << ": Vorlan_ServerInit failed on 10 ports";
    if (clientToo && !n.StartClient(port))
        ADD_FAILURE() << "node " << name << ": Vorlan_ClientInit to itself failed";
    return n;
}

Node &Game::AddClient(const std::string &name)
{
    nodes.push_back(std::make_unique<Node>(name));
    Node &n = *nodes.back();
    if (!n.StartClient(port)) ADD_FAILURE() << "node " << name << ": Vorlan_ClientInit failed";
    return n;
}

Node &Game::AddNode(const std::string &name)
{
    nodes.push_back(std::make_unique<Node>(name));
    return *nodes.back();
}

RawPeer &Game::AddRawPeer(int channels)
{
    raws.push_back(std::make_unique<RawPeer>(port, channels));
    return *raws.back();
}

// One try on the current port and up to nine on new ones. A null Host() marks a failed bind.
RawServer &Game::AddRawServer()
{
    auto r = std::make_unique<RawServer>(port);
    for (int attempt = 1; attempt < 10 && !r->Host(); attempt++) {
        port = FreeUdpPort();
        r = std::make_unique<RawServer>(port);
    }
    if (!r->Host()) Fatal("raw server: no port of 10 could be bound");
    rawServers.push_back(std::move(r));
    return *rawServers.back();
}

void Game::Frame()
{
    for (auto &n : nodes) n->Frame();
    for (auto &r : raws) r->Service();
    for (auto &r : rawServers) r->Service();
}

void Game::Run(int frames)
{
    for (int i = 0; i < frames; i++) Frame();
}

// The condition is tested before each frame and once after the last, so one that already holds
// costs no frame, and maxFrames 0 only tests it.
bool Game::RunUntil(const std::function<bool()> &cond, int maxFrames)
{
    for (int i = 0; i < maxFrames; i++) {
        if (cond()) return true;
        Frame();
    }
    return cond();
}

// Polling clients need a nonzero id and raw peers a connection. Raw peers must also have an id
// when a node polls as server; with only a RawServer nobody is required to hand one out.
bool Game::RunUntilConnected(int maxFrames)
{
    return RunUntil(
        [&] {
            bool serverNode = false;
            for (auto &n : nodes) {
                if (n->clientPolling && n->ClientId() == 0) return false;
                serverNode = serverNode || n->serverPolling;
            }
            for (auto &r : raws)
                if (!r->Connected() || (serverNode && r->Id() == 0)) return false;
            return true;
        },
        maxFrames);
}

// ============================================================================
// RawPeer
// ============================================================================
RawPeer::RawPeer(int port, int channels)
{
    InitializeEnetOnce();
    host_ = enet_host_create(nullptr, 1, (size_t)channels, 0, 0);
    if (!host_) Fatal("raw peer: enet_host_create failed");
    ENetAddress a;
    enet_address_set_host(&a, "127.0.0.1");
    a.port = static_cast<enet_uint16>(port);
    // This only starts the handshake; it completes in later Service calls, which set connected_.
    peer_ = enet_host_connect(host_, &a, (size_t)channels, 0);
    if (!peer_) Fatal("raw peer: enet_host_connect failed");
}

RawPeer::~RawPeer()
{
    // Destroying the host also frees peer_ and sends no notice to the other side. Call Disconnect
    // first if the server should learn of it at once.
    if (host_) enet_host_destroy(host_);
}

// Decodes a received packet into messages (or counts it as undecodable) and releases it.
static void RecordPacket(const ENetEvent &ev, std::vector<RawMessage> *received, int *undecodable)
{
    RawMessage m;
    if (UnpackEnvelopeForTest(ev.packet->data, ev.packet->dataLength, &m)) {
        m.channel = ev.channelID;
        m.reliable = (ev.packet->flags & ENET_PACKET_FLAG_RELIABLE) != 0;
        received->push_back(m);
    } else {
        (*undecodable)++;
    }
    enet_packet_destroy(ev.packet);
}

void RawPeer::Service()
{
    ENetEvent ev;
    // A timeout of 0 never waits; the loop takes what has already arrived and returns.
    while (enet_host_service(host_, &ev, 0) > 0) {
        switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT:
            connected_ = true;
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            size_t before = received.size();
            RecordPacket(ev, &received, &undecodable);
            // Growth shows that the packet was decoded. Without this test, back() could be an
            // older message or read an empty vector.
            if (received.size() > before) {
                const RawMessage &m = received.back();
                // A "SET" message with data "ID:5" sets id_ to 5. The id is kept apart from
                // received, so a test may clear that list and still ask for it.
                if (m.type == "SET" && m.data.rfind("ID:", 0) == 0) id_ = std::atoi(m.data.c_str() + 3);
            }
            break;
        }
        case ENET_EVENT_TYPE_DISCONNECT:
            connected_ = false;
            // Stays set, and so tells a lost or failed connection from one that hasn't come about
            // yet.
            disconnected_ = true;
            break;
        default:
            break;
        }
    }
}

void RawPeer::SendBytes(const void *bytes, size_t size, int channel, bool reliable)
{
    ENetPacket *p = enet_packet_create(bytes, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (!p) return;
    // ENet owns the packet once it is queued; when queuing fails it is still ours to free.
    if (enet_peer_send(peer_, static_cast<enet_uint8>(channel), p) < 0) enet_packet_destroy(p);
    enet_host_flush(host_);
}

// Sends reliably, so messages on one channel arrive in the order sent. The word goes out as given,
// which lets a test claim any sender.
void RawPeer::Send(int word, const std::string &type, const std::string &data, int channel)
{
    std::string image = PackEnvelopeForTest(word, type, data);
    SendBytes(image.data(), image.size(), channel, true);
}

void RawPeer::Disconnect()
{
    enet_peer_disconnect(peer_, 0);
    enet_host_flush(host_);
}

// ============================================================================
// RawServer
// ============================================================================
RawServer::RawServer(int port)
{
    InitializeEnetOnce();
    ENetAddress a;
    a.host = ENET_HOST_ANY;
    a.port = static_cast<enet_uint16>(port);
    host_ = enet_host_create(&a, 64, 2, 0, 0);   // NULL when the port is taken: see Game::AddRawServer
}

RawServer::~RawServer()
{
    if (host_) enet_host_destroy(host_);
}

// Does nothing when the bind failed and host_ is null.
void RawServer::Service()
{
    ENetEvent ev;
    while (host_ && enet_host_service(host_, &ev, 0) > 0) {
        switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT:
            peers.push_back(ev.peer);
            break;
        case ENET_EVENT_TYPE_RECEIVE:
            RecordPacket(ev, &received, &undecodable);
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            disconnects++;
            // The peer's slot belongs to the host and may serve a later connection, so its pointer
            // must leave the list now. The break is needed because erase invalidates the iterator.
            for (auto it = peers.begin(); it != peers.end(); ++it)
                if (*it == ev.peer) { peers.erase(it); break; }
            break;
        default:
            break;
        }
    }
}

void RawServer::SendBytes(ENetPeer *to, const void *bytes, size_t size, int channel, bool reliable)
{
    if (!to || !host_) return;
    ENetPacket *p = enet_packet_create(bytes, size, reliable ? ENET_PACKET_FLAG_RELIABLE : 0);
    if (!p) return;
    if (enet_peer_send(to, static_cast<enet_uint8>(channel), p) < 0) enet_packet_destroy(p);
    enet_host_flush(host_);
}

void RawServer::Send(ENetPeer *to, int word, const std::string &type, const std::string &data, int channel)
{
    std::string image = PackEnvelopeForTest(word, type, data);
    SendBytes(to, image.data(), image.size(), channel, true);
}

}  // namespace harness
