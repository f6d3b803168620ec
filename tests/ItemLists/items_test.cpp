// items_test.cpp -- global and player value tables and their INI files on
// one node (no network traffic needed).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using harness::Game;
using harness::Node;

// Opens in binary so that comparisons see the line ends exactly as they stand in the file. A file
// that cannot be opened gives an empty text, not an error.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every "section|key|value" of an INI file as Python's configparser reads it,
// one per line: an independent reader of what our layer writes.
std::string ReadWithConfigParser(const std::string &path)
{
    // The path travels as argv[1] inside single quotes, so it must not hold a single quote itself.
    // Setting optionxform to str keeps the case of the keys, which configparser would otherwise
    // lower; the test on spellings depends on it. A missing file is skipped by read() and shows up
    // as empty output.
    std::string cmd =
        "python3 -c \"import configparser,sys\n"
        "p=configparser.RawConfigParser()\n"
        "p.optionxform=str\n"
        "p.read(sys.argv[1])\n"
        "for s in p.sections():\n"
        "  for k,v in p.items(s): print(s+'|'+k+'|'+v)\" '" + path + "'";
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return "popen failed";
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    // A parse error, such as a section that occurs twice, ends Python with a nonzero status; the
    // added mark then makes the caller's comparison fail.
    if (pclose(f) != 0) out += "(python failed)";
    return out;
}

// A null pointer becomes a visible mark, so a test that expects "" does not pass on a null.
std::string Text(STRING *s) { return s && s->chars ? s->chars : "<null>"; }

// A server node (globals are written by servers only) with shortcuts.
class ItemsTest : public ::testing::Test {
protected:
    // Must stand before srv: members are initialised in the order of their declaration, and srv
    // refers to a node that g hands out.
    Game g;
    Node &srv = g.AddServer();

    int SetGlobal(const std::string &n, const std::string &v)
    {
        return _INT(srv.api.Vorlan_SetGlobal(srv.S(n), srv.S(v)));
    }
    std::string GetGlobal(const std::string &n) { return Text(srv.api.Vorlan_GetGlobal(srv.S(n))); }
    int SetValue(int player, const std::string &n, const std::string &v)
    {
        return _INT(srv.api.Vorlan_SetPlayerValue(_VAR(player), srv.S(n), srv.S(v)));
    }
    std::string GetValue(int player, const std::string &n)
    {
        // The target starts with a marker, so a lookup that writes nothing can be told from one
        // that writes an empty text. The explicit capacity leaves room for values longer than the
        // marker.
        STRING *out = srv.S("<unchanged>", 200);
        srv.api.Vorlan_GetPlayerValue(_VAR(player), srv.S(n), out);
        return Text(out);
    }
    // Joined without a separator, as the API itself joins folder and file name, so both sides name
    // the same file.
    std::string Path(const std::string &file) { return srv.Dir() + file; }
};

// ---------------------------------------------------------------- globals

TEST_F(ItemsTest, GlobalNamesMatchWithoutCaseAndTheLatestSpellingStays)
{
    EXPECT_EQ(1, SetGlobal("Score", "10"));
    EXPECT_EQ(1, SetGlobal("SCORE", "20"));
    EXPECT_EQ("20", GetGlobal("score"));
    // File calls answer 0 for success and 1 for failure, the reverse of the table setters above.
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    // A single line proves that both spellings share one entry; a second entry would have added a
    // line of its own.
    EXPECT_EQ("General|SCORE|20\n", ReadWithConfigParser(Path("g.ini")));
}

TEST_F(ItemsTest, GlobalTableHolds999)
{
    for (int i = 1; i <= 999; i++)
        ASSERT_EQ(1, SetGlobal("g" + std::to_string(i), std::to_string(i))) << i;
    // The 1000th distinct name finds no room and is refused with 0.
    EXPECT_EQ(0, SetGlobal("one-too-many", "x"));
    EXPECT_EQ(1, SetGlobal("G5", "updated"));   // an existing name still updates
    EXPECT_EQ("updated", GetGlobal("g5"));
    EXPECT_EQ("", GetGlobal("one-too-many"));
}

TEST_F(ItemsTest, GlobalNamesThatCannotBeStoredAreRefused)
{
    EXPECT_EQ(0, SetGlobal("", "x"));
    EXPECT_EQ(0, SetGlobal(std::string(32, 'n'), "x"));
    // A name may have up to 31 characters and is refused beyond that, while a value that is too
    // long is accepted and cut: 200 characters go in, 127 come back.
    EXPECT_EQ(1, SetGlobal(std::string(31, 'n'), std::string(200, 'v')));
    EXPECT_EQ(std::string(127, 'v'), GetGlobal(std::string(31, 'N')));
}

