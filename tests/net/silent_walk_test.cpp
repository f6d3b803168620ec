// The outgoing queue of a peer that fell silent, as ENet's own service and
// flush see it, between real nodes on loopback with ENet's clock stepped by
// the test.  This program provides enet_host_service and enet_host_flush
// (exported, so every plug-in copy calls these, which then call ENet's): at
// each call into ENet they look at what the server host has queued to the
// raw peers.  While a peer owes acknowledgements and has sent nothing for
// over a second, its queue must be out of ENet's walk; between the calls it
// is whole and in order, it is delivered in order once the peer answers, and
// it is released when the peer is dropped.  A batch peer that falls silent
// gets no entity state queued at all until it is heard again.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <enet/enet.h>
#include <enet/list.h>
#include <enet/time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../entities/entity_helpers.h"

using harness::Game;
using harness::Node;
using harness::RawMessage;
using harness::RawPeer;

namespace {

// The raw peers watched: the server host's peer of each is found through
// the raw peer's own (its outgoing peer id is its slot at the server).
struct Watched {
    RawPeer *raw = nullptr;
    size_t inWalk = 0;   // the most commands queued to it that ENet's service or flush was handed
    int calls = 0;       // the server host's calls into ENet while watching
};
std::vector<Watched *> gWatched;
std::vector<ENetHost *> gRawHosts;   // the test's own hosts, which are not looked at
bool gWatching = false;
ENetHost *gServer = nullptr;         // the host whose peer slots held the watched connections

ENetPeer *ServerPeerOf(ENetHost *h, const RawPeer &r)
{
    const ENetPeer *own = r.Peer();
    if (!own || own->outgoingPeerID >= h->peerCount) return nullptr;
    ENetPeer *p = &h->peers[own->outgoingPeerID];
    return p->connectID == own->connectID ? p : nullptr;
}

bool IsRawHost(ENetHost *h)
{
    for (const ENetHost *r : gRawHosts)
        if (r == h) return true;
    return false;
}

void LookAtWalk(ENetHost *h)
{
    if (!gWatching || IsRawHost(h)) return;
    for (Watched *w : gWatched) {
        ENetPeer *p = ServerPeerOf(h, *w->raw);
        if (!p) continue;
        gServer = h;
        w->calls++;
        size_t n = enet_list_size(&p->outgoingCommands);
        if (n > w->inWalk) w->inWalk = n;
    }
}

}  // namespace

extern "C" int enet_host_service(ENetHost *h, ENetEvent *event, enet_uint32 timeout)
{
    using Service = int (*)(ENetHost *, ENetEvent *, enet_uint32);
    static Service real = reinterpret_cast<Service>(dlsym(RTLD_NEXT, "enet_host_service"));
    LookAtWalk(h);
    return real(h, event, timeout);
}

extern "C" void enet_host_flush(ENetHost *h)
{
    using Flush = void (*)(ENetHost *);
    static Flush real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, "enet_host_flush"));
    LookAtWalk(h);
    real(h);
}

namespace {

std::vector<int> NumbersOf(const RawPeer &r)
{
    std::vector<int> n;
    for (const RawMessage &m : r.received)
        if (m.type == "USR" && m.data.rfind("12:", 0) == 0) n.push_back(std::stoi(m.data.substr(3, 6)));
    return n;
}

// The reliable commands queued to p keep their order: on each channel each
// sequence number follows the one before it.
bool QueuedInOrder(ENetPeer *p)
{
    std::vector<int> last(p->channelCount, -1);
    for (ENetListIterator it = enet_list_begin(&p->outgoingCommands); it != enet_list_end(&p->outgoingCommands);
         it = enet_list_next(it)) {
        const ENetOutgoingCommand *c = reinterpret_cast<const ENetOutgoingCommand *>(it);
        if (!(c->command.header.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) || !c->packet) continue;
        int ch = c->command.header.channelID;
        if (ch >= (int)last.size()) return false;
        if (last[ch] >= 0 && c->reliableSequenceNumber != (enet_uint16)(last[ch] + 1)) return false;
        last[ch] = c->reliableSequenceNumber;
    }
    return true;
}

// Ends the watch however the test ends, before the game goes.
struct WatchEnds {
    ~WatchEnds()
    {
        gWatching = false;
        gWatched.clear();
        gRawHosts.clear();
        gServer = nullptr;
    }
};

int gFreed = 0;
void ENET_CALLBACK CountFree(ENetPacket *) { gFreed++; }

// The packets queued to p, in flight or not, each marked to be counted when
// ENet frees it; their number.
size_t MarkPackets(ENetPeer *p)
{
    std::set<ENetPacket *> seen;
    for (ENetList *q : {&p->outgoingCommands, &p->sentReliableCommands})
        for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it)) {
            ENetPacket *k = reinterpret_cast<ENetOutgoingCommand *>(it)->packet;
            if (k && !k->freeCallback && seen.insert(k).second) k->freeCallback = CountFree;
        }
    return seen.size();
}

}  // namespace

