// Files pushed from the server to its clients, over real ENet on loopback.
#include <gtest/gtest.h>

#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#endif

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

// Binary mode keeps Windows from changing line ends, which would spoil the comparisons by byte.
// The stream closes on return, so the file is complete before a test sends it.
void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// A file that cannot be opened reads as an empty string, so tests that expect a file to be absent
// ask fs::exists or Entries instead.
std::string ReadFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Lists one level only, with folders, links and leftover temporaries included. Comparing the whole
// set catches any unexpected entry, and the set makes the directory's own order irrelevant.
std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Every byte value, zeros inside, so no text handling can pass it unharmed.
std::string BinaryContent()
{
    // 4 * 256 = 1024 bytes, with a zero at the start of each round, so a copy that stopped at a
    // zero byte would come out empty.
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
    // The server listens as well, to show at the end that a pure server gets no event for its own
    // broadcast.
    srv.Listen(6);
    c1.Listen(6);
    c2.Listen(6);
    const std::string content = BinaryContent();
    WriteFile(srv.Dir() + "level.bin", content);
    // The old copy has 2048 bytes and the new one 1024. Writing over it in place without cutting
    // it would leave the old second half behind.
    WriteFile(c1.Dir() + "level.bin", content + content);   // an older, longer copy

    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(0), _VAR(7), srv.S("level.bin")), _VAR(1));
    // The event promises a finished file: the contents are read right after it, with no further
    // rounds in between.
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

// A path with colons of its own arrives whole; Windows holds no colon in a
// name (it would name an alternate data stream), so there the path has none.
#ifdef _WIN32
const char kNotesPath[] = "notes-v2-final.txt";
#else
const char kNotesPath[] = "notes:v2:final.txt";
#endif

TEST(FileTransfer, FileForOneClientReachesOnlyThatClientWithItsPathWhole)
{
    Game g;
    Node &srv = g.AddServer();
    Node &c1 = g.AddClient("c1");
    Node &c2 = g.AddClient("c2");
    ASSERT_TRUE(g.RunUntilConnected());
    c1.Listen(6);
    c2.Listen(6);
    WriteFile(srv.Dir() + kNotesPath, "for c2");
    WriteFile(srv.Dir() + "all.txt", "for all");

    // Only the number and the path are split off at colons, so the colons inside the path must
    // survive. The type -1 checks that a negative number keeps its sign on the way.
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(c2.ClientId()), _VAR(-1),
                                            srv.S(kNotesPath)), _VAR(1));
    // A refused send must leave no trace; an event from it would spoil the counts awaited below.
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(40), _VAR(1), srv.S("all.txt")), 0)
        << "no client 40";
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(0), _VAR(2), srv.S("all.txt")), _VAR(1));
    // c2 gets its private file first and the broadcast second, in the order of sending, which is
    // why index 0 below is the private one.
    ASSERT_TRUE(g.RunUntil([&] { return c1.EventsOf(6).size() == 1 && c2.EventsOf(6).size() == 2; },
                           300));
    EXPECT_EQ(ReadFile(c2.Dir() + kNotesPath), "for c2");
    EXPECT_EQ(c2.EventsOf(6)[0].text, kNotesPath);
    EXPECT_EQ(c2.EventsOf(6)[0].type(), _VAR(-1)) << "numbers travel as unsigned and come back";
    EXPECT_EQ(c2.EventsOf(6)[0].receiver(), _VAR(c2.ClientId()));
    EXPECT_EQ(c1.EventsOf(6)[0].text, "all.txt");
    // The broadcast was sent after the private file and has already reached c1, so a private copy
    // meant for c1 as well would be here by now.
    EXPECT_FALSE(fs::exists(c1.Dir() + kNotesPath));
}

// A server that is also a client gets its own broadcast, unlike a pure server. Source and target
// are then the same file, which must keep its contents.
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

