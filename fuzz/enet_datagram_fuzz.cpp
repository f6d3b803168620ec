// Malformed ENet datagrams at a server host: truncated headers, bad peer and
// session ids, zero-length, overlapping and oversized fragments, fragment
// counts larger than the total length, connect floods, and well-formed
// reliable packets, sent from raw UDP sockets on loopback to the server host
// (its own Vorlan_ServerPoll takes them).
//
// What must hold after every input: the two honest clients (the fuzz
// world's client 1 and 2) are still connected and the server still answers
// them; and what the server holds for its peers (incoming commands, their
// packets and fragment maps, dispatched commands) stays under
// kHeldBytesBound.
//
// The senders: an attacker that made a proper ENet connection (so its
// datagrams carry a valid peer id and session, and its fragments reach the
// channel queues), and kStrangers plain UDP sockets that never finished a
// handshake.  Each input starts with a fresh attacker connection and ends
// with it gone and every half-open peer reset, so an input replays alike.
//
// Input: steps, each an op byte and its arguments (see Step).  With
// VORLAN_FUZZ_TRACE set, the bytes held after every step are printed.
#include "fuzz_common.h"
#include "fuzz_messages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <enet/protocol.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr int kStrangers = 4;          // plain UDP sockets that send without a connection
constexpr int kMaxSteps = 64;          // steps taken from one input
constexpr size_t kDatagram = 1400;     // what the senders put into one datagram at most
// How long the honest round trip may take.  A time, not a count of polls:
// a command ENet must send again (a client's first message that shared a
// datagram with the acknowledgement of its connect is refused once and
// resent) comes back after ENet's first retry interval, 500 ms before any
// round trip is known, however fast the polls run.
constexpr int kHonestMs = 3000;

// What the server may hold for all its peers together: every peer at
// ENet's waiting limit with one packet of the largest size on its way (the
// datagram guard refuses fragments whose count does not fit their length,
// so no fragment map is larger than that packet's).  A run past it fails;
// VORLAN_FUZZ_HOLD_BOUND=0 reports inputs past it (and the peak) instead.
constexpr size_t kHeldBytesBound = (size_t)SERVER_PEERS * (SERVER_WAITING_LIMIT + SERVER_PACKET_LIMIT);

struct Attack {
    int strangers[kStrangers] = {-1, -1, -1, -1};
    ENetHost *host = nullptr;    // the attacker's own ENet host
    ENetPeer *peer = nullptr;    // its peer of the server
    uint32_t connectId = 1;      // connect ids of the strangers' floods
    size_t peak = 0;             // most bytes held at once, over the run
    size_t inputPeak = 0;        // most bytes held at once during this input
    size_t reported = 0;         // the last peak past the bound that was told
    long pastBound = 0;          // inputs that went past the bound
    bool enforce = false;
};

Attack &A() { static Attack a; return a; }

void Report() {
    Attack &a = A();
    fprintf(stderr, "enet_datagram: peak held %zu bytes (bound %zu); %ld inputs past the bound\n", a.peak,
            kHeldBytesBound, a.pastBound);
}

[[noreturn]] void Fail(const char *what) {
    fprintf(stderr, "enet_datagram: %s\n", what);
    Report();
    abort();
}

int Stranger() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) Fail("no UDP socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr *)&a, sizeof a) != 0) Fail("cannot bind a UDP socket");
    fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
    return s;
}

void SendFrom(int sock, const std::string &bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = fuzz::W().serverAddress.host;
    to.sin_port = htons(fuzz::W().serverAddress.port);
    sendto(sock, bytes.data(), bytes.size(), 0, (sockaddr *)&to, sizeof to);
}

// What the server holds for one incoming command.
size_t CommandBytes(const ENetIncomingCommand *c) {
    size_t n = sizeof *c;
    if (c->packet) n += sizeof *c->packet + c->packet->dataLength;
    if (c->fragments) n += (c->fragmentCount + 31) / 32 * sizeof(enet_uint32);
    return n;
}

size_t ListBytes(ENetList *list) {
    size_t n = 0;
    for (ENetListIterator it = enet_list_begin(list); it != enet_list_end(list); it = enet_list_next(it))
        n += CommandBytes((const ENetIncomingCommand *)it);
    return n;
}

size_t HeldBytes() {
    size_t n = 0;
    for (size_t i = 0; i < serverhost->peerCount; i++) {
        ENetPeer *p = &serverhost->peers[i];
        if (p->state == ENET_PEER_STATE_DISCONNECTED) continue;
        n += ListBytes(&p->dispatchedCommands);
        for (size_t c = 0; c < p->channelCount; c++) {
            n += ListBytes(&p->channels[c].incomingReliableCommands);
            n += ListBytes(&p->channels[c].incomingUnreliableCommands);
        }
    }
    return n;
}

