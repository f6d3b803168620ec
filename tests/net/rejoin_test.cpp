// Rejoin: a client whose link drops for a while comes back into its own
// slot, with its id and its entities, and the others see "rejoined" (event
// 9) instead of a leave and a join; after the grace time the departure and
// the cleanup run as they always did.
//
// Time is virtual: this program provides clock_gettime (the plug-in copies'
// timestamp(), which the grace time counts) and gettimeofday (ENet's clock,
// which its time-outs and the link simulator count), both stepped by the
// frames, so a link that is down for 5 s takes 320 frames and no waiting.
// The link is c1's own link simulator: 100% loss cuts everything c1
// receives and every message it sends (only ENet's own connects and pings
// still leave, and nothing comes back), 0 restores it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "virtual_clock.h"

using harness::Game;
using harness::Node;
using harness::RawPeer;


extern "C" int gettimeofday(struct timeval *tv, void *)
{
    struct timespec ts;
    if (gVirtualClock.load()) {
        long long ns = gVirtualNs.load();
        ts.tv_sec = (time_t)(ns / 1000000000LL);
        ts.tv_nsec = (long)(ns % 1000000000LL);
    } else {
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    }
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
    return 0;
}

// Every node of this process shares one ENet, and Vorlan_ClientInit sets
// ENet's clock back to 0: a redialling client would move the server's clock
// too (its time-outs with it), which separate processes never do.  Here the
// clock stays on gettimeofday's virtual time.
extern "C" void enet_time_set(enet_uint32) {}

namespace {

constexpr long long kFrameNs = 1000000000LL / 64;   // harness::kFrameSeconds
constexpr int kFramesPerSecond = 64;

// A UDP relay on loopback between a client and the server that passes every
// datagram at once and keeps a copy of its bytes: what a listener on the
// path sees.  Each client socket gets a socket of its own toward the server,
// as behind a NAT.
class Tap {
public:
    explicit Tap(int serverPort)
    {
        front_ = Bound();
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(front_, (sockaddr *)&a, &len);
        port = ntohs(a.sin_port);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons((uint16_t)serverPort);
    }
    ~Tap()
    {
        close(front_);
        for (const Route &r : routes_) close(r.back);
    }
    int port = 0;
    std::string seen;   // every datagram's bytes, both ways, one after the other

    void Service()
    {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n;
        while ((n = recvfrom(front_, buf, sizeof buf, 0, (sockaddr *)&from, &len)) > 0) {
            seen.append(buf, (size_t)n);
            sendto(RouteOf(from).back, buf, (size_t)n, 0, (sockaddr *)&server_, sizeof server_);
            len = sizeof from;
        }
        for (const Route &r : routes_)
            while ((n = recv(r.back, buf, sizeof buf, 0)) > 0) {
                seen.append(buf, (size_t)n);
                sendto(front_, buf, (size_t)n, 0, (const sockaddr *)&r.client, sizeof r.client);
            }
    }

private:
    struct Route {
        sockaddr_in client;
        int back;
    };
    static int Bound()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }
    const Route &RouteOf(const sockaddr_in &client)
    {
        for (const Route &r : routes_)
            if (r.client.sin_port == client.sin_port && r.client.sin_addr.s_addr == client.sin_addr.s_addr) return r;
        routes_.push_back(Route{client, Bound()});
        return routes_.back();
    }
    int front_ = -1;
    sockaddr_in server_{};
    std::vector<Route> routes_;
};

ENTITY *WithServerPart(Node &n, int s)
{
    for (ENTITY *e : n.eng.Entities())
        if (e->word[ENTITY_WORD_CLIENT_ID] > 0 && e->word[ENTITY_WORD_CLIENT_ID] / 1000 == s) return e;
    return nullptr;
}

struct Rejoin : ::testing::Test {
    Game g;
    Node *srv = nullptr;
    Node *c1 = nullptr;   // the player whose link drops
    Node *c2 = nullptr;   // a player who watches
    bool redial = false;  // c1 starts a new connection whenever its last one ended (a game's script would)
    std::unique_ptr<Tap> tap;   // set: c1 connects through it
    int c1Port = 0;             // where c1 connects: the server's port or the tap's

    void SetUp() override { StartVirtualClock(); }
    void TearDown() override { StopVirtualClock(); }

