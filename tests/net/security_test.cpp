// Encrypted sessions between real nodes on loopback: today's clients at
// servers of each level, secure clients at today's servers, pinned and
// unpinned keys, a wrong pin and a wrong verification key, the identity
// file, and what an eavesdropper on the path sees.
#include <gtest/gtest.h>

#ifdef _WIN32
// The tap on Winsock: the same calls, another way to close and to stop blocking.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <io.h>
#include <sys/stat.h>
static void CloseSocket(int fd) { closesocket((SOCKET)fd); }
static void NonBlocking(int fd)
{
    u_long on = 1;
    ioctlsocket((SOCKET)fd, FIONBIO, &on);
}
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
static void CloseSocket(int fd) { close(fd); }
static void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
#endif

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

using harness::EventCall;
using harness::Game;
using harness::Node;

namespace {

constexpr const char *kSeed = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

bool Left(Node &c)
{
    for (const EventCall &e : c.EventsOf(2))
        if (e.type() == _VAR(5)) return true;
    return false;
}

std::string LeaveText(Node &c)
{
    for (const EventCall &e : c.EventsOf(2))
        if (e.type() == _VAR(5)) return e.text;
    return "";
}

std::string ServerKey(Node &n)
{
    STRING *s = n.S("", 130);
    if (!n.api.Vorlan_ServerKey(s)) return "";
    return s->chars;
}

// c sends a user message that reaches the server's script, and the server
// sends one to every client that reaches c's.
void Plays(Game &g, Node &srv, Node &c, const std::string &text)
{
    srv.ClearEvents();
    c.ClearEvents();
    c.api.Vorlan_ClientSend(0, _VAR(12), c.S(text));
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500)) << c.Name() << " cannot reach the server";
    EXPECT_EQ(srv.EventsOf(12)[0].text, text);
    srv.api.Vorlan_ServerSend(0, _VAR(13), srv.S("back:" + text));
    ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(13).empty(); }, 500)) << c.Name() << " hears nothing";
    EXPECT_EQ(c.EventsOf(13)[0].text, "back:" + text);
}

Node &Server(Game &g, int level)
{
    Node &srv = g.AddNode("server");
    if (getenv("SEC_DEBUG")) srv.api.Vorlan_Debug(_VAR(99));
    srv.api.Vorlan_SetServerIdentity(srv.S(kSeed));
    srv.api.Vorlan_SetSecurity(_VAR(level));
    EXPECT_TRUE(srv.StartServer(g.port));
    srv.Listen(12);
    return srv;
}

Node &Client(Game &g, const std::string &name, int level, const std::string &pin = "")
{
    Node &c = g.AddNode(name);
    if (getenv("SEC_DEBUG")) c.api.Vorlan_Debug(_VAR(99));
    c.api.Vorlan_SetSecurity(_VAR(level));
    if (!pin.empty()) {
        EXPECT_EQ(c.api.Vorlan_PinServerKey(c.S(pin)), _VAR(1));
    }
    c.Listen(2);
    c.Listen(13);
    EXPECT_TRUE(c.StartClient(g.port));
    return c;
}

TEST(Security, TodaysClientJoinsServersAtLevelsZeroAndOne)
{
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        Game g;
        Node &srv = Server(g, level);
        Node &c = Client(g, "old", 0);
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }));
        Plays(g, srv, c, "hello");
    }
}

TEST(Security, TodaysClientIsRefusedAtLevelTwoWithAReason)
{
    Game g;
    Node &srv = Server(g, 2);
    Node &c = Client(g, "old", 0);
    ASSERT_TRUE(g.RunUntil([&] { return Left(c); }));
    EXPECT_EQ(c.ClientId(), 0);
    EXPECT_EQ(LeaveText(c), "refused: this server takes only encrypted sessions");
    EXPECT_TRUE(srv.eng.LogContains("which this server requires")) << "the server's log tells it";
    EXPECT_EQ(srv.ClientsConnected(), 0);
    EXPECT_TRUE(srv.EventsOf(2).empty());
    // Its departure is no client's: the server goes on (no "not found").
    g.Run(50);
    EXPECT_TRUE(srv.eng.Errors().empty()) << srv.eng.Errors().front();
    Node &c2 = Client(g, "secure", 2);
    EXPECT_TRUE(g.RunUntil([&] { return c2.ClientId() != 0; }));
}

