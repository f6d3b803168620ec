// Files pushed from the server to its clients, over real ENet on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "harness.h"

using harness::Game;
using harness::Node;
using harness::RawPeer;
namespace fs = std::filesystem;

namespace {

void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Every byte value, zeros inside, so no text handling can pass it unharmed.
std::string BinaryContent()
{
    std::string s;
    for (int round = 0; round < 4; round++)
        for (int b = 0; b < 256; b++) s.push_back((char)b);
    return s;
}

}  // namespace

TEST(FileTransfer, BroadcastFileArrivesByteForByteAtEveryClient)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.Listen(6);
    c1.Listen(6);
    c2.Listen(6);
    const std::string content = BinaryContent();
    WriteFile(srv.Dir() + "level.bin", content);
    WriteFile(c1.Dir() + "level.bin", content + content);   // an older, longer copy

    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(0), _VAR(7), srv.S("level.bin")), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.EventsOf(6).size() == 1 && c2.EventsOf(6).size() == 1; },
                           300));
    for (Node *c : {&c1, &c2}) {
        EXPECT_EQ(ReadFile(c->Dir() + "level.bin"), content) << c->Name();
        EXPECT_EQ(Entries(c->Dir()), std::set<std::string>{"level.bin"}) << "no temporary left";
        const auto ev = c->EventsOf(6)[0];
        EXPECT_EQ(ev.type(), _VAR(7));
        EXPECT_EQ(ev.text, "level.bin");
        EXPECT_EQ(ev.sender(), _VAR(0));
        EXPECT_EQ(ev.receiver(), _VAR(0));
    }
    EXPECT_TRUE(srv.EventsOf(6).empty());
}

TEST(FileTransfer, FileForOneClientReachesOnlyThatClientWithItsPathWhole)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    c1.Listen(6);
    c2.Listen(6);
    WriteFile(srv.Dir() + "notes:v2:final.txt", "for c2");
    WriteFile(srv.Dir() + "all.txt", "for all");

    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(c2.ClientId()), _VAR(-1),
                                            srv.S("notes:v2:final.txt")), _VAR(1));
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(40), _VAR(1), srv.S("all.txt")), 0)
        << "no client 40";
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(0), _VAR(2), srv.S("all.txt")), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return c1.EventsOf(6).size() == 1 && c2.EventsOf(6).size() == 2; },
                           300));
    EXPECT_EQ(ReadFile(c2.Dir() + "notes:v2:final.txt"), "for c2");
    EXPECT_EQ(c2.EventsOf(6)[0].text, "notes:v2:final.txt");
    EXPECT_EQ(c2.EventsOf(6)[0].type(), _VAR(-1)) << "numbers travel as unsigned and come back";
    EXPECT_EQ(c2.EventsOf(6)[0].receiver(), _VAR(c2.ClientId()));
    EXPECT_EQ(c1.EventsOf(6)[0].text, "all.txt");
    EXPECT_FALSE(fs::exists(c1.Dir() + "notes:v2:final.txt"));
}

TEST(FileTransfer, ClientServerReceivesItsOwnBroadcast)
{
    Game g;
    Node &cs = g.AddServer("cs", true);
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    cs.Listen(6);
    c1.Listen(6);
    WriteFile(cs.Dir() + "map.txt", "map");
    EXPECT_EQ(cs.api.Vorlan_ServerSendFile(0, _VAR(5), cs.S("map.txt")), _VAR(1));
    ASSERT_TRUE(g.RunUntil([&] { return cs.EventsOf(6).size() == 1 && c1.EventsOf(6).size() == 1; },
                           300));
    EXPECT_EQ(cs.EventsOf(6)[0].type(), _VAR(5));
    EXPECT_EQ(ReadFile(cs.Dir() + "map.txt"), "map");
    EXPECT_EQ(ReadFile(c1.Dir() + "map.txt"), "map");
}

TEST(FileTransfer, SenderRefusesWhatNoClientCouldStore)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_Debug(_VAR(1));
    // One byte over ENet's default packet limit; sparse, so nothing big is written.
    fs::resize_file((WriteFile(srv.Dir() + "huge.bin", ""), srv.Dir() + "huge.bin"),
                    32u * 1024 * 1024 + 1);
    const struct { std::string path, diagnostic; } rows[] = {
        {"/etc/hostname", "not a path inside"},
        {"../outside.txt", "not a path inside"},
        {"C:\\game\\x.txt", "not a path inside"},
        {"", "not a path inside"},
        {"missing.txt", "cannot read"},
        {std::string(1020, 'p'), "too long"},     // "FIL:1:" + 1020 > 1023
        {"huge.bin", "larger than one packet"},
    };
    for (const auto &row : rows) {
        srv.eng.ClearLog();
        EXPECT_EQ(srv.api.Vorlan_ServerSendFile(0, _VAR(1), srv.S(row.path)), 0) << row.path;
        EXPECT_TRUE(srv.eng.LogContains(row.diagnostic)) << row.path;
    }

    Node &lone = g.AddNode("lone");      // no server: read, but not sent
    WriteFile(lone.Dir() + "a.txt", "a");
    EXPECT_EQ(lone.api.Vorlan_ServerSendFile(0, _VAR(1), lone.S("a.txt")), 0);
}