// No client is connected, so a result of 0 alone would say little. The diagnostic shows that each
// path was refused for its own reason.
TEST(FileTransfer, SenderRefusesWhatNoClientCouldStore)
{
    Game g;
    Node &srv = g.AddServer();
    srv.api.Vorlan_Debug(_VAR(1));
    // One byte over ENet's default packet limit; sparse, so nothing big is written.
    fs::resize_file((WriteFile(srv.Dir() + "huge.bin", ""), srv.Dir() + "huge.bin"),
                    32u * 1024 * 1024 + 1);
    // Drive letters and backslashes are refused on every platform, since the receiver may run on
    // another system than the sender.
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
        // Several rows share a diagnostic, so the log is emptied each time; otherwise an earlier
        // row's message would pass for this one's.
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
    // Taken while the client is still connected, since the send below needs the number it had.
    const int id = c1.ClientId();
    // No rounds are run between this call and the send, so the refusal must hold at once and not
    // only after the network has dealt with the disconnection.
    srv.api.Vorlan_Disconnect(_VAR(id));
    // Drops whatever the disconnection itself logged, so "not connected" must come from the send.
    srv.eng.ClearLog();
    EXPECT_EQ(srv.api.Vorlan_ServerSendFile(_VAR(id), _VAR(1), srv.S("a.txt")), 0);
    EXPECT_TRUE(srv.eng.LogContains("not connected")) << "says why nothing was sent";
}

// The bad messages go first and one good file last. When the good file's event arrives, the others
// have been handled, and the folder can be checked for anything they left.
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
    // The length is given because the text ends in a zero byte that belongs to the message: a
    // string made from the literal alone would stop there and hold 5 characters. The forger has to
    // hand out the id itself, as no real server takes part.
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));
    // The folder serves two purposes: it is the place for the good file, and the target of the row
    // that names a directory as the file.
    fs::create_directory(c.Dir() + "sub");

    // The process id keeps runs at the same time apart and makes it unlikely that the file exists
    // beforehand, which the check at the end relies on.
    const std::string absolute = "/tmp/vorlan-abs-" + std::to_string(getpid()) + ".txt";
    // Each entry is the path of one forged message. "sub/../../escape2.txt" goes one level down
    // and two up, so it ends outside although it starts with a real folder. The backslash forms
    // must be refused on Linux too.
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
    // In turn: no number and no path, no path, an empty number, an empty path.
    for (const char *malformed : {"FIL", "FIL:1", "FIL::x.txt", "FIL:2:"})
        forge(malformed, "bad");
    // Zero bytes at both ends, hence the explicit length of 4. They also show that file contents
    // are not handled as text.
    forge("FIL:9:sub/ok.bin", std::string("\0ok\0", 4));
    ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(6).empty(); }, 300));
    // The wait ends at the first event; these rounds let a second, unwanted one appear before the
    // count is checked.
    g.Run(5);

    ASSERT_EQ(c.EventsOf(6).size(), 1u) << "only the good file raises the event";
    EXPECT_EQ(c.EventsOf(6)[0].type(), _VAR(9));
    EXPECT_EQ(ReadFile(c.Dir() + "sub/ok.bin"), std::string("\0ok\0", 4));
    // On Linux a backslash is an ordinary character in a name, so "..\escape3.txt" could end up as
    // an oddly named file in this folder. Comparing the full listing rules that out, along with
    // temporaries.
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
#ifdef _WIN32
    // The skip returns from the test, so nothing below runs on Windows.
    GTEST_SKIP() << "POSIX symbolic links; ClientWritesNothingThroughAReparsePoint is Windows' form";