    // A server with the cleanup on (so a departure that is not put off shows
    // at once), detection time 1 s, and rejoin for `grace` seconds (0: off);
    // c1 is the player whose link drops, c2 watches.  level: the security
    // level of all three; tapped: c1's datagrams pass a Tap.
    void Start(int grace, int level = 0, bool tapped = false)
    {
        srv = &g.AddNode("server");
        if (level) srv->api.Vorlan_SetServerIdentity(srv->S(std::string(64, '7')));
        srv->api.Vorlan_SetSecurity(_VAR(level));
        srv->api.Vorlan_SetTimeout(_VAR(1));
        srv->api.Vorlan_SetCleanup(_VAR(1));
        srv->api.Vorlan_SetRejoin(_VAR(grace));
        ASSERT_TRUE(g.StartServer(*srv));
        for (int k : {1, 4, 5, 9}) srv->Listen(k);
        c1 = &g.AddNode("c1");
        c2 = &g.AddNode("c2");
        for (Node *c : {c1, c2}) {
            c->api.Vorlan_SetSecurity(_VAR(level));
            c->api.Vorlan_SetTimeout(_VAR(1));
            c->Listen(2);
        }
        if (tapped) tap = std::make_unique<Tap>(g.port);
        c1Port = tapped ? tap->port : g.port;
        ASSERT_TRUE(c1->StartClient(c1Port));
        ASSERT_TRUE(c2->StartClient(g.port));
        ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0 && c2->ClientId() != 0; }, 400));
    }

    // The link of c1 goes down / comes back.
    void LinkDown(bool down)
    {
        ASSERT_EQ(c1->api.Vorlan_SimulateLink(0, _VAR(down ? 100 : 0), 0, 0, 0), _VAR(1));
    }

    void Step()
    {
        gVirtualNs += kFrameNs;
        // The tap passes what each node sent before the next node's frame,
        // as a direct link does.
        for (auto &n : g.nodes) {
            if (tap) tap->Service();
            n->Frame();
        }
        for (auto &r : g.raws) r->Service();
        if (tap) tap->Service();
        if (redial && Ends() != endsAtDial) {
            endsAtDial = Ends();
            EXPECT_TRUE(c1->StartClient(c1Port));
        }
    }
    bool RunUntil(const std::function<bool()> &cond, int maxFrames)
    {
        for (int f = 0; f < maxFrames; f++) {
            if (cond()) return true;
            Step();
        }
        return cond();
    }
    void Run(int frames)
    {
        for (int f = 0; f < frames; f++) Step();
    }

    // c1's connections (and attempts) that ended: its event 2 with type 5.
    size_t endsAtDial = 0;
    size_t Ends()
    {
        size_t ends = 0;
        for (const auto &e : c1->EventsOf(2))
            if (e.type() == _VAR(5)) ends++;
        return ends;
    }

    int Count(Node &n, int k, int sender = -1)
    {
        int count = 0;
        for (const auto &e : n.EventsOf(k))
            if (sender < 0 || e.sender() == _VAR(sender)) count++;
        return count;
    }

    // c1 creates a tracked entity; it is known everywhere; its network id.
    int CreateOnC1(ENTITY **mine)
    {
        var pos[3] = {_VAR(1), _VAR(2), _VAR(3)};
        *mine = c1->api.Vorlan_ent_create(c1->S("player.mdl"), pos, c1->S(""));
        EXPECT_NE(*mine, nullptr);
        c1->api.Vorlan_TrackEntity(*mine, _VAR(1));
        EXPECT_TRUE(RunUntil([&] { return (*mine)->word[ENTITY_WORD_CLIENT_ID] >= 1000; }, 200));
        int id = (*mine)->word[ENTITY_WORD_CLIENT_ID];
        EXPECT_TRUE(RunUntil([&] { return WithServerPart(*srv, id / 1000) && WithServerPart(*c2, id / 1000); }, 200));
        return id;
    }
};