// A secure client at a server of today (level 0 answers as an older
// release does: it ignores the announcement): at level 1 it goes on in
// clear, at level 2 it leaves with an error.
TEST(Security, SecureClientFallsBackToTodaysServerOnlyWhenItsScriptAllows)
{
    {
        Game g;
        Node &srv = Server(g, 0);
        Node &c = Client(g, "lenient", 1);
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }));
        Plays(g, srv, c, "in clear");
    }
    {
        Game g;
        Server(g, 0);
        Node &c = Client(g, "strict", 2);
        g.Run(100);
        EXPECT_EQ(c.ClientId(), 0);
        EXPECT_TRUE(c.eng.ErrorContains("offers no encrypted session")) << "the script is told why";
    }
}

TEST(Security, SecureClientsAtLevelTwoPinnedAndNot)
{
    Game g;
    Node &srv = Server(g, 2);
    srv.api.Vorlan_SetVerifyKey(srv.S("sesame"));
    std::string key = ServerKey(srv);
    ASSERT_EQ(key.size(), 64u);
    Node &pinned = Client(g, "pinned", 2, key);
    Node &open = Client(g, "open", 1);
    pinned.api.Vorlan_SetVerifyKey(pinned.S("sesame"));
    open.api.Vorlan_SetVerifyKey(open.S("sesame"));
    ASSERT_TRUE(g.RunUntil([&] { return pinned.ClientId() != 0 && open.ClientId() != 0; }));
    Plays(g, srv, pinned, "from the pinned one");
    Plays(g, srv, open, "from the other one");
    EXPECT_EQ(ServerKey(open), key) << "a client learns the key of the server it met, to pin it";
}

TEST(Security, ClientPinnedToAnotherKeyIsRefusedWithAClearError)
{
    Game g;
    Server(g, 2);
    Node &c = Client(g, "pinned", 2, std::string(64, 'a'));
    g.Run(100);
    EXPECT_EQ(c.ClientId(), 0);
    EXPECT_TRUE(c.eng.ErrorContains("the server's identity key is not the one pinned with Vorlan_PinServerKey"));
    EXPECT_EQ(c.api.Vorlan_PinServerKey(c.S("xyz")), 0) << "not 64 hex digits";
}

// The server checks the verification key inside the session before it
// sends its own: a client with a wrong one is dropped and learns nothing.
TEST(Security, WrongVerificationKeyIsRefusedBeforeTheServerSendsItsKey)
{
    Game g;
    Node &srv = Server(g, 2);
    srv.api.Vorlan_SetVerifyKey(srv.S("sesame"));
    Node &c = Client(g, "guess", 2);
    c.api.Vorlan_SetVerifyKey(c.S("guess"));
    ASSERT_TRUE(g.RunUntil([&] { return Left(c); }));
    EXPECT_EQ(c.ClientId(), 0) << "no SET ID reached it";
    EXPECT_EQ(LeaveText(c), "refused: the verification key is wrong");
}