// The server owes two raw peers 600 reliable messages each, more than
// ENet's send window takes, and they stop answering; a third one plays on.
// Past a second of silence their queues are out of every service and flush
// of the server host (before, ENet walked them whole in each); after every
// poll they are back, in order.  The one that answers again gets every
// message once and in order; the other one is dropped at the detection
// time, with one disconnect event, and every packet queued to it is freed.
TEST(SilentPeers, TheQueueOfASilentPeerIsOutOfENetsWalkAndComesBackOrGoes)
{
    Game g;
    WatchEnds watchEnds;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(3));
    srv.Listen(5);
    RawPeer &stalled = g.AddRawPeer();
    RawPeer &gone = g.AddRawPeer();
    RawPeer &player = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    for (RawPeer *r : {&stalled, &gone, &player}) r->Send(0, "CAP", "0");
    g.Run(5);
    const int stalledId = stalled.Id(), goneId = gone.Id();
    // A command sent at ENet time 0 never times out: step past it.
    enet_time_set(enet_time_get() + 1000);
    g.Run(2);

    // Out of the frame loop: nobody services them now.
    std::unique_ptr<RawPeer> stalledOwn = std::move(g.raws[0]), goneOwn = std::move(g.raws[1]);
    g.raws.erase(g.raws.begin(), g.raws.begin() + 2);

    const int kMessages = 600;
    const std::string pad(240, 'p');
    for (int i = 0; i < kMessages; i++) {
        std::string text = std::to_string(100000 + i).substr(1) + pad;
        srv.api.Vorlan_ServerSend(_VAR(stalledId), _VAR(12), srv.S(text));
        srv.api.Vorlan_ServerSend(_VAR(goneId), _VAR(12), srv.S(text));
        if (i % 100 == 99) g.Frame();
    }
    g.Run(3);

    Watched ws, wg;
    ws.raw = &stalled;
    wg.raw = &gone;
    gWatched = {&ws, &wg};
    gRawHosts = {stalled.Host(), gone.Host(), player.Host()};

    // The silence passes a second; the time-out (3 s) is still far.
    enet_time_set(enet_time_get() + 1200);
    gWatching = true;
    size_t queuedStalled = 0, queuedGone = 0;
    bool inOrder = true;
    for (int f = 0; f < 8; f++) {
        g.Frame();
        ASSERT_NE(gServer, nullptr);
        ENetPeer *s = ServerPeerOf(gServer, stalled), *o = ServerPeerOf(gServer, gone);
        ASSERT_TRUE(s && o);
        queuedStalled = enet_list_size(&s->outgoingCommands);
        queuedGone = enet_list_size(&o->outgoingCommands);
        inOrder = inOrder && QueuedInOrder(s) && QueuedInOrder(o);
    }
    gWatching = false;
    ASSERT_GT(ws.calls, 0);
    EXPECT_GT(queuedStalled, 0u) << "more than the send window was owed";
    EXPECT_GT(queuedGone, 0u);
    EXPECT_EQ(ws.inWalk, 0u) << "what is queued to a silent peer was in ENet's walk";
    EXPECT_EQ(wg.inWalk, 0u) << "what is queued to a silent peer was in ENet's walk";
    EXPECT_TRUE(inOrder) << "the queues come back in order after every service and flush";

    // The stalled peer answers again: from then on it is served as before,
    // and gets everything once and in order.
    std::vector<int> upto;
    for (int i = 0; i < kMessages; i++) upto.push_back(i);
    g.raws.push_back(std::move(stalledOwn));
    ASSERT_TRUE(g.RunUntil([&] { return NumbersOf(stalled).size() >= (size_t)kMessages; }, 2000));
    EXPECT_EQ(NumbersOf(stalled), upto) << "once each, in order";
    ASSERT_TRUE(g.RunUntil([&] {
        ENetPeer *s = ServerPeerOf(gServer, stalled);
        return s && enet_list_empty(&s->sentReliableCommands);
    }, 400));

    // The other one is dropped at the detection time: every packet queued to
    // it goes, and its departure is told once.
    ENetPeer *o = ServerPeerOf(gServer, gone);
    ASSERT_NE(o, nullptr);
    gFreed = 0;
    const size_t marked = MarkPackets(o);
    EXPECT_GT(marked, 0u);
    enet_time_set(enet_time_get() + 3500);
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(5).empty(); }, 400));
    g.Run(5);
    EXPECT_EQ((size_t)gFreed, marked) << "every packet queued to the dropped peer is freed";
    ASSERT_EQ(srv.EventsOf(5).size(), 1u);
    EXPECT_EQ(srv.EventsOf(5)[0].sender(), _VAR(goneId));
    EXPECT_FALSE(stalled.Disconnected());
    EXPECT_FALSE(player.Disconnected());
    EXPECT_EQ(srv.ClientsConnected(), 2);
}