// The link drops for 5 s and comes back: same id, the same entities on
// every node (the same engine entities, the same network ids), the server
// saw event 9 and neither 5 nor 4, and c1's moves reach the others again.
// The token never shows in a trace; without a session it is on the wire in
// clear (what the session test below checks the tap against).
TEST_F(Rejoin, LinkDownForFiveSecondsComesBackAsTheSamePlayer)
{
    Start(30, 0, true);
    srv->api.Vorlan_Debug(_VAR(99));
    c1->api.Vorlan_Debug(_VAR(99));
    ENTITY *mine = nullptr;
    int id = CreateOnC1(&mine);
    ENTITY *onServer = WithServerPart(*srv, id / 1000);
    ENTITY *onC2 = WithServerPart(*c2, id / 1000);
    int serverCopyId = onServer->word[ENTITY_WORD_CLIENT_ID];
    int c2CopyId = onC2->word[ENTITY_WORD_CLIENT_ID];
    int player = c1->ClientId();
    STRING *token = c1->S("", 128);
    ASSERT_GT(_INT(c1->api.Vorlan_GetRejoinToken(token)), 32) << "c1 was given a token at its join";
    std::string tokenText = token->chars;
    std::string hex = tokenText.substr(tokenText.find(':') + 1, 32);
    // c2's entities: one the server removes and one c2 moves while c1 is away.
    var pos[3] = {_VAR(5), _VAR(5), _VAR(5)};
    ENTITY *doomed = c2->api.Vorlan_ent_create(c2->S("crate.mdl"), pos, c2->S(""));
    ENTITY *mover = c2->api.Vorlan_ent_create(c2->S("crate.mdl"), pos, c2->S(""));
    c2->api.Vorlan_TrackEntity(mover, _VAR(1));
    ASSERT_TRUE(RunUntil([&] { return doomed->word[ENTITY_WORD_CLIENT_ID] >= 1000 && mover->word[ENTITY_WORD_CLIENT_ID] >= 1000; }, 200));
    int doomedPart = doomed->word[ENTITY_WORD_CLIENT_ID] / 1000, moverPart = mover->word[ENTITY_WORD_CLIENT_ID] / 1000;
    ASSERT_TRUE(RunUntil([&] { return WithServerPart(*c1, doomedPart) && WithServerPart(*c1, moverPart); }, 200));
    srv->ClearEvents();

    LinkDown(true);
    redial = true;
    Run(kFramesPerSecond);
    srv->api.Vorlan_ent_remove(WithServerPart(*srv, doomedPart));
    mover->word[ENTITY_WORD_X] = _VAR(-7);
    ENTITY *late = c2->api.Vorlan_ent_create(c2->S("late.mdl"), pos, c2->S(""));
    Run(4 * kFramesPerSecond);
    EXPECT_EQ(_INT(srv->api.Vorlan_ClientsConnected()), 1) << "the server noticed the drop";
    EXPECT_EQ(Count(*srv, 5) + Count(*srv, 1), 0) << "no departure while the slot is kept";
    EXPECT_EQ(WithServerPart(*srv, id / 1000), onServer) << "nothing cleaned up";
    ASSERT_GE(late->word[ENTITY_WORD_CLIENT_ID], 1000);
    EXPECT_NE(WithServerPart(*c1, doomedPart), nullptr) << "c1 did not hear of the removal";
    LinkDown(false);
    ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0; }, 10 * kFramesPerSecond));
    redial = false;

    EXPECT_EQ(c1->ClientId(), player);
    EXPECT_EQ(c1->api.Vorlan_Rejoined(), _VAR(1));
    EXPECT_EQ(Count(*srv, 9, player), 1) << "the server saw the rejoin";
    EXPECT_EQ(Count(*srv, 4) + Count(*srv, 5), 0) << "not a leave and a join";
    EXPECT_EQ(Count(*srv, 1), 0);
    EXPECT_EQ(_INT(srv->api.Vorlan_ClientsConnected()), 2);
    EXPECT_EQ(mine->word[ENTITY_WORD_CLIENT_ID], id) << "c1's own entity keeps its network id";
    EXPECT_EQ(WithServerPart(*srv, id / 1000), onServer);
    EXPECT_EQ(onServer->word[ENTITY_WORD_CLIENT_ID], serverCopyId);
    EXPECT_EQ(WithServerPart(*c2, id / 1000), onC2);
    EXPECT_EQ(onC2->word[ENTITY_WORD_CLIENT_ID], c2CopyId);
    EXPECT_EQ(srv->api.Vorlan_CreatorId(onServer), _VAR(player));

    // What c1 missed reaches it: the removal, the move, the new entity, which
    // took the removed one's server part (c1 must not take one for the other).
    ENTITY *moved = nullptr, *lateCopy = nullptr;
    EXPECT_TRUE(RunUntil([&] {
        moved = WithServerPart(*c1, moverPart);
        lateCopy = WithServerPart(*c1, late->word[ENTITY_WORD_CLIENT_ID] / 1000);
        return moved && lateCopy && moved->word[ENTITY_WORD_X] == _VAR(-7);
    }, 200));
    ASSERT_NE(lateCopy, nullptr);
    EXPECT_EQ(late->word[ENTITY_WORD_CLIENT_ID] / 1000, doomedPart) << "the server gave late the removed part";
    EXPECT_EQ(c1->eng.ModelOf(lateCopy), "late.mdl");
    int networked = 0;
    for (ENTITY *e : c1->eng.Entities()) networked += e->word[ENTITY_WORD_CLIENT_ID] != 0;
    EXPECT_EQ(networked, 3) << "mine, the mover and late: the removed crate is gone";
    EXPECT_EQ(WithServerPart(*c1, id / 1000), mine) << "c1's own entity untouched by the refresh";

    mine->word[ENTITY_WORD_X] = _VAR(40);
    EXPECT_TRUE(RunUntil([&] { return onC2->word[ENTITY_WORD_X] == _VAR(40); }, 200)) << "c1 moves it again";
    EXPECT_EQ(onServer->word[ENTITY_WORD_X], _VAR(40));

    for (Node *n : {srv, c1})
        for (const std::string &line : n->eng.Log())
            ASSERT_EQ(line.find(hex), std::string::npos) << n->Name() << " traced the token: " << line;
    EXPECT_NE(tap->seen.find(hex), std::string::npos) << "no session: RJT and RJN are in clear";
}