TEST_F(ItemsTest, GetGlobalHandsOutThirtyStringsInTurn)
{
    SetGlobal("a", "first");
    // Keeps the pointer itself instead of the copy that the GetGlobal helper makes, because the
    // test is about which string is handed out.
    STRING *first = srv.api.Vorlan_GetGlobal(srv.S("a"));
    // These 29 calls and the one before make 30, so the next lookup comes back to the first string
    // and overwrites it. A caller that needs a text for longer must copy it.
    for (int i = 2; i <= 30; i++) srv.api.Vorlan_GetGlobal(srv.S("a"));
    SetGlobal("a", "second");
    STRING *thirtyFirst = srv.api.Vorlan_GetGlobal(srv.S("a"));
    EXPECT_EQ(first, thirtyFirst);
    EXPECT_EQ("second", Text(first));

    // Emptied so that the count below covers the one lookup of a missing name.
    srv.eng.ClearLog();
    EXPECT_EQ("", GetGlobal("missing"));
    ASSERT_EQ(1u, srv.eng.Log().size());
    EXPECT_EQ("\nGetGlobal:missing:", srv.eng.Log()[0]);
}

// ---------------------------------------------------------------- player values

TEST_F(ItemsTest, PlayerRowsMatchWithoutCaseAndHold99)
{
    EXPECT_EQ(1, SetValue(3, "Score", "1"));
    EXPECT_EQ(1, SetValue(3, "SCORE", "2"));
    EXPECT_EQ("2", GetValue(3, "score"));
    // A null target is accepted: the result alone tells whether the value exists.
    EXPECT_EQ(1, _INT(srv.api.Vorlan_GetPlayerValue(_VAR(3), srv.S("Score"), nullptr)));
    // Score already takes one row, and v2 to v99 add 98 more, which fills the 99.
    for (int i = 2; i <= 99; i++) ASSERT_EQ(1, SetValue(3, "v" + std::to_string(i), "x")) << i;
    EXPECT_EQ(0, SetValue(3, "the100th", "x"));
    EXPECT_EQ(1, SetValue(4, "the100th", "x"));   // rows are separate
    EXPECT_EQ("<unchanged>", GetValue(3, "the100th"));
    EXPECT_EQ(0, _INT(srv.api.Vorlan_GetPlayerValue(_VAR(3), srv.S("the100th"), srv.S(""))));
}

TEST_F(ItemsTest, PlayerNumbersAndNamesOutsideTheTableAreRefused)
{
    EXPECT_EQ(0, SetValue(128, "a", "b"));
    EXPECT_EQ(0, SetValue(-1, "a", "b"));
    EXPECT_EQ(0, SetValue(1, "", "b"));
    EXPECT_EQ(0, SetValue(1, std::string(32, 'k'), "b"));
    // A refused player number leaves the target untouched, just as a missing name does.
    EXPECT_EQ("<unchanged>", GetValue(128, "a"));
    EXPECT_EQ(0, _INT(srv.api.Vorlan_VerifyPlayer(_VAR(500))));
}

TEST_F(ItemsTest, GetPlayerIdFindsTheLowestNumberOfAName)
{
    // Number 9 is set before 4, so the answer 4 cannot come from the order of insertion. Both the
    // value's name and its text are matched without case.
    SetValue(9, "VRNPlayername", "Anna");
    SetValue(4, "vrnplayername", "ANNA");
    SetValue(2, "VRNPlayername", "Ben");
    EXPECT_EQ(4, _INT(srv.api.Vorlan_GetPlayerId(srv.S("anna"))));
    EXPECT_EQ(2, _INT(srv.api.Vorlan_GetPlayerId(srv.S("Ben"))));
    // 0 means that no player has the name.
    EXPECT_EQ(0, _INT(srv.api.Vorlan_GetPlayerId(srv.S("Carl"))));
}

// ---------------------------------------------------------------- INI files

