// The plug-in as a host loads it: dlopen of a private copy, A6_DLLAPI, and
// every engine function looked up by name through word 652.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "harness.h"

TEST(Load, EntryReturns630AndLooksUpEveryEngineFunction)
{
    vengine::Engine eng("loader");
    std::string why;
    ASSERT_EQ(eng.Load(VORLAN_PLUGIN_PATH, &why), ENGINE_INTERFACE_VERSION) << why;
    std::vector<std::string> asked = eng.LookedUp();
// The check expands over the same list that names the engine functions, so a function added there
// is covered without a change here.
#define EXPECT_ASKED(fn, type) \
    EXPECT_NE(std::find(asked.begin(), asked.end(), #fn), asked.end()) << #fn " was not looked up";
    ENGINE_FUNCTION_LIST(EXPECT_ASKED)
#undef EXPECT_ASKED

    // The bound functions are this engine's: diag, engine_getscript, str_cpy.
    auto debug = reinterpret_cast<Vorlan_Debug_fn>(eng.Symbol("Vorlan_Debug"));
    auto events = reinterpret_cast<Vorlan_Events_fn>(eng.Symbol("Vorlan_Events"));
    auto version = reinterpret_cast<Vorlan_Version_fn>(eng.Symbol("Vorlan_Version"));
    ASSERT_TRUE(debug && events && version);
    debug(_VAR(99));
    events(_VAR(3), eng.NewString("nothing"));
    EXPECT_TRUE(eng.LogContains("event registered"));
    STRING *v = eng.NewString("", 1);
    // The result is the text's length as a var: "0.7.6" has five characters, so 5 * 1024.
    EXPECT_EQ(version(v), _VAR(5));
    EXPECT_STREQ(v->chars, "0.7.6");
}

TEST(Load, EveryNodeHasItsOwnPluginGlobals)
{
    harness::Node a("a"), b("b");
    a.api.Vorlan_Debug(_VAR(99));
    a.api.Vorlan_SetSendMode(_VAR(0));
    a.api.Vorlan_Events(_VAR(1), a.S("x"));
    // The same call as on a, but without the debug level; if the globals were shared, b would log
    // the line as well.
    b.api.Vorlan_Events(_VAR(1), b.S("x"));
    EXPECT_TRUE(a.eng.LogContains("event registered"));
    EXPECT_FALSE(b.eng.LogContains("event registered"));
    EXPECT_EQ(a.api.Vorlan_GetSendMode(), 0);
    EXPECT_EQ(b.api.Vorlan_GetSendMode(), _VAR(1));
}

TEST(Load, MissingOrBrokenLibraryIsReported)
{
    std::string dir = harness::MakeTempDir("vorlan-load-");
    std::string junk = dir + "/junk.so";
    FILE *f = fopen(junk.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // This file exists and opens, so the failure comes from its content, unlike the absent one.
    fputs("not a shared library", f);
    fclose(f);

    struct { const char *what; std::string path; } rows[] = {
        {"missing file", dir + "/absent.so"},
        {"not a library", junk},
    };
    for (auto &r : rows) {
        vengine::Engine eng("broken");
        std::string why;
        EXPECT_EQ(eng.Load(r.path, &why), -1) << r.what;
        EXPECT_FALSE(why.empty()) << r.what;
    }
    // The file goes first, because remove deletes only an empty directory.
    remove(junk.c_str());
    remove(dir.c_str());
}