// After the grace time the departure runs as without rejoin: event 5 once,
// the cleanup removes c1's entity everywhere; coming back later is a new
// join (event 4), whose own entity is announced afresh.
TEST_F(Rejoin, AfterTheGraceTimeTheCleanupRunsAndAReturnIsANewJoin)
{
    Start(2);
    ENTITY *mine = nullptr;
    int id = CreateOnC1(&mine);
    int player = c1->ClientId();
    srv->ClearEvents();

    LinkDown(true);
    redial = true;
    ASSERT_TRUE(RunUntil([&] { return srv->api.Vorlan_ClientsConnected() == _VAR(1); }, 4 * kFramesPerSecond));
    Run(kFramesPerSecond);
    EXPECT_EQ(Count(*srv, 5), 0) << "one second into the grace time of two";
    EXPECT_NE(WithServerPart(*srv, id / 1000), nullptr);
    ASSERT_TRUE(RunUntil([&] { return Count(*srv, 5) > 0; }, 2 * kFramesPerSecond));
    EXPECT_EQ(Count(*srv, 5, player), 1);
    EXPECT_EQ(srv->EventsOf(5)[0].text, "0") << "as after a time-out";
    EXPECT_EQ(srv->EventsOf(5)[0].type(), _VAR(5));
    EXPECT_TRUE(RunUntil([&] { return !WithServerPart(*srv, id / 1000) && !WithServerPart(*c2, id / 1000); }, 100))
        << "the cleanup removed c1's entity on the server and on c2";

    LinkDown(false);
    ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0; }, 10 * kFramesPerSecond));
    redial = false;
    EXPECT_EQ(c1->api.Vorlan_Rejoined(), 0);
    EXPECT_EQ(Count(*srv, 4), 1) << "a new join";
    EXPECT_EQ(Count(*srv, 9), 0);
    EXPECT_TRUE(RunUntil([&] { return mine->word[ENTITY_WORD_CLIENT_ID] >= 1000; }, 200))
        << "c1's own entity was announced to the server again";
    EXPECT_TRUE(RunUntil([&] { return WithServerPart(*srv, mine->word[ENTITY_WORD_CLIENT_ID] / 1000) != nullptr; }, 200));
}

