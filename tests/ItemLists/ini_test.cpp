// ini_test.cpp -- the private-profile layer on its own: matching, merging,
// refusals, and that a write never loses the old file.
#include "../../src/platform/IniFile.cpp"
#include "../../src/platform/ReplaceFile.cpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Keys(const std::string &path, const char *section, size_t size = 4096)
{
    std::vector<char> buffer(size, 'x');
    GetPrivateProfileStringA(section, nullptr, "", buffer.data(), size, path.c_str());
    std::vector<std::string> keys;
    for (const char *k = buffer.data(); *k; k += strlen(k) + 1) keys.push_back(k);
    return keys;
}

std::string Value(const std::string &path, const char *section, const char *key, size_t size = 256)
{
    std::vector<char> buffer(size, 'x');
    GetPrivateProfileStringA(section, key, "", buffer.data(), size, path.c_str());
    return buffer.data();
}

class IniTest : public ::testing::Test {
protected:
    std::string dir = harness::MakeTempDir("vorlan-ini-");
    std::string path = dir + "/f.ini";
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
};

TEST_F(IniTest, SetKeyKeepsEveryOtherLineAndMatchesWithoutCase)
{
    WriteFile(path,
              "; saved by hand\n"
              "[General]\n"
              "Score = 10\n"
              "Level=3\n"
              "\n"
              "[Other]\n"
              "Score=99\n");
    ASSERT_EQ(1, WritePrivateProfileStringA("general", "SCORE", "11", path.c_str()));
    ASSERT_EQ(1, WritePrivateProfileStringA("GENERAL", "Lives", "2", path.c_str()));
    ASSERT_EQ(1, WritePrivateProfileStringA("New", "a", "b", path.c_str()));
    EXPECT_EQ("; saved by hand\n"
              "[General]\n"
              "SCORE=11\n"
              "Level=3\n"
              "Lives=2\n"
              "\n"
              "[Other]\n"
              "Score=99\n"
              "[New]\n"
              "a=b\n",
              ReadFile(path));
    EXPECT_EQ("11", Value(path, "GeNeRaL", "score"));
    EXPECT_EQ("99", Value(path, "other", "SCORE"));
    EXPECT_EQ((std::vector<std::string>{"SCORE", "Level", "Lives"}), Keys(path, "General"));
}

TEST_F(IniTest, ReadsCutToTheBufferAndMissingReadsEmpty)
{
    WriteFile(path, "[S]\nalpha=0123456789\nbeta=x\ngamma=y\n");
    EXPECT_EQ("01234", Value(path, "S", "alpha", 6));
    // The key list keeps whole names only: "alpha\0beta\0" + final NUL = 12 bytes.
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), Keys(path, "S", 13));
    EXPECT_TRUE(Keys(path, "Missing").empty());
    EXPECT_EQ("", Value(path, "S", "delta"));
    EXPECT_TRUE(Keys(dir + "/none.ini", "S").empty());
    char def[8];
    GetPrivateProfileStringA("S", "delta", "dflt", def, sizeof def, path.c_str());
    EXPECT_STREQ("dflt", def);
}

TEST_F(IniTest, TextsIniCannotHoldAreRefusedAndNothingIsWritten)
{
    struct Case { const char *section, *key, *value; };
    const Case cases[] = {
        {"Gen]eral", "k", "v"}, {"[x", "k", "v"}, {"a\nb", "k", "v"}, {"", "k", "v"},
        {"S", "a=b", "v"},      {"S", "a\rb", "v"}, {"S", "[k", "v"},  {"S", ";k", "v"},
        {"S", "", "v"},         {"S", "k", "one\ntwo"},
    };
    WriteFile(path, "[S]\nk=old\n");
    for (const Case &c : cases) {
        const char *key = c.key, *value = c.value;
        EXPECT_EQ(INI_BAD_TEXT, IniWriteKeys(path.c_str(), c.section, &key, &value, 1))
            << c.section << " / " << c.key;
    }
    EXPECT_EQ("[S]\nk=old\n", ReadFile(path));
    const char *key = "k", *value = "v";
    EXPECT_EQ(INI_BAD_TEXT, IniWriteKeys((dir + "/new.ini").c_str(), "a]", &key, &value, 1));
    EXPECT_NE(0, access((dir + "/new.ini").c_str(), F_OK));
}

TEST_F(IniTest, FilesAreTheOwnersOnly)
{
    ASSERT_EQ(1, WritePrivateProfileStringA("S", "k", "v", path.c_str()));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    chmod(path.c_str(), 0644);
    ASSERT_EQ(1, WritePrivateProfileStringA("S", "k", "w", path.c_str()));
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

void CrashNow(const char *) { _exit(3); }

TEST_F(IniTest, CrashBetweenTempWriteAndRenameLeavesTheOldFile)
{
    const std::string old = "[S]\nk=old\nother=1\n";
    WriteFile(path, old);
    EXPECT_EXIT(
        {
            IniBeforeRename = CrashNow;
            WritePrivateProfileStringA("S", "k", "new", path.c_str());
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(old, ReadFile(path));
    // The next write still works beside the leftover temporary file.
    ASSERT_EQ(1, WritePrivateProfileStringA("S", "k", "new", path.c_str()));
    EXPECT_EQ("[S]\nk=new\nother=1\n", ReadFile(path));
}

std::set<std::string> Entries(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A write sweeps the temporaries that killed writers left beside its target,
// and only those: never one of a process that still runs (this one's may be
// in flight on another thread), another target's, or a name not of our making.
TEST_F(IniTest, WriteSweepsStaleTemporariesOfItsTargetOnly)
{
    WriteFile(path, "[S]\nk=old\n");
    EXPECT_EXIT(
        {
            IniBeforeRename = CrashNow;
            WritePrivateProfileStringA("S", "k", "new", path.c_str());
        },
        ::testing::ExitedWithCode(3), "");
    ASSERT_EQ(2u, Entries(dir).size()) << "the killed writer left its temporary";
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone);
    const std::string kept[] = {
        "f.ini." + std::to_string(getpid()) + "-9999.tmp",   // this process
        "f.ini.1-0.tmp",                                     // a process that runs
        "g.ini." + dead + "-0.tmp",                          // another target's
        "f.ini." + dead + "-x.tmp",                          // not our pattern
        "f.ini." + dead + ".tmp",
        "f.ini.bak",
    };
    for (const std::string &name : kept) WriteFile(dir + "/" + name, "k");
    WriteFile(dir + "/f.ini." + dead + "-3.tmp", "VRNPassword=secret");

    ASSERT_EQ(1, WritePrivateProfileStringA("S", "k", "new", path.c_str()));
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert("f.ini");
    EXPECT_EQ(expected, Entries(dir));
    EXPECT_EQ("[S]\nk=new\n", ReadFile(path));
}

}  // namespace