TEST(Security, IdentityIsMadeOnceAndReadableByItsOwnerOnly)
{
    std::string dir = harness::MakeTempDir("vorlan-identity");
    std::string path = dir + "/server.key";
    std::string first;
    for (int run = 0; run < 2; run++) {
        Game g;
        Node &srv = g.AddNode("server");
        srv.api.Vorlan_SetIdentityFile(srv.S(path));
        srv.api.Vorlan_SetSecurity(_VAR(2));
        ASSERT_TRUE(srv.StartServer(g.port));
        std::string key = ServerKey(srv);
        ASSERT_EQ(key.size(), 64u);
        if (run == 0) first = key;
        EXPECT_EQ(key, first) << "the same identity after a restart";
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 32) << "the seed, in binary";
#ifndef _WIN32
        // Windows has no mode bits: the file takes its folder's access rules.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
        Node &c = Client(g, "c", 2, key);
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }));
#ifndef _WIN32
        if (run == 1) {
            EXPECT_TRUE(srv.eng.LogContains("could be read by others")) << "told, and mended";
        }
        chmod(path.c_str(), 0644);   // the next start finds it readable by others
#endif
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
}

// ---- the eavesdropper ----------------------------------------------------------
// A UDP relay in the test between one client and the server that keeps a
// copy of every datagram both ways.
struct Tap {
    int front = -1;        // the client talks to this socket
    int back = -1;         // the server hears the client from this one
    uint16_t port = 0;     // front's port
    int serverPort = 0;
    sockaddr_in client{};
    bool haveClient = false;
    std::string seen;      // every byte that passed
    bool corrupt = false;  // flip the last byte of every datagram toward the server

    explicit Tap(int server) : serverPort(server)
    {
        front = Bound(&port);
        uint16_t unused;
        back = Bound(&unused);
    }
    ~Tap()
    {
        CloseSocket(front);
        CloseSocket(back);
    }
    static int Bound(uint16_t *p)
    {
        int fd = (int)socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr *)&a, &len);
        *p = ntohs(a.sin_port);
        NonBlocking(fd);
        return fd;
    }
    void Pump()
    {
        char buf[4096];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(front, buf, sizeof buf, 0, (sockaddr *)&from, &len);
            if (n <= 0) break;
            client = from;
            haveClient = true;
            seen.append(buf, (size_t)n);
            if (corrupt) buf[n - 1] ^= 0x01;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons((uint16_t)serverPort);
            sendto(back, buf, (size_t)n, 0, (sockaddr *)&to, sizeof to);
        }
        for (;;) {
            ssize_t n = recv(back, buf, sizeof buf, 0);
            if (n <= 0) break;
            seen.append(buf, (size_t)n);
            if (haveClient) sendto(front, buf, (size_t)n, 0, (sockaddr *)&client, sizeof client);
        }
    }
};

// What passes the tap while a client logs in, verifies, sends player values
// and a message: at level 2 none of the secrets or the text, at level 0 all
// of them (so the tap does see the traffic).
std::string Capture(int level)
{
    Game g;
    Node &srv = Server(g, level);
    srv.api.Vorlan_SetVerifyKey(srv.S("sesame-key-42"));
    Tap tap(g.port);
    Node &c = g.AddNode("c");
    c.api.Vorlan_SetSecurity(_VAR(level));
    c.api.Vorlan_SetVerifyKey(c.S("sesame-key-42"));
    c.Listen(13);
    EXPECT_TRUE(c.StartClient(tap.port));
    auto run = [&](const std::function<bool()> &cond) {
        return g.RunUntil([&] {
            tap.Pump();
            return cond();
        }, 1000);
    };
    EXPECT_TRUE(run([&] { return c.ClientId() != 0; }));
    c.api.Vorlan_LoginPlayer(c.S("alice"), c.S("hunter2-password"));
    c.api.Vorlan_ClientSend(0, _VAR(12), c.S("plain-message-text"));
    EXPECT_TRUE(run([&] { return !srv.EventsOf(12).empty(); }));
    srv.api.Vorlan_ServerSend(0, _VAR(13), srv.S("server-says-this"));
    EXPECT_TRUE(run([&] { return !c.EventsOf(13).empty(); }));
    g.Run(20);
    tap.Pump();
    return tap.seen;
}