// A token that is not the slot's, or one already used, joins as new and
// leaves the kept slot alone; the real holder still comes back into it.
TEST_F(Rejoin, AWrongOrUsedTokenJoinsAsNew)
{
    Start(30);
    int player = c1->ClientId();
    STRING *token = c1->S("", 128);
    ASSERT_TRUE(RunUntil([&] { return c1->api.Vorlan_GetRejoinToken(token) != 0; }, 100));
    std::string real = token->chars;
    std::string forged = real;
    size_t digit = forged.find(':') + 1;
    forged[digit] = forged[digit] == 'a' ? 'b' : 'a';

    LinkDown(true);   // c1 does not dial again yet
    ASSERT_TRUE(RunUntil([&] { return srv->api.Vorlan_ClientsConnected() == _VAR(1) && Ends() > 0; },
                         4 * kFramesPerSecond));
    srv->ClearEvents();

    Node &thief = g.AddNode("thief");
    for (const char *bad : {"not a token", "1:00:1:2", "0:00000000000000000000000000000000:1:2"})
        EXPECT_EQ(thief.api.Vorlan_SetRejoinToken(thief.S(bad)), 0) << bad;
    ASSERT_EQ(thief.api.Vorlan_SetRejoinToken(thief.S(forged)), _VAR(1));
    ASSERT_TRUE(thief.StartClient(g.port));
    ASSERT_TRUE(RunUntil([&] { return thief.ClientId() != 0; }, 400));
    EXPECT_NE(thief.ClientId(), player) << "a forged token does not take the slot";
    EXPECT_EQ(thief.api.Vorlan_Rejoined(), 0);
    EXPECT_EQ(Count(*srv, 4), 1);
    EXPECT_EQ(Count(*srv, 9), 0);

    LinkDown(false);
    redial = true;
    endsAtDial = 0;   // dial at once
    ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0; }, 10 * kFramesPerSecond));
    redial = false;
    EXPECT_EQ(c1->ClientId(), player) << "the slot stayed c1's";
    EXPECT_EQ(Count(*srv, 9, player), 1);

    // The same token a second time: used.
    Node &again = g.AddNode("again");
    ASSERT_EQ(again.api.Vorlan_SetRejoinToken(again.S(real)), _VAR(1));
    ASSERT_TRUE(again.StartClient(g.port));
    ASSERT_TRUE(RunUntil([&] { return again.ClientId() != 0; }, 400));
    EXPECT_NE(again.ClientId(), player);
    EXPECT_EQ(again.api.Vorlan_Rejoined(), 0);
    EXPECT_EQ(c1->ClientId(), player);
    EXPECT_EQ(Count(*srv, 9), 1);
}

// Rejoin off (the default): no token, the drop is a departure at once (event
// 5, the cleanup), and the return a new join with a new entity id.
TEST_F(Rejoin, OffByDefaultADropIsADeparture)
{
    Start(0);
    ENTITY *mine = nullptr;
    int id = CreateOnC1(&mine);
    STRING *token = c1->S("", 128);
    EXPECT_EQ(c1->api.Vorlan_GetRejoinToken(token), 0) << "no token from a server without rejoin";
    srv->ClearEvents();
    LinkDown(true);
    redial = true;
    ASSERT_TRUE(RunUntil([&] { return Count(*srv, 5) > 0; }, 4 * kFramesPerSecond));
    EXPECT_TRUE(RunUntil([&] { return !WithServerPart(*c2, id / 1000); }, 100));
    LinkDown(false);
    ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0; }, 10 * kFramesPerSecond));
    redial = false;
    EXPECT_EQ(Count(*srv, 4), 1);
    EXPECT_EQ(Count(*srv, 9), 0);
    EXPECT_EQ(c1->api.Vorlan_Rejoined(), 0);
    EXPECT_TRUE(RunUntil([&] { return mine->word[ENTITY_WORD_CLIENT_ID] >= 1000; }, 200))
        << "c1's own entity was announced to the server again";
    EXPECT_TRUE(RunUntil([&] { return WithServerPart(*srv, mine->word[ENTITY_WORD_CLIENT_ID] / 1000) != nullptr; }, 200));
}