TEST(FileTransfer, SendToADroppedClientFailsAndSaysWhy)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    ASSERT_TRUE(g.RunUntilConnected());
    srv.api.Vorlan_Debug(_VAR(1));
    WriteFile(srv.Dir() + "a.txt", "a");
    const int id = c1.ClientId();
    srv.api.Vorlan_Disconnect(_VAR(id));
    srv.eng.ClearLog();
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(id), _VAR(1), srv.S("a.txt")), 0);
    EXPECT_TRUE(srv.eng.LogContains("not connected")) << "says why nothing was sent";
}

TEST(FileTransfer, ClientRefusesPathsOutsideItsFolderAndMalformedTypes)
{
    // A server of the test's own forges the FIL messages; the plug-in's never would.
    Game g;
    harness::RawServer &forger = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !forger.peers.empty(); }, 300));
    auto forge = [&](const std::string &type, const std::string &data) {
        forger.Send(forger.peers[0], 1, type, data);
    };
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));
    fs::create_directory(c.Dir() + "sub");

    const std::string absolute = "/tmp/vorlan-abs-" + std::to_string(getpid()) + ".txt";
    const char *types[] = {
        "../escape1.txt",
        "sub/../../escape2.txt",
        "..\\escape3.txt",
        "sub\\..\\..\\escape4.txt",
        "C:\\win.txt",
        "c:rel.txt",
        "\\root.txt",
        "nodir/x.txt",        // a missing directory is not made
        "sub",                // a directory is not replaced
    };
    forge("FIL:1:" + absolute, "abs");
    for (const char *path : types) forge(std::string("FIL:1:") + path, "bad");
    for (const char *malformed : {"FIL", "FIL:1", "FIL::x.txt", "FIL:2:"})
        forge(malformed, "bad");
    forge("FIL:9:sub/ok.bin", std::string("\0ok\0", 4));
    ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(6).empty(); }, 300));
    g.Run(5);

    ASSERT_EQ(c.EventsOf(6).size(), 1u) << "only the good file raises the event";
    EXPECT_EQ(c.EventsOf(6)[0].type(), _VAR(9));
    EXPECT_EQ(ReadFile(c.Dir() + "sub/ok.bin"), std::string("\0ok\0", 4));
    EXPECT_EQ(Entries(c.Dir()), std::set<std::string>{"sub"});
    EXPECT_EQ(Entries(c.Dir() + "sub"), std::set<std::string>{"ok.bin"});
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_FALSE(fs::exists(c.Dir() + "../escape1.txt"));
    EXPECT_FALSE(fs::exists(c.Dir() + "../escape2.txt"));
    EXPECT_TRUE(c.eng.LogContains("refused"));
}

// Symlinked folders are never followed below the work folder, not even one
// that points back inside it; a symlink as the file itself is replaced, not
// written through.
TEST(FileTransfer, ClientWritesNothingThroughASymlink)
{
    Game g;
    harness::RawServer &forger = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !forger.peers.empty(); }, 300));
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));

    const std::string outside = c.Dir() + "../outside-" + c.Name() + "-" + std::to_string(getpid());
    fs::create_directory(outside);
    WriteFile(outside + "/kept.txt", "kept");
    fs::create_directory(c.Dir() + "sub");
    fs::create_directory_symlink(outside, c.Dir() + "link");
    fs::create_directory_symlink(outside, c.Dir() + "sub/deep");
    fs::create_directory_symlink(c.Dir() + "sub", c.Dir() + "inside");
    fs::create_symlink(outside + "/kept.txt", c.Dir() + "file-link");

    for (const char *path : {"link/x.txt", "sub/deep/y.txt", "inside/z.txt", "link/kept.txt"})
        forger.Send(forger.peers[0], 1, std::string("FIL:1:") + path, "bad");
    forger.Send(forger.peers[0], 1, "FIL:2:file-link", "replaced");
    forger.Send(forger.peers[0], 1, "FIL:3:sub/ok.txt", "ok");
    ASSERT_TRUE(g.RunUntil([&] { return c.EventsOf(6).size() >= 2; }, 300));
    g.Run(5);

    ASSERT_EQ(c.EventsOf(6).size(), 2u);
    EXPECT_EQ(c.EventsOf(6)[0].type(), _VAR(2));
    EXPECT_EQ(c.EventsOf(6)[1].type(), _VAR(3));
    EXPECT_EQ(Entries(outside), std::set<std::string>{"kept.txt"});
    EXPECT_EQ(ReadFile(outside + "/kept.txt"), "kept");
    EXPECT_FALSE(fs::is_symlink(c.Dir() + "file-link"));
    EXPECT_EQ(ReadFile(c.Dir() + "file-link"), "replaced");
    EXPECT_EQ(Entries(c.Dir() + "sub"), (std::set<std::string>{"deep", "ok.txt"}));
    EXPECT_TRUE(c.eng.LogContains("passes through a symbolic link"));
    fs::remove_all(outside);
}

TEST(FileTransfer, ServerHostStoresNothingItReceives)
{
    Game g;
    Node &srv = g.AddServer();
    RawPeer &raw = g.AddRawPeer();
    ASSERT_TRUE(g.RunUntilConnected());
    ASSERT_TRUE(g.RunUntil([&] { return raw.Id() != 0; }, 200));
    srv.Listen(6);
    srv.Listen(12);
    for (int sender : {raw.Id(), 0}) raw.Send(sender * 64, "FIL:1:evil.txt", "evil");
    raw.Send(raw.Id() * 64, "USR", "12:done");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 300));
    EXPECT_FALSE(fs::exists(srv.Dir() + "evil.txt"));
    EXPECT_TRUE(srv.EventsOf(6).empty());
}