#endif
    Game g;
    harness::RawServer &forger = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !forger.peers.empty(); }, 300));
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));

    // Lies beside the client's folder, not in it. The node's name and the process id keep it apart
    // from other runs.
    const std::string outside = c.Dir() + "../outside-" + c.Name() + "-" + std::to_string(getpid());
    fs::create_directory(outside);
    WriteFile(outside + "/kept.txt", "kept");
    fs::create_directory(c.Dir() + "sub");
    fs::create_directory_symlink(outside, c.Dir() + "link");
    fs::create_directory_symlink(outside, c.Dir() + "sub/deep");
    // Points back into the work folder. It is refused all the same: the rule is about passing
    // through a link, not about where the link leads.
    fs::create_directory_symlink(c.Dir() + "sub", c.Dir() + "inside");
    fs::create_symlink(outside + "/kept.txt", c.Dir() + "file-link");

    // The last path names a file that already exists behind the link, to show that replacing is
    // refused as well as creating.
    for (const char *path : {"link/x.txt", "sub/deep/y.txt", "inside/z.txt", "link/kept.txt"})
        forger.Send(forger.peers[0], 1, std::string("FIL:1:") + path, "bad");
    forger.Send(forger.peers[0], 1, "FIL:2:file-link", "replaced");
    forger.Send(forger.peers[0], 1, "FIL:3:sub/ok.txt", "ok");
    // At least two, not exactly two, so that a forbidden extra event still ends the wait and is
    // reported by the count below.
    ASSERT_TRUE(g.RunUntil([&] { return c.EventsOf(6).size() >= 2; }, 300));
    g.Run(5);

    ASSERT_EQ(c.EventsOf(6).size(), 2u);
    EXPECT_EQ(c.EventsOf(6)[0].type(), _VAR(2));
    EXPECT_EQ(c.EventsOf(6)[1].type(), _VAR(3));
    EXPECT_EQ(Entries(outside), std::set<std::string>{"kept.txt"});
    // Covers two ways in: the path through the folder link, and the file link that was replaced.
    // Either one written through would have changed this text.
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
    // Sent under the peer's own id and under 0, the id that messages from the server carry, so
    // claiming to be the server gains nothing.
    for (int sender : {raw.Id(), 0}) raw.Send(sender * 64, "FIL:1:evil.txt", "evil");
    // A plain user event as the marker: when event 12 arrives, both FIL messages before it have
    // been handled.
    raw.Send(raw.Id() * 64, "USR", "12:done");
    ASSERT_TRUE(g.RunUntil([&] { return !srv.EventsOf(12).empty(); }, 300));
    EXPECT_FALSE(fs::exists(srv.Dir() + "evil.txt"));
    EXPECT_TRUE(srv.EventsOf(6).empty());
}

// The names a pushed file may not have.  Drive letters, UNC paths and both
// slashes are refused everywhere; the rest only where Windows treats them
// apart (an alternate data stream, a device, a name Windows cuts), so on
// Linux those files are written as they are named.
TEST(FileTransfer, ClientRefusesNamesWindowsTreatsApart)
{
    Game g;
    harness::RawServer &forger = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !forger.peers.empty(); }, 300));
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));
    fs::create_directory(c.Dir() + "sub");
#ifdef _WIN32
    const bool windows = true;
#else
    // The two extra folders are needed because a missing directory is not made. Without them
    // "sub./x.txt" and "sub /x.txt" would fail on Linux for that reason and not be written as
    // expected.
    const bool windows = false;
    fs::create_directory(c.Dir() + "sub.");   // ordinary folder names on Linux
    fs::create_directory(c.Dir() + "sub ");
#endif
    // A true flag means refused on both systems. A false one means refused on Windows but written
    // on Linux, so refusing too much fails the test just as refusing too little does.
    const struct { const char *path; bool everywhere; } rows[] = {
        {"D:x.txt", true},                  // a drive letter, relative to that drive
        {"d:\\x.txt", true},
        {"\\\\server\\share\\x.txt", true}, // UNC
        {"//server/share/x.txt", true},
        {"\\\\?\\C:\\x.txt", true},         // the long-path prefix
        {"sub\\..\\..\\x.txt", true},       // a backslash separates too
        {"sub/..\\..\\x.txt", true},
        {"a.txt:evil", false},              // an alternate data stream
        {"a.txt::$DATA", false},
        {"sub/b.txt:s:$DATA", false},
        {"CON", false},                     // devices, with any extension
        {"con.txt", false},
        {"NUL.tar.gz", false},
        {"sub/AUX", false},
        {"Prn.log", false},
        {"COM1", false},
        {"lpt9.txt", false},
        {"com0.x", false},
        {"CONIN$", false},
        {"conout$.txt", false},
        {"CON .txt", false},
        {"dot.", false},                    // Windows drops a trailing dot or space
        {"space ", false},
        {"sub./x.txt", false},
        {"sub /x.txt", false},
        {"a?b", false},                     // characters Windows refuses in names
        {"a*b", false},
        {"a<b", false},
        {"a|b", false},
        {"a\"b", false},
    };
    // The rows are numbered 100, 101 and so on, so none can have type 1, which marks the closing
    // file.
    int number = 100;
    for (const auto &row : rows) forger.Send(forger.peers[0], 1, "FIL:" + std::to_string(number++) + ":" + row.path, "bad");
    forger.Send(forger.peers[0], 1, "FIL:1:sub/ok.txt", "ok");   // sent last: all before it are handled
    // On Linux many rows raise events of their own, so the wait looks at the last event's type and
    // not at a count.
    ASSERT_TRUE(g.RunUntil([&] {
        auto events = c.EventsOf(6);
        return !events.empty() && events.back().type() == _VAR(1);
    }, 300));

    std::set<std::string> written;
    for (const auto &e : c.EventsOf(6)) written.insert(e.text);
    for (const auto &row : rows) {
        // For "CON" this gives true on Windows and false on Linux, so the event count must be 0
        // there and 1 here. "D:x.txt" must count 0 on both.
        const bool refused = row.everywhere || windows;
        EXPECT_EQ(written.count(row.path), refused ? 0u : 1u) << row.path;
    }
    EXPECT_EQ(written.count("sub/ok.txt"), 1u);
    EXPECT_EQ(ReadFile(c.Dir() + "sub/ok.txt"), "ok");
    // Only on Windows is every row refused, leaving just the folder and the good file. On Linux
    // the accepted rows fill the folder too.
    if (windows) {
        EXPECT_EQ(Entries(c.Dir()), std::set<std::string>{"sub"});
        EXPECT_EQ(Entries(c.Dir() + "sub"), std::set<std::string>{"ok.txt"});
    }
    EXPECT_TRUE(c.eng.LogContains("refused"));
}