// Inside level-2 sessions: the token travels sealed (a listener on c1's path
// sees it neither as text nor as its 16 bytes, in RJT or in RJN), and the
// rejoin works the same.
TEST_F(Rejoin, InsideLevelTwoSessions)
{
    Start(30, 2, true);
    srv->api.Vorlan_Debug(_VAR(99));
    c1->api.Vorlan_Debug(_VAR(99));
    ENTITY *mine = nullptr;
    int id = CreateOnC1(&mine);
    int player = c1->ClientId();
    STRING *token = c1->S("", 128);
    ASSERT_GT(_INT(c1->api.Vorlan_GetRejoinToken(token)), 32);
    std::string tokenText = token->chars;
    std::string hex = tokenText.substr(tokenText.find(':') + 1, 32);
    srv->ClearEvents();

    LinkDown(true);
    redial = true;
    Run(5 * kFramesPerSecond);
    EXPECT_EQ(_INT(srv->api.Vorlan_ClientsConnected()), 1) << "the server noticed the drop";
    LinkDown(false);
    ASSERT_TRUE(RunUntil([&] { return c1->ClientId() != 0; }, 10 * kFramesPerSecond));
    redial = false;
    EXPECT_EQ(c1->ClientId(), player);
    EXPECT_EQ(c1->api.Vorlan_Rejoined(), _VAR(1));
    EXPECT_EQ(Count(*srv, 9, player), 1);
    EXPECT_EQ(Count(*srv, 4) + Count(*srv, 5), 0);
    EXPECT_EQ(mine->word[ENTITY_WORD_CLIENT_ID], id);
    EXPECT_NE(WithServerPart(*c2, id / 1000), nullptr);
    for (Node *n : {srv, c1})
        for (const std::string &line : n->eng.Log())
            ASSERT_EQ(line.find(hex), std::string::npos) << n->Name() << " traced the token: " << line;
    std::string bytes;
    for (size_t k = 0; k + 1 < hex.size(); k += 2) bytes += (char)std::stoi(hex.substr(k, 2), nullptr, 16);
    EXPECT_EQ(tap->seen.find(hex), std::string::npos) << "the token in clear on the wire";
    EXPECT_EQ(tap->seen.find(bytes), std::string::npos) << "the token's bytes on the wire";
    EXPECT_GT(tap->seen.size(), 1000u) << "the tap saw c1's traffic";
}

// Nodes without rejoin: a client that announces no FORM_REJOIN (one of
// today's CAP, or none at all) joins a server with rejoin on as it always
// did: today's SET ID first, no RJ message ever, event 4; it is given no
// token, so its drop is a departure at once (event 5), no slot kept.
TEST_F(Rejoin, TodaysClientsJoinAServerWithRejoinOnAsBefore)
{
    Start(30);
    srv->ClearEvents();
    RawPeer &capped = g.AddRawPeer();
    RawPeer &bare = g.AddRawPeer();
    ASSERT_TRUE(RunUntil([&] { return capped.Id() != 0 && bare.Id() != 0; }, 400));
    capped.Send(0, "CAP", "7");
    ASSERT_TRUE(RunUntil([&] {
        for (const auto &m : capped.received)
            if (m.type == "CAP") return true;
        return false;
    }, 200));
    Run(kFramesPerSecond);
    for (RawPeer *r : {&capped, &bare}) {
        ASSERT_FALSE(r->received.empty());
        EXPECT_EQ(r->received[0].type, "SET");
        EXPECT_EQ(r->received[0].data, "ID:" + std::to_string(r->Id()) + ":" + std::string(1, '\0'));
        for (const auto &m : r->received) EXPECT_NE(m.type.substr(0, 2), "RJ") << m.type;
        EXPECT_EQ(Count(*srv, 4, r->Id()), 1);
    }
    EXPECT_EQ(Count(*srv, 9), 0);

    // Both go silent (they acknowledge nothing): the server times them out.
    int ids[2] = {capped.Id(), bare.Id()};
    for (RawPeer *r : {&capped, &bare}) r->Host()->intercept = [](ENetHost *, ENetEvent *) { return 1; };
    ASSERT_TRUE(RunUntil([&] { return Count(*srv, 5) == 2; }, 4 * kFramesPerSecond)) << "no grace time for them";
    for (int id : ids) EXPECT_EQ(Count(*srv, 5, id), 1);
    // Their ids are free at once: the next newcomers may get them.
    RawPeer &next = g.AddRawPeer();
    ASSERT_TRUE(RunUntil([&] { return next.Id() != 0; }, 400));
    EXPECT_TRUE(next.Id() == ids[0] || next.Id() == ids[1]) << next.Id();
}

}  // namespace
