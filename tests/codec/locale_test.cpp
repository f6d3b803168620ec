// Numbers on the wire do not follow the process locale: a node whose
// process runs in a comma locale plays with nodes in the C locale.
//
// The harness keeps every node in this one process, so the comma node's
// frames and calls run with the process locale switched to de_DE.UTF-8 and
// back to "C" around them.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>

#include "harness.h"

using harness::Game;
using harness::Node;

namespace {

#ifdef _WIN32
const char *const kCommaLocale = "German_Germany.1252";   // Windows' name of the comma locale
#else
const char *const kCommaLocale = "de_DE.UTF-8";
#endif

struct CommaNode : ::testing::Test {
    Game g;
    Node *srv = nullptr, *comma = nullptr, *plain = nullptr;

    void SetUp() override
    {
        if (!std::setlocale(LC_ALL, kCommaLocale)) GTEST_SKIP() << kCommaLocale << " is not installed";
        char probe[8];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        std::setlocale(LC_ALL, "C");
        ASSERT_STREQ(probe, "1,5");
        srv = &g.AddServer();
        comma = &g.AddClient("comma");
        plain = &g.AddClient("plain");
        ASSERT_TRUE(g.RunUntilConnected());
    }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }

    // Runs f as the comma node's own code: in the comma locale.
    template <typename F>
    auto AsComma(F f) -> decltype(f())
    {
        struct Back { ~Back() { std::setlocale(LC_ALL, "C"); } } back;
        std::setlocale(LC_ALL, kCommaLocale);
        return f();
    }

    // Frames (the comma node's in its locale) until cond holds; bounded.
    bool RunUntil(const std::function<bool()> &cond, int maxFrames = 400)
    {
        for (int i = 0; i < maxFrames; i++) {
            if (cond()) return true;
            for (auto &n : g.nodes) {
                if (n.get() == comma) AsComma([&] { n->Frame(); });
                else n->Frame();
            }
        }
        return cond();
    }

    static ENTITY *WithModel(Node &n, const std::string &model)
    {
        for (ENTITY *e : n.eng.Entities())
            if (n.eng.ModelOf(e) == model) return e;
        return nullptr;
    }
};

void ExpectAt(const ENTITY *e, var x, var y, var z, const char *who)
{
    ASSERT_NE(e, nullptr) << who;
    EXPECT_EQ(e->word[ENTITY_WORD_X], x) << who;
    EXPECT_EQ(e->word[ENTITY_WORD_X + 1], y) << who;
    EXPECT_EQ(e->word[ENTITY_WORD_X + 2], z) << who;
}

}  // namespace

TEST_F(CommaNode, VariablesArriveExactlyBothWays)
{
    for (Node *n : {srv, comma, plain}) n->eng.DefineVar("speed", 0);
    *comma->eng.Var("speed") = _VAR(1.5);
    AsComma([&] { return comma->api.Vorlan_SendVar(_VAR(0), comma->S("speed")); });
    ASSERT_TRUE(RunUntil([&] { return *plain->eng.Var("speed") == _VAR(1.5); }));
    EXPECT_EQ(*srv->eng.Var("speed"), _VAR(1.5));

    *srv->eng.Var("speed") = _VAR(-2.25);
    srv->api.Vorlan_SendVar(_VAR(0), srv->S("speed"));
    ASSERT_TRUE(RunUntil([&] { return *plain->eng.Var("speed") == _VAR(-2.25); }));
    RunUntil([&] { return *comma->eng.Var("speed") == _VAR(-2.25); });
    EXPECT_EQ(*comma->eng.Var("speed"), _VAR(-2.25)) << "the comma node reads a point";
}

TEST_F(CommaNode, CreationsAndMorphsArriveExactlyBothWays)
{
    // The creator's ECR carries one decimal, the server's relay three.
    var cpos[3] = {_VAR(10.5), _VAR(20.5), _VAR(-3.5)};
    ENTITY *mine = AsComma([&] {
        return comma->api.Vorlan_ent_create(comma->S("a.mdl"), cpos, comma->S(""));
    });
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(RunUntil([&] { return WithModel(*plain, "a.mdl") && WithModel(*srv, "a.mdl"); }));
    ExpectAt(WithModel(*srv, "a.mdl"), cpos[0], cpos[1], cpos[2], "server");
    ExpectAt(WithModel(*plain, "a.mdl"), cpos[0], cpos[1], cpos[2], "other client");

    var spos[3] = {_VAR(1.5), _VAR(-2.5), _VAR(4.5)};
    ASSERT_NE(srv->api.Vorlan_ent_create(srv->S("s.mdl"), spos, srv->S("")), nullptr);
    ASSERT_TRUE(RunUntil([&] { return WithModel(*comma, "s.mdl") != nullptr; }));
    ExpectAt(WithModel(*comma, "s.mdl"), spos[0], spos[1], spos[2], "comma client");

    AsComma([&] { return comma->api.Vorlan_ent_morph(mine, comma->S("b.mdl")); });
    ASSERT_TRUE(RunUntil([&] { return WithModel(*plain, "b.mdl") && WithModel(*srv, "b.mdl"); }));
    srv->api.Vorlan_ent_morph(WithModel(*srv, "s.mdl"), srv->S("t.mdl"));
    ASSERT_TRUE(RunUntil([&] { return WithModel(*comma, "t.mdl") != nullptr; }));
    ExpectAt(WithModel(*comma, "t.mdl"), spos[0], spos[1], spos[2], "comma client after the morph");
}
