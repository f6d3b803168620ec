// The installed tree as a user gets it from `make install`: this build is
// installed under a fresh prefix, and a small host is built against it with
// pkg-config and with find_package(Vorlan); each loads the installed plug-in
// through A6_DLLAPI.  The installed vorlan-host finds its plug-in too.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

#if defined(VORLAN_CXX) && defined(VORLAN_CMAKE) && defined(VORLAN_INSTALL_LIBDIR)
const bool kConfigured = true;
#else
const bool kConfigured = false;
#define VORLAN_CXX "c++"
#define VORLAN_CMAKE "cmake"
#define VORLAN_INSTALL_LIBDIR "lib"
#define VORLAN_CONSUMER_FLAGS ""
#endif

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command with its output in log; returns its exit status.
int Shell(const std::string &command, const std::string &log)
{
    int status = system((command + " >" + log + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class Installed : public ::testing::Test {
protected:
    std::string dir, prefix, libdir;

    void SetUp() override
    {
        ASSERT_TRUE(kConfigured) << "the build does not pass the compiler to this test";
        char folder[] = "/tmp/vorlan-install-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        prefix = dir + "/prefix";
        libdir = prefix + "/" VORLAN_INSTALL_LIBDIR;
        std::string log = dir + "/install.log";
        ASSERT_EQ(Shell(std::string(VORLAN_CMAKE) + " --install " VORLAN_BINARY_DIR " --prefix " + prefix, log), 0)
            << ReadFile(log);
    }

    void TearDown() override
    {
        if (!dir.empty()) Shell("rm -rf " + dir, "/dev/null");
    }

    // Runs the consumer program; its output must show the plug-in's answer.
    void ExpectConsumerRuns(const std::string &program)
    {
        std::string log = dir + "/run.log";
        EXPECT_EQ(Shell(program, log), 0) << ReadFile(log);
        EXPECT_NE(ReadFile(log).find("interface 630 version-length 5"), std::string::npos) << ReadFile(log);
    }
};

TEST_F(Installed, TreeHoldsEveryPiece)
{
    for (const std::string &file :
         {libdir + "/libvorlan.so", prefix + "/include/vorlan/vorlan.h", prefix + "/include/vorlan/engine.h",
          prefix + "/bin/vorlan-host", prefix + "/share/vorlan/examples/server.lua",
          prefix + "/share/vorlan/examples/players.txt", libdir + "/pkgconfig/vorlan.pc",
          libdir + "/cmake/Vorlan/VorlanConfig.cmake", libdir + "/cmake/Vorlan/VorlanConfigVersion.cmake",
          prefix + "/share/doc/vorlan/reference.md"})
        EXPECT_TRUE(Exists(file)) << file;
}

TEST_F(Installed, ProgramBuiltWithPkgConfigLoadsThePlugin)
{
    std::string pc = "PKG_CONFIG_PATH=" + libdir + "/pkgconfig pkg-config";
    std::string program = dir + "/consumer-pc";
    std::string log = dir + "/build.log";
    std::string build = std::string(VORLAN_CXX) + " " VORLAN_CONSUMER_FLAGS " " VORLAN_SOURCE_DIR
                        "/tests/install/consumer/consumer.cpp -o " + program + " $(" + pc +
                        " --cflags vorlan) -DVORLAN_PLUGIN=\\\"$(" + pc + " --variable=plugin vorlan)\\\" $(" + pc +
                        " --libs vorlan) -Wl,-rpath,$(" + pc + " --variable=libdir vorlan) -ldl";
    ASSERT_EQ(Shell(build, log), 0) << build << "\n" << ReadFile(log);
    ExpectConsumerRuns(program);
}

TEST_F(Installed, ProgramBuiltWithFindPackageLoadsThePlugin)
{
    std::string build = dir + "/consumer-cmake";
    std::string log = dir + "/build.log";
    std::string configure = std::string(VORLAN_CMAKE) + " -S " VORLAN_SOURCE_DIR "/tests/install/consumer -B " +
                            build + " -DCMAKE_PREFIX_PATH=" + prefix + " -DCMAKE_CXX_COMPILER=" VORLAN_CXX
                            " \"-DCMAKE_CXX_FLAGS=" VORLAN_CONSUMER_FLAGS "\"";
    ASSERT_EQ(Shell(configure, log), 0) << ReadFile(log);
    ASSERT_EQ(Shell(std::string(VORLAN_CMAKE) + " --build " + build, log), 0) << ReadFile(log);
    ExpectConsumerRuns(build + "/consumer");
}

TEST_F(Installed, InstalledHostFindsItsPlugin)
{
    // No plug-in lies beside the installed vorlan-host: it must find the one
    // in the library folder.
    ASSERT_FALSE(Exists(prefix + "/bin/libvorlan.so"));
    std::string script = dir + "/hello.lua";
    std::ofstream(script) << "print('hello, connection ' .. tostring(vorlan.Connection()))\n";
    std::string log = dir + "/host.log";
    EXPECT_EQ(Shell("cd " + dir + " && " + prefix + "/bin/vorlan-host --frames 1 " + script, log), 0)
        << ReadFile(log);
    EXPECT_NE(ReadFile(log).find("hello, connection 0"), std::string::npos) << ReadFile(log);
}

}  // namespace