// A folder that is a reparse point (a junction, a symbolic link) is never
// walked through on Windows; on Linux the same holds for symbolic links.
TEST(FileTransfer, ClientWritesNothingThroughAReparsePoint)
{
    Game g;
    harness::RawServer &forger = g.AddRawServer();
    Node &c = g.AddClient("c");
    ASSERT_TRUE(g.RunUntil([&] { return !forger.peers.empty(); }, 300));
    forger.Send(forger.peers[0], 0, "SET", std::string("ID:1:\0", 6));
    ASSERT_TRUE(g.RunUntil([&] { return c.ClientId() == 1; }, 300));
    c.Listen(6);
    c.api.Vorlan_Debug(_VAR(1));
    const std::string outside = harness::MakeTempDir("vorlan-outside-");
    // With an error code the filesystem calls report a failure instead of throwing, so the test
    // can show the message, and cleaning up cannot fail it.
    std::error_code ec;
#ifdef _WIN32
    // A directory symbolic link; it must then read back as a reparse point.
    const std::string link = c.Dir() + "link";
    // The result is not looked at here; the attributes read back below decide, since a call that
    // succeeds may still leave no usable folder link.
    CreateSymbolicLinkA(link.c_str(), outside.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2 /* unprivileged */);
    DWORD attributes = GetFileAttributesA(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Removes the link itself and not the folder it leads to, so that folder is deleted
        // separately.
        RemoveDirectoryA(link.c_str());
        fs::remove_all(outside, ec);
        GTEST_SKIP() << "this system makes no working folder link (Wine's reads back without "
                        "attributes), so there is no reparse point to refuse";
    }
#else
    fs::create_directory_symlink(outside, c.Dir() + "link", ec);
    ASSERT_FALSE(ec) << ec.message();
#endif

    forger.Send(forger.peers[0], 1, "FIL:1:link/x.txt", "bad");
#ifdef _WIN32
    forger.Send(forger.peers[0], 1, "FIL:2:link\\y.txt", "bad");   // a backslash separates there
#endif
    // The closing file needs no link and must get through, which shows that the client still
    // accepts files after the refusals.
    forger.Send(forger.peers[0], 1, "FIL:3:ok.txt", "ok");
    ASSERT_TRUE(g.RunUntil([&] { return !c.EventsOf(6).empty(); }, 300));
    g.Run(5);
    ASSERT_EQ(c.EventsOf(6).size(), 1u);
    EXPECT_EQ(c.EventsOf(6)[0].type(), _VAR(3));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(c.eng.LogContains("passes through a symbolic link"));
#ifdef _WIN32
    RemoveDirectoryA(link.c_str());
#else
    // Removing a symbolic link leaves its target alone, so the outside folder still has to be
    // removed afterwards.
    fs::remove(c.Dir() + "link", ec);
#endif
    fs::remove_all(outside, ec);
}