TEST(Security, EavesdropperAtLevelTwoSeesNoPasswordKeyOrText)
{
    const char *secrets[] = {"sesame-key-42", "hunter2-password", "plain-message-text", "server-says-this", "alice"};
    std::string clear = Capture(0);
    for (const char *s : secrets) EXPECT_NE(clear.find(s), std::string::npos) << s << " passes in clear at level 0";
    std::string sealed = Capture(2);
    EXPECT_GT(sealed.size(), 500u) << "the tap saw the session";
    for (const char *s : secrets) EXPECT_EQ(sealed.find(s), std::string::npos) << s << " is on the path at level 2";
    EXPECT_EQ(sealed.find("USR"), std::string::npos) << "no message type in clear";
}

// A changed byte in a sealed packet: the server takes nothing from it (ENet
// delivers it, the seal does not open), and the session goes on.
TEST(Security, AlteredPacketIsDroppedAndTheSessionGoesOn)
{
    Game g;
    Node &srv = Server(g, 2);
    Tap tap(g.port);
    Node &c = g.AddNode("c");
    c.api.Vorlan_SetSecurity(_VAR(2));
    ASSERT_TRUE(c.StartClient(tap.port));
    auto run = [&](const std::function<bool()> &cond, int frames) {
        return g.RunUntil([&] {
            tap.Pump();
            return cond();
        }, frames);
    };
    ASSERT_TRUE(run([&] { return c.ClientId() != 0; }, 1000));
    tap.corrupt = true;
    c.api.Vorlan_ClientSend(0, _VAR(12), c.S("altered"));
    run([] { return false; }, 50);
    tap.corrupt = false;
    EXPECT_TRUE(srv.EventsOf(12).empty()) << "an altered message reached the script";
    c.api.Vorlan_ClientSend(0, _VAR(12), c.S("intact"));
    ASSERT_TRUE(run([&] { return !srv.EventsOf(12).empty(); }, 1000));
    EXPECT_EQ(srv.EventsOf(12).back().text, "intact");
    EXPECT_EQ(srv.EventsOf(12).size(), 1u);
}

// A client-server at level 2: its own client joins its server through a
// session like any other.
TEST(Security, ClientServerJoinsItsOwnServerAtLevelTwo)
{
    Game g;
    Node &srv = g.AddNode("server");
    srv.api.Vorlan_SetSecurity(_VAR(2));
    srv.api.Vorlan_SetServerIdentity(srv.S(kSeed));
    ASSERT_TRUE(srv.StartServer(g.port));
    ASSERT_TRUE(srv.StartClient(g.port));
    Node &c = Client(g, "c", 2, ServerKey(srv));
    ASSERT_TRUE(g.RunUntil([&] { return srv.ClientId() != 0 && c.ClientId() != 0; }));
    srv.Listen(12);
    Plays(g, srv, c, "to a client-server");
}

// What one client sends reaches the other through the server's relay, each
// leg sealed under its own connection's keys, in both send modes (the
// unreliable one on channel 0) and with entity state tracked.
TEST(Security, RelaysBetweenClientsInBothSendModes)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        Game g;
        Node &srv = Server(g, 2);
        Node &a = Client(g, "a", 2);
        Node &b = Client(g, "b", 2);
        for (Node *n : {&srv, &a, &b}) n->api.Vorlan_SetSendMode(_VAR(mode));
        ASSERT_TRUE(g.RunUntil([&] { return a.ClientId() != 0 && b.ClientId() != 0; }));
        for (Node *n : {&srv, &a, &b}) n->eng.DefineVar("hp", 0);
        *a.eng.Var("hp") = _VAR(7);
        ASSERT_EQ(a.api.Vorlan_SendVar(_VAR(0), a.S("hp")), 0);
        ASSERT_TRUE(g.RunUntil([&] { return *b.eng.Var("hp") == _VAR(7); }, 500)) << "a's var never reached b";
        EXPECT_EQ(*srv.eng.Var("hp"), _VAR(7));
        var pos[3] = {_VAR(1), _VAR(2), _VAR(3)};
        ENTITY *e = a.api.Vorlan_ent_create(a.S("box.mdl"), pos, a.S(""));
        ASSERT_NE(e, nullptr);
        ASSERT_TRUE(g.RunUntil([&] { return b.eng.Entities().size() == 1; }, 500)) << "a's entity never reached b";
    }
}