void Measure() {
    Attack &a = A();
    size_t held = HeldBytes();
    if (held > a.peak) a.peak = held;
    if (held > a.inputPeak) a.inputPeak = held;
    if (held > kHeldBytesBound) {
        if (a.enforce) Fail("the server holds more than kHeldBytesBound for its peers");
        if (held > 2 * a.reported) {
            fprintf(stderr, "enet_datagram: held %zu bytes, past the bound of %zu\n", held, kHeldBytesBound);
            a.reported = held;
        }
    }
}

// One frame: the server's poll (which alone takes the server host's
// events), every client host serviced (what they receive dropped), the
// strangers' answers read away.
void Frame() {
    Vorlan_ServerPoll();
    ENetEvent e;
    Attack &a = A();
    for (ENetHost *h : {clienthost, fuzz::W().rawhost, a.host}) {
        for (int guard = 0; h && guard < 256 && enet_host_service(h, &e, 0) > 0; guard++)
            if (e.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(e.packet);
    }
    char sink[2048];
    for (int s : a.strangers)
        for (int guard = 0; guard < 256 && recv(s, sink, sizeof sink, 0) > 0; guard++) {}
    Measure();
}

// The attacker connects properly and the server records it.
void ConnectAttacker() {
    Attack &a = A();
    if (a.host) enet_host_destroy(a.host);
    a.host = enet_host_create(NULL, 1, CLIENT_CHANNELS, 0, 0);
    if (!a.host) Fail("no attacker host");
    a.peer = enet_host_connect(a.host, &fuzz::W().serverAddress, CLIENT_CHANNELS, 0);
    if (!a.peer) Fail("attacker cannot connect");
    for (int round = 0; round < 5000; round++) {
        Frame();
        if (fuzz::Connected(a.peer)) {
            for (int id = 3; id < CLIENT_TABLE_SIZE; id++)
                if (Clients[id] && fuzz::Connected(Clients[id])) return;
        }
        usleep(100);
    }
    Fail("the attacker's connection was never recorded");
}

// The attacker leaves, every peer the server did not record is reset, and
// the server's records are the honest two again.
void EndAttack() {
    Attack &a = A();
    if (a.host) {
        if (a.peer && a.peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(a.peer, 0);
        enet_host_flush(a.host);
        enet_host_destroy(a.host);
        a.host = nullptr;
        a.peer = nullptr;
    }
    for (int round = 0; round < 400; round++) {
        bool others = false;
        for (int id = 3; id < CLIENT_TABLE_SIZE; id++) others |= Clients[id] != nullptr;
        if (!others) break;
        Frame();
        usleep(50);
    }
    // A recorded peer that no longer answers (a handshake the fuzzer
    // finished) goes through the script's own drop.
    for (int id = 3; id < CLIENT_TABLE_SIZE; id++)
        if (Clients[id]) Vorlan_Disconnect(_VAR(id));
    for (int round = 0; round < 40; round++) Frame();
    for (size_t i = 0; i < serverhost->peerCount; i++) {
        ENetPeer *p = &serverhost->peers[i];
        bool recorded = false;
        for (int id = 1; id < CLIENT_TABLE_SIZE; id++) recorded |= Clients[id] == p;
        if (!recorded && p->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_reset(p);
    }
}

// ---- datagrams -----------------------------------------------------------------
// A protocol header: the peer id word (id and session), with a sent time,
// which ENet needs before it takes a command that asks for an acknowledgement.
std::string Header(uint16_t peerId) {
    std::string s(4, '\0');
    uint16_t net = htons((uint16_t)(peerId | ENET_PROTOCOL_HEADER_FLAG_SENT_TIME));
    uint16_t sent = htons((uint16_t)enet_time_get());
    memcpy(&s[0], &net, 2);
    memcpy(&s[2], &sent, 2);
    return s;
}

// The peer id word of the attacker's peer (peer id and session as the
// server gave them), or a forged one.
uint16_t AttackerPeerId(bool badSession, bool badPeer, uint16_t noise) {
    ENetPeer *p = A().peer;
    uint16_t id = p ? p->outgoingPeerID : 0;
    uint8_t session = p ? p->outgoingSessionID : 0;
    if (badSession) session = (uint8_t)(session + 1 + noise % 3);
    if (badPeer) id = (uint16_t)(noise & ENET_PROTOCOL_MAXIMUM_PEER_ID);
    return (uint16_t)(id | ((session & 3) << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
}

template <typename T> std::string Bytes(const T &v) { return std::string((const char *)&v, sizeof v); }

int AttackerSocket() { return A().host ? (int)A().host->socket : A().strangers[0]; }

// Sends commands (each one whole) in datagrams of at most kDatagram bytes.
void SendCommands(int sock, const std::string &header, const std::vector<std::string> &commands) {
    std::string datagram = header;
    for (const std::string &c : commands) {
        if (datagram.size() > header.size() && datagram.size() + c.size() > kDatagram) {
            SendFrom(sock, datagram);
            datagram = header;
        }
        datagram += c;
    }
    if (datagram.size() > header.size()) SendFrom(sock, datagram);
}

// Fragments from the attacker: kind bit 0 unreliable fragments; bit 1 each
// command starts a packet of its own (many unfinished packets), else they
// are fragments of one; bit 2 overlapping offsets; bit 3 zero-length
// fragments; bits 4-5 channel (2 and 3 do not exist); bit 6 a wrong
// session, bit 7 a peer id of the fuzzer's.
void StepFragments(fuzz::Reader &in) {
    uint8_t kind = in.U8();
    int count = 1 + in.U8() % 48;
    uint16_t seq = in.U16();
    uint32_t fragmentCount = in.U32(), totalLength = in.U32();
    uint16_t chunk = (uint16_t)(in.U16() % 1200), noise = in.U16();
    uint8_t fill = in.U8();
    bool unreliable = kind & 1, many = kind & 2, overlap = kind & 4, empty = kind & 8;
    uint8_t channel = (kind >> 4) & 3;
    std::vector<std::string> commands;
    for (int i = 0; i < count; i++) {
        ENetProtocolSendFragment f{};
        f.header.command = (uint8_t)(unreliable ? ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT
                                                : ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE);
        f.header.channelID = channel;
        uint16_t start = (uint16_t)(seq + (many ? i : 0));
        // A reliable command's own number: one per fragment, as ENet numbers them.
        f.header.reliableSequenceNumber = htons((uint16_t)(unreliable ? seq : seq + i));
        f.startSequenceNumber = htons(start);
        size_t len = empty ? 0 : chunk;
        f.dataLength = htons((uint16_t)len);
        f.fragmentCount = htonl(fragmentCount);
        f.fragmentNumber = htonl(many ? 0 : (uint32_t)i);
        f.totalLength = htonl(totalLength);
        uint32_t offset = many ? 0 : (uint32_t)(overlap ? i * (chunk / 2) : i * chunk);
        f.fragmentOffset = htonl(offset);
        commands.push_back(Bytes(f) + std::string(len, (char)(fill + i)));
    }
    SendCommands(AttackerSocket(), Header(AttackerPeerId(kind & 0x40, kind & 0x80, noise)), commands);
}

// A flood of connects from the strangers: count, then the fields every
// connect carries (mtu, window, channel count), the same connect id again
// when bit 0 of how is set.
void StepConnectFlood(fuzz::Reader &in) {
    Attack &a = A();
    int count = 1 + in.U8() % 96;
    uint8_t how = in.U8();
    uint32_t mtu = in.U32(), window = in.U32(), channels = in.U32();
    for (int i = 0; i < count; i++) {
        ENetProtocolConnect c{};
        c.header.command = ENET_PROTOCOL_COMMAND_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
        c.header.channelID = 0xFF;
        c.header.reliableSequenceNumber = htons(1);
        c.outgoingPeerID = htons((uint16_t)i);
        c.incomingSessionID = 0xFF;
        c.outgoingSessionID = 0xFF;
        c.mtu = htonl((how & 2) ? mtu : 1400);
        c.windowSize = htonl((how & 4) ? window : 32768);
        c.channelCount = htonl((how & 8) ? channels : CLIENT_CHANNELS);
        c.connectID = htonl((how & 1) ? a.connectId : a.connectId + (uint32_t)i);
        std::string datagram = Header(ENET_PROTOCOL_MAXIMUM_PEER_ID) + Bytes(c);
        SendFrom(a.strangers[i % kStrangers], datagram);
        if (i % 16 == 15) Frame();
    }
    a.connectId += (uint32_t)count;
}

// Whatever bytes the input holds, as one datagram: from a stranger or from
// the attacker's socket (then with the attacker's header in front when bit
// 3 is set).  Short ones are truncated headers.
void StepRaw(fuzz::Reader &in) {
    uint8_t from = in.U8();
    size_t len = in.U16() % (kDatagram + 1);
    std::string bytes;
    for (size_t i = 0; i < len && !in.Empty(); i++) bytes += (char)in.U8();
    if (from & 8) bytes = Header(AttackerPeerId(false, false, 0)) + bytes;
    int sock = (from & 4) ? AttackerSocket() : A().strangers[from % kStrangers];
    SendFrom(sock, bytes);
}

// A whole command of a kind the input names, from the attacker, cut at a
// length the input gives: truncated commands and command headers.
void StepTruncated(fuzz::Reader &in) {
    uint8_t command = in.U8();
    uint16_t cut = in.U16(), seq = in.U16();
    ENetProtocol p{};
    p.header.command = (uint8_t)((command & 0x0f) | (command & 0xc0));
    p.header.channelID = (uint8_t)(command >> 4 & 3);
    p.header.reliableSequenceNumber = htons(seq);
    size_t size = enet_protocol_command_size((uint8_t)(command & 0x0f));
    if (size == 0 || size > sizeof p) size = sizeof p.header;
    std::string c((const char *)&p, size);
    for (size_t i = sizeof p.header; i < size; i++) c[i] = (char)in.U8();
    c.resize(std::min<size_t>(c.size(), cut % (size + 1)));
    SendFrom(AttackerSocket(), Header(AttackerPeerId(command & 0x40 ? true : false, false, seq)) + c);
}

// A well-formed reliable packet from the attacker with the input's bytes
// (a Vorlan envelope or not), or a send to a peer id of the fuzzer's.
void StepReliable(fuzz::Reader &in) {
    uint8_t how = in.U8();
    uint16_t seq = in.U16(), peer = in.U16();
    std::string data = in.Text();
    ENetProtocolSendReliable r{};
    r.header.command = ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    r.header.channelID = how & 1;
    r.header.reliableSequenceNumber = htons((how & 2) ? seq : (uint16_t)(1 + seq % 4));
    r.dataLength = htons((uint16_t)((how & 4) ? seq : data.size()));
    uint16_t id = (how & 8) ? (uint16_t)(peer & 0x3fff) : AttackerPeerId(false, false, 0);
    int sock = (how & 16) ? A().strangers[how >> 6] : AttackerSocket();
    SendFrom(sock, Header(id) + Bytes(r) + data);
}

void Step(fuzz::Reader &in) {
    switch (in.U8() % 6) {
    case 0: StepFragments(in); break;
    case 1: StepConnectFlood(in); break;
    case 2: StepRaw(in); break;
    case 3: StepTruncated(in); break;
    case 4: StepReliable(in); break;
    default: {   // time passes: a few frames
        int frames = 1 + in.U8() % 8;
        for (int k = 0; k < frames; k++) Frame();
        break;
    }
    }
    Frame();
}

// Both honest clients are connected at both ends, and the server answers
// each of them: a ping from each is acknowledged within kHonestMs.
void CheckHonest() {
    fuzz::World &w = fuzz::W();
    if (!fuzz::Connected(serverpeer) || !fuzz::Connected(w.rawpeer)) Fail("an honest client lost its connection");
    if (!Clients[1] || !Clients[2] || !fuzz::Connected(Clients[1]) || !fuzz::Connected(Clients[2]))
        Fail("the server dropped an honest client");
    for (ENetPeer *p : {serverpeer, w.rawpeer}) {
        enet_peer_ping(p);
        enet_host_flush(p->host);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHonestMs);
        bool answered = false;
        while (!answered && std::chrono::steady_clock::now() < until) {
            Frame();
            answered = enet_list_empty(&p->sentReliableCommands) && enet_list_empty(&p->outgoingCommands);
            if (!answered) usleep(20);
        }
        if (!answered) Fail("the server no longer answers an honest client");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Setup();
    Attack &a = A();
    if (a.strangers[0] < 0) {
        for (int &s : a.strangers) s = Stranger();
        // The limits and the intercept (held queue, datagram guard) the
        // product's server host runs with.
        serverhost->maximumPacketSize = (size_t)SERVER_PACKET_LIMIT;
        serverhost->maximumWaitingData = (size_t)SERVER_WAITING_LIMIT;
        PollAttachHost(serverhost);
        const char *hold = getenv("VORLAN_FUZZ_HOLD_BOUND");
        a.enforce = !(hold && strcmp(hold, "0") == 0);
        atexit(Report);
    }
    isServer = 1;
    isServerOnly = 1;
    VorlanId = 0;
    verbose = BUG_NEWS;
    fuzz::EnsureLinks();
    fuzz::ResetEntities();
    fuzz::Populate();
    ConnectAttacker();
    a.inputPeak = 0;
    fuzz::Reader in(data, size);
    static const bool trace = getenv("VORLAN_FUZZ_TRACE") != nullptr;
    for (int step = 0; step < kMaxSteps && !in.Empty(); step++) {
        Step(in);
        if (trace) fprintf(stderr, "enet_datagram: step %d: held %zu bytes, attacker %s\n", step, HeldBytes(),
                           fuzz::Connected(a.peer) ? "connected" : "gone");
    }
    if (a.inputPeak > kHeldBytesBound) a.pastBound++;
    CheckHonest();
    EndAttack();
    fuzz::EndInput();
    return 0;
}