namespace {

// The x of every EUT item in p's EUB messages, oldest first.
std::vector<double> BatchedX(const RawPeer &p)
{
    std::vector<double> xs;
    for (const RawMessage &m : p.received) {
        if (m.type != "EUB") continue;
        for (size_t at = 0; m.data.size() - at >= 3;) {
            int kind = (unsigned char)m.data[at];
            size_t n = (unsigned char)m.data[at + 1] | (size_t)(unsigned char)m.data[at + 2] << 8;
            at += 3;
            if (m.data.size() - at < n) break;
            ent::Eut u;
            if (kind == 1 && ent::DecodeEut(m.data.substr(at, n), &u) && !u.reals.empty()) xs.push_back(u.reals[0]);
            at += n;
        }
    }
    return xs;
}

// The commands queued to p that carry a packet, in flight or not.
size_t QueuedPackets(ENetPeer *p)
{
    size_t n = 0;
    for (ENetList *q : {&p->outgoingCommands, &p->sentReliableCommands})
        for (ENetListIterator it = enet_list_begin(q); it != enet_list_end(q); it = enet_list_next(it))
            if (reinterpret_cast<ENetOutgoingCommand *>(it)->packet) n++;
    return n;
}

}  // namespace

// Two raw peers that announced fresh state (unreliable batches on the
// state channel, which no backlog holds) watch a tracked entity move on the
// server on every frame; one falls silent.  Past a second of silence the
// server queues it no state at all (before, every poll queued one more
// batch to it, to pile up unsent for the seconds until its time-out) while
// the other one keeps getting every move.  When the silent
// one is heard again, the newest position reaches it at once, not the
// backlog of every move it missed.
TEST(SilentPeers, ABatchPeerThatFallsSilentIsOwedItsStateAndGetsOnlyTheNewestBack)
{
    Game g;
    WatchEnds watchEnds;
    Node &srv = g.AddServer();
    srv.api.Vorlan_SetTimeout(_VAR(5));
    RawPeer &quiet = g.AddRawPeer(3);
    RawPeer &player = g.AddRawPeer(3);
    ASSERT_TRUE(g.RunUntilConnected());
    for (RawPeer *r : {&quiet, &player}) r->Send(r->Id() * 64, "CAP", "7");
    auto announced = [](const RawPeer &r) {
        for (const RawMessage &m : r.received)
            if (m.type == "CAP") return true;
        return false;
    };
    ASSERT_TRUE(g.RunUntil([&] { return announced(quiet) && announced(player); }, 300));
    ENTITY *e = ent::Create(srv, "mover.mdl", 0, 0, 0);
    srv.api.Vorlan_TrackEntity(e, _VAR(1));
    g.Run(10);
    // A command sent at ENet time 0 never times out: step past it.
    enet_time_set(enet_time_get() + 1000);
    g.Run(2);

    Watched wq;
    wq.raw = &quiet;
    gWatched = {&wq};
    gRawHosts = {quiet.Host(), player.Host()};
    gWatching = true;

    // Out of the frame loop: it reads nothing and answers nothing now.  One
    // move is sent to it; a second later the server's ping to it stays
    // unacknowledged.
    std::unique_ptr<RawPeer> quietOwn = std::move(g.raws[0]);
    g.raws.erase(g.raws.begin());
    e->word[4] = _VAR(1);
    g.Frame();
    g.Run(2);
    ASSERT_NE(gServer, nullptr);
    ENetPeer *q = ServerPeerOf(gServer, quiet);
    ASSERT_NE(q, nullptr);
    enet_time_set(enet_time_get() + 1200);
    g.Run(2);
    ASSERT_FALSE(enet_list_empty(&q->sentReliableCommands)) << "it owes an acknowledgement";
    const size_t queuedAtSilence = QueuedPackets(q);
    player.received.clear();
    const int kMoves = 30;
    for (int k = 2; k <= kMoves; k++) {
        e->word[4] = _VAR(k);
        g.Frame();
    }
    g.Run(3);
    EXPECT_EQ(QueuedPackets(q), queuedAtSilence) << "state was queued to a silent peer";
    std::vector<double> seen = BatchedX(player);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (double)kMoves);
    EXPECT_GE(seen.size(), (size_t)kMoves - 3) << "the peer that answers gets every move";

    // Heard again: the newest position arrives, with at most the move sent
    // before the silence.
    gWatching = false;
    quietOwn->received.clear();
    g.raws.push_back(std::move(quietOwn));
    ASSERT_TRUE(g.RunUntil([&] {
        std::vector<double> xs = BatchedX(quiet);
        return !xs.empty() && xs.back() == (double)kMoves;
    }, 300));
    g.Run(10);
    std::vector<double> back = BatchedX(quiet);
    EXPECT_EQ(back.back(), (double)kMoves);
    EXPECT_LE(back.size(), 3u) << "the moves it missed were queued to it";
    EXPECT_FALSE(quiet.Disconnected());
    EXPECT_FALSE(player.Disconnected());
}