// What the server sends a client between its connect and the end of its
// handshake (a late joiner's welcome, state sent to it at once) waits for
// the session and arrives sealed right after the id, in order.
TEST(Security, WhatTheServerSendsBeforeTheSessionIsReadyArrivesInOrder)
{
    Game g;
    Node &srv = Server(g, 2);
    Node &c = Client(g, "late", 2);
    ASSERT_TRUE(g.RunUntil([&] { return _INT(srv.api.Vorlan_ClientsConnected()) == 1; }));
    ASSERT_EQ(c.ClientId(), 0) << "the handshake is still on its way";
    for (const char *text : {"welcome", "motd"})
        srv.api.Vorlan_ServerSend(_VAR(1), _VAR(13), srv.S(text));
    ASSERT_TRUE(g.RunUntil([&] { return c.EventsOf(13).size() == 2; }, 500)) << "lost before the session was ready";
    EXPECT_EQ(c.EventsOf(13)[0].text, "welcome");
    EXPECT_EQ(c.EventsOf(13)[1].text, "motd");
    EXPECT_NE(c.ClientId(), 0);
}

// A user message whose reliability is chosen per call goes inside the
// session both ways, on the channel its reliability picks.
TEST(Security, PerCallReliabilityTravelsInsideTheSession)
{
    Game g;
    Node &srv = Server(g, 2);
    Node &c = Client(g, "c", 2);
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }));
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        srv.ClearEvents();
        c.ClearEvents();
        const std::string text = "mode " + std::to_string(mode);
        ASSERT_EQ(c.api.Vorlan_ClientSendMode(0, _VAR(12), c.S(text), _VAR(mode)), _VAR(1));
        ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 500));
        EXPECT_EQ(srv.EventsOf(12)[0].text, text);
        ASSERT_EQ(srv.api.Vorlan_ServerSendMode(0, _VAR(13), srv.S("back " + text), _VAR(mode)), _VAR(1));
        ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(13).empty(); }, 500));
        EXPECT_EQ(c.EventsOf(13)[0].text, "back " + text);
    }
}

// ---- forms of the seal --------------------------------------------------------
// A node built with fewer forms (VORLAN_TEST_SESSION_FORMS, read at its
// load): 0 is a node of the first session release, which sends no features
// message; 1 batches under ChaCha20-Poly1305 only; 0x101 also tears every
// batch it seals.
constexpr int kAllForms = -1;

Node &NodeWithForms(Game &g, const std::string &name, int forms)
{
    if (forms != kAllForms) setenv("VORLAN_TEST_SESSION_FORMS", std::to_string(forms).c_str(), 1);
    Node &n = g.AddNode(name);
    unsetenv("VORLAN_TEST_SESSION_FORMS");
    return n;
}