TEST_F(ItemsTest, PlayersShareAFileInSectionsOfTheirNames)
{
    SetValue(1, "VRNPlayername", "Anna");
    SetValue(1, "VRNPassword", "an-secret");
    SetValue(1, "Gold", "50");
    SetValue(2, "VRNPlayername", "Ben");
    SetValue(2, "Gold", "7");
    SetValue(2, "Sword", "iron");
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WritePlayer(_VAR(1), srv.S("players.ini"))));
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WritePlayer(_VAR(2), srv.S("players.ini"))));
    // Sections follow the order of the writes and keys the order in which they were first set.
    // Writing player 2 must leave Anna's section as it was.
    EXPECT_EQ("Anna|VRNPlayername|Anna\nAnna|VRNPassword|an-secret\nAnna|Gold|50\n"
              "Ben|VRNPlayername|Ben\nBen|Gold|7\nBen|Sword|iron\n",
              ReadWithConfigParser(Path("players.ini")));
    struct stat st;
    ASSERT_EQ(0, stat(Path("players.ini").c_str(), &st));
    // The file holds passwords, so just its owner may read and write it. The mask drops the file
    // type bits from st_mode.
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Player 5 named Anna reads Anna's section only.
    SetValue(5, "VRNPlayername", "anna");
    // The section is found without regard to case: "anna" reads [Anna].
    ASSERT_EQ(0, _INT(srv.api.Vorlan_ReadPlayer(_VAR(5), srv.S("players.ini"))));
    EXPECT_EQ("50", GetValue(5, "Gold"));
    EXPECT_EQ("an-secret", GetValue(5, "VRNPassword"));
    EXPECT_EQ("<unchanged>", GetValue(5, "Sword"));

    // No name, no section: nothing is read, nothing written.
    EXPECT_EQ(0, _INT(srv.api.Vorlan_ReadPlayer(_VAR(6), srv.S("players.ini"))));
    EXPECT_EQ("<unchanged>", GetValue(6, "Gold"));
    // The two calls differ here: a read without a name counts as success with nothing to do, a
    // write without a name is reported as 1.
    EXPECT_EQ(1, _INT(srv.api.Vorlan_WritePlayer(_VAR(6), srv.S("players.ini"))));
}

TEST_F(ItemsTest, RewritingGlobalsUpdatesInPlaceAndKeepsOtherKeys)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is read.
    std::ofstream(Path("g.ini")) << "[General]\nKept=by hand\nlong=" << std::string(150, 'x')
                                 << "\n[Other]\nz=1\n";
    ASSERT_EQ(0, _INT(srv.api.Vorlan_ReadGlobals(srv.S("g.ini"))));
    EXPECT_EQ(std::string(127, 'x'), GetGlobal("long")) << "cut to what the table holds";
    SetGlobal("Level", "1");
    SetGlobal("Kept", "by table");
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    SetGlobal("Level", "2");
    SetGlobal("Added", "new");
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    // Keys already in the file keep their line and get the new value, so Level goes from 1 to 2
    // where it stands. New keys go to the end of [General], ahead of [Other], which the table does
    // not touch.
    EXPECT_EQ("[General]\nKept=by table\nlong=" + std::string(127, 'x') +
                  "\nLevel=2\nAdded=new\n[Other]\nz=1\n",
              ReadFile(Path("g.ini")));
}

// A server restart reads back every global whole, the longest too.
TEST_F(ItemsTest, GlobalsWrittenAreReadBackWhole)
{
    const std::string longest(127, 'v');
    ASSERT_EQ(1, SetGlobal("Motd", longest));
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    // A second node has its own folder and its own table, so the value can reach it through the
    // copied file alone.
    Node &restarted = g.AddServer("restarted");
    std::ofstream(restarted.Dir() + "g.ini") << ReadFile(Path("g.ini"));
    ASSERT_EQ(0, _INT(restarted.api.Vorlan_ReadGlobals(restarted.S("g.ini"))));
    EXPECT_EQ(longest, Text(restarted.api.Vorlan_GetGlobal(restarted.S("motd"))));
}

TEST_F(ItemsTest, PathIsTheFolderTextRunningIntoTheFileName)
{
    std::string base = srv.Dir();
    srv.eng.SetSaveFolder("");
    // No separator is added: "data" and "g.ini" give "datag.ini" beside the folder, not a file
    // inside it. A folder text must therefore end in its own slash.
    srv.eng.SetWorkFolder(base + "data");
    SetGlobal("a", "1");
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    EXPECT_EQ(0, access((base + "datag.ini").c_str(), F_OK));
    srv.eng.SetSaveFolder(base + "save-");   // the save folder wins when it has a text
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WriteGlobals(srv.S("g.ini"))));
    EXPECT_EQ(0, access((base + "save-g.ini").c_str(), F_OK));
}