// Bursts sent within one frame in both directions, the server's mixing
// reliable and unreliable messages on one channel (send mode 0): every
// message arrives once and in the order sent, whichever forms each side
// has, a node of the first session release included.
TEST(SessionForms, EveryPairOfFormsKeepsOrderAcrossMixedFlags)
{
    struct Case {
        int server, client;
    } cases[] = {{kAllForms, kAllForms}, {kAllForms, 1}, {1, kAllForms}, {kAllForms, 0}, {0, kAllForms}, {2, kAllForms}};
    for (const Case &k : cases) {
        SCOPED_TRACE("server forms " + std::to_string(k.server) + ", client forms " + std::to_string(k.client));
        Game g;
        Node &srv = NodeWithForms(g, "server", k.server);
        srv.api.Vorlan_SetServerIdentity(srv.S(kSeed));
        srv.api.Vorlan_SetSecurity(_VAR(2));
        ASSERT_TRUE(srv.StartServer(g.port));
        srv.Listen(12);
        Node &c = NodeWithForms(g, "c", k.client);
        c.api.Vorlan_SetSecurity(_VAR(2));
        c.Listen(13);
        ASSERT_TRUE(c.StartClient(g.port));
        ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() != 0; }));
        g.Run(5);   /* the features messages are through */
        for (Node *n : {&srv, &c}) n->api.Vorlan_SetSendMode(_VAR(0));
        constexpr int kMessages = 60;
        std::vector<std::string> sent;
        for (int i = 0; i < kMessages; i++) {
            std::string text = "m" + std::to_string(i) + std::string((size_t)(i * 7 % 90), 'x');
            sent.push_back(text);
            // runs of each reliability, of changing length
            bool sure = (i / (1 + i % 4)) % 2 == 1;
            // both on channel 1: the send mode's unreliable, a reliable one chosen per call
            if (sure) ASSERT_EQ(srv.api.Vorlan_ServerSendMode(0, _VAR(13), srv.S(text), _VAR(1)), _VAR(1));
            else srv.api.Vorlan_ServerSend(0, _VAR(13), srv.S(text));
            c.api.Vorlan_ClientSend(0, _VAR(12), c.S(text));
        }
        ASSERT_TRUE(g.RunUntil([&] { return srv.EventsOf(12).size() >= kMessages && c.EventsOf(13).size() >= kMessages; }, 500));
        g.Run(10);
        std::vector<std::string> atServer, atClient;
        for (const EventCall &e : srv.EventsOf(12)) atServer.push_back(e.text);
        for (const EventCall &e : c.EventsOf(13)) atClient.push_back(e.text);
        EXPECT_EQ(atServer, sent);
        EXPECT_EQ(atClient, sent);
        Plays(g, srv, c, "after the bursts");
    }
}

// A batch that opens under the session's key but is not whole messages
// (here a stray byte behind the last) is refused whole: nothing of it
// reaches the script, while an honest client's batches in the same frames do.
TEST(SessionForms, BatchThatIsNotWholeMessagesIsRefusedWhole)
{
    Game g;
    Node &srv = Server(g, 2);
    Node &torn = NodeWithForms(g, "torn", 0x101);
    torn.api.Vorlan_SetSecurity(_VAR(2));
    ASSERT_TRUE(torn.StartClient(g.port));
    Node &honest = Client(g, "honest", 2);
    ASSERT_TRUE(g.RunUntil([&] { return torn.ClientId() != 0 && honest.ClientId() != 0; }));
    g.Run(5);
    srv.ClearEvents();
    for (int i = 0; i < 5; i++) {
        torn.api.Vorlan_ClientSend(0, _VAR(12), torn.S("torn " + std::to_string(i)));
        honest.api.Vorlan_ClientSend(0, _VAR(12), honest.S("honest " + std::to_string(i)));
    }
    ASSERT_TRUE(g.RunUntil([&] { return srv.EventsOf(12).size() >= 5; }, 500));
    g.Run(50);
    std::vector<std::string> got;
    for (const EventCall &e : srv.EventsOf(12)) got.push_back(e.text);
    EXPECT_EQ(got, (std::vector<std::string>{"honest 0", "honest 1", "honest 2", "honest 3", "honest 4"}));
}

TEST(Security, SetSecurityKeepsAValueOutsideItsRange)
{
    Game g;
    Node &n = g.AddNode("n");
    EXPECT_EQ(_INT(n.api.Vorlan_SetSecurity(_VAR(1))), 0);
    EXPECT_EQ(_INT(n.api.Vorlan_SetSecurity(_VAR(3))), 1);
    EXPECT_EQ(_INT(n.api.Vorlan_SetSecurity(_VAR(0))), 1);
    EXPECT_EQ(n.api.Vorlan_SetServerIdentity(n.S("00")), 0);
}

}  // namespace