TEST_F(ItemsTest, WhatAFileCannotHoldIsRefusedWithNothingWritten)
{
    SetGlobal("a", "1");
    // Derived from the folder's length, which must stay below 128: a folder text of 28 characters
    // gets a name of 100.
    std::string longName(128 - srv.Dir().size(), 'f');   // path + NUL is 129 bytes
    EXPECT_EQ(1, _INT(srv.api.Vorlan_WriteGlobals(srv.S(longName))));
    EXPECT_EQ(1, _INT(srv.api.Vorlan_ReadGlobals(srv.S(longName))));
    EXPECT_NE(0, access(Path(longName).c_str(), F_OK));
    EXPECT_TRUE(srv.eng.LogContains("path does not fit"));

    // Written as it is, this name would close its own header and open a [General] section, mixing
    // player values into the globals.
    SetValue(1, "VRNPlayername", "Evil]\n[General");
    SetValue(1, "Gold", "1");
    SetValue(2, "VRNPlayername", "Carl");
    // On reading, the line "a=b=1" would split at the first equals sign and come back as key a
    // with the value "b=1".
    SetValue(2, "a=b", "1");
    SetValue(3, "VRNPlayername", "Dora");
    SetValue(3, "VRNPassword", "two\nlines");
    for (int p = 1; p <= 3; p++)
        EXPECT_EQ(1, _INT(srv.api.Vorlan_WritePlayer(_VAR(p), srv.S("p.ini")))) << p;
    // Each of the three players has at least one acceptable entry, yet no file exists: the refusal
    // covers the whole write, not just the bad line.
    EXPECT_NE(0, access(Path("p.ini").c_str(), F_OK));
    EXPECT_TRUE(srv.eng.LogContains("the section name Evil]"));
    EXPECT_TRUE(srv.eng.LogContains("the value a=b cannot be written"));
    EXPECT_TRUE(srv.eng.LogContains("the value VRNPassword cannot be written"));
    EXPECT_FALSE(srv.eng.LogContains("lines"));   // a refused value is not shown
}

TEST_F(ItemsTest, FileTracesNeverShowAPassword)
{
    // Turns tracing up; without trace lines the search for the password below would prove nothing.
    srv.api.Vorlan_Debug(_VAR(99));
    SetValue(1, "VRNPlayername", "Anna");
    SetValue(1, "VRNPassword", "hunter2");
    ASSERT_EQ(0, _INT(srv.api.Vorlan_WritePlayer(_VAR(1), srv.S("p.ini"))));
    ASSERT_EQ(0, _INT(srv.api.Vorlan_ReadPlayer(_VAR(1), srv.S("p.ini"))));
    // Shows that the password's row was traced, by its name and with nothing of its text.
    EXPECT_TRUE(srv.eng.LogContains("ReadGlobals:1:VRNPassword:"));
    EXPECT_FALSE(srv.eng.LogContains("hunter2"));
}

// A node that is not a server: globals are not written, and only its own
// player row (its id is 0 while it has none) may touch a file.
TEST(ItemsClientTest, ANonServerWritesNoGlobalsAndOnlyItsOwnRow)
{
    Node n("solo");
    n.api.Vorlan_SetGlobal(n.S("a"), n.S("1"));
    // The name matters: a write without one also answers 1, and the refusal below must come from
    // the row not being the node's own.
    n.api.Vorlan_SetPlayerValue(_VAR(5), n.S("VRNPlayername"), n.S("Eve"));
    EXPECT_EQ(1, _INT(n.api.Vorlan_WriteGlobals(n.S("g.ini"))));
    EXPECT_EQ(1, _INT(n.api.Vorlan_WritePlayer(_VAR(5), n.S("p.ini"))));
    EXPECT_EQ(1, _INT(n.api.Vorlan_ReadPlayer(_VAR(5), n.S("p.ini"))));
    EXPECT_NE(0, access((n.Dir() + "g.ini").c_str(), F_OK));
    EXPECT_NE(0, access((n.Dir() + "p.ini").c_str(), F_OK));
    // Reading globals is for every node.
    std::ofstream(n.Dir() + "r.ini") << "[general]\nb=2\n";
    // The section is matched without case as well, since the file says [general].
    EXPECT_EQ(0, _INT(n.api.Vorlan_ReadGlobals(n.S("r.ini"))));
    EXPECT_EQ("2", Text(n.api.Vorlan_GetGlobal(n.S("B"))));
    // Login needs an id.
    EXPECT_EQ(1, _INT(n.api.Vorlan_LoginPlayer(n.S("Eve"), n.S("pw"))));
}

}  // namespace
