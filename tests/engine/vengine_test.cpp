// The engine stand-in itself, driven through the function pointers that a
// plug-in gets from word 652 of the block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "vengine.h"

namespace {

// The engine functions of one engine, bound by name as the plug-in binds them.
struct Bound {
// Member and cast both take their type from the list, so the two cannot disagree.
#define BOUND_MEMBER(name, type) type name = nullptr;
    ENGINE_FUNCTION_LIST(BOUND_MEMBER)
#undef BOUND_MEMBER
    explicit Bound(vengine::Engine &eng)
    {
        // The block stores addresses as integers, so the lookup word is cast back to a function
        // pointer before use.
        auto lookup = reinterpret_cast<engine_lookup_fn>(eng.Block()[ENGINE_BLOCK_LOOKUP]);
#define BOUND_BIND(fn, type) fn = reinterpret_cast<type>(lookup(#fn));
        ENGINE_FUNCTION_LIST(BOUND_BIND)
#undef BOUND_BIND
    }
};

}  // namespace

TEST(EngineBlock, WordsTheHostPromises)
{
    vengine::Engine eng("blk");
    eng.SetWorkFolder("/w/");
    eng.SetSaveFolder("/s/");
    eng.SetClock(2.5);
    intptr_t *b = eng.Block();
    // The word holds the clock's address, not its value. A var counts 1024ths: 2.5 * 1024 = 2560.
    EXPECT_EQ(*reinterpret_cast<var *>(b[ENGINE_BLOCK_TRACKER_CLOCK]), 2560);
    EXPECT_STREQ(reinterpret_cast<STRING *>(b[ENGINE_BLOCK_WORK_FOLDER])->chars, "/w/");
    EXPECT_STREQ(reinterpret_cast<STRING *>(b[ENGINE_BLOCK_SAVE_FOLDER])->chars, "/s/");
    // A 64th of a second is 1024 / 64 = 16 units.
    eng.AdvanceClock(1.0 / 64);
    EXPECT_EQ(eng.ClockVar()[0], 2560 + 16);
}

TEST(EngineBlock, LookupAnswersEveryNameWithThisEnginesOwnFunction)
{
    vengine::Engine a("a"), b("b");
    auto lookup = reinterpret_cast<engine_lookup_fn>(a.Block()[ENGINE_BLOCK_LOOKUP]);
// The pointers must differ between engines because a call such as diag passes only its text: the
// function itself has to know whose log to write.
#define CHECK_NAME(fn, type)                                   \
    EXPECT_NE(lookup(#fn), nullptr) << #fn;                    \
    EXPECT_EQ(lookup(#fn), a.Lookup(#fn)) << #fn;              \
    EXPECT_NE(a.Lookup(#fn), b.Lookup(#fn)) << #fn;
    ENGINE_FUNCTION_LIST(CHECK_NAME)
#undef CHECK_NAME
    EXPECT_EQ(lookup("no_such_function"), nullptr);
    // A null name is answered like an unknown one.
    EXPECT_EQ(lookup(nullptr), nullptr);

    // A line written through a's diag lands in a's log only.
    Bound(a).diag("\nfrom a");
    EXPECT_TRUE(a.LogContains("from a"));
    EXPECT_FALSE(b.LogContains("from a"));
    // The error goes to b this time, so both directions of a mix-up are covered.
    Bound(b).error("oops");
    EXPECT_TRUE(b.ErrorContains("oops"));
    EXPECT_TRUE(a.Errors().empty());
}

TEST(EngineStrings, CreateCapacityCopyAndGrowth)
{
    vengine::Engine eng("str");
    Bound f(eng);

    // "#" followed by digits asks for an empty string with that much room: 32 characters and the
    // terminator make 33.
    STRING *room = f.str_create("#32");
    EXPECT_STREQ(room->chars, "");
    EXPECT_EQ(room->capacity, 33);
    STRING *text = f.str_create("hello");
    EXPECT_STREQ(text->chars, "hello");
    // Five characters and the terminator need 6; more room is allowed.
    EXPECT_GE(text->capacity, 6);
    STRING *notRoom = f.str_create("#3x");          // not digits only: a text
    EXPECT_STREQ(notRoom->chars, "#3x");

    // Growth replaces the buffer and says so in capacity; shrinking keeps it.
    std::string longText(100, 'x');
    // str_cpy returns its target. The 100 characters need a capacity of at least 101, and the
    // STRING itself stays where it is while its buffer may change.
    EXPECT_EQ(f.str_cpy(text, longText.c_str()), text);
    EXPECT_EQ(text->chars, longText);
    EXPECT_GE(text->capacity, 101);
    intptr_t grown = text->capacity;
    f.str_cpy(text, "ab");
    EXPECT_STREQ(text->chars, "ab");
    EXPECT_EQ(text->capacity, grown);
    // The source lies inside the target's own buffer, so a copy that cleared or freed it first
    // would lose the text.
    f.str_cpy(text, text->chars + 1);                // overlapping source
    EXPECT_STREQ(text->chars, "b");

    EXPECT_EQ(f.str_len("abc"), 3);
    EXPECT_TRUE(eng.KnowsString(room));
    f.str_remove(room);
    EXPECT_FALSE(eng.KnowsString(room));
}

// The count of str_cpy calls off the engine's thread, which the HTTP tests
// read: the creator's calls count nothing, another thread's each count.
TEST(EngineStrings, StrCpyFromAnotherThreadIsCounted)
{
    vengine::Engine eng("thr");
    Bound f(eng);
    STRING *s = f.str_create("");
    f.str_cpy(s, "main");
    // str_create and str_cpy on the creating thread leave the count at zero.
    EXPECT_EQ(eng.OffThreadStrCpys(), 0);
    std::thread worker([&] {
        f.str_cpy(s, "worker");
        f.str_cpy(s, "again");
    });
    // The join makes the count final before it is read.
    worker.join();
    EXPECT_EQ(eng.OffThreadStrCpys(), 2);
    f.str_cpy(s, "main");
    EXPECT_EQ(eng.OffThreadStrCpys(), 2);
}

TEST(EngineStrings, TemporariesLiveUntilEndFrame)
{
    vengine::Engine eng("tmp");
    Bound f(eng);
    STRING *t = f._str("temp");
    EXPECT_STREQ(t->chars, "temp");
    EXPECT_TRUE(eng.KnowsString(t));
    // Counted while the temporary still exists, so the drop of one after the frame is t itself.
    int before = eng.StringCount();
    eng.EndFrame();
    // After EndFrame t serves only as an address to look up; its chars must not be read any more.
    EXPECT_FALSE(eng.KnowsString(t));
    EXPECT_EQ(eng.StringCount(), before - 1);
}

TEST(EngineStrings, StrToNumReadsLikeAtof)
{
    vengine::Engine eng("num");
    Bound f(eng);
    // Results are in 1024ths: 12.5 gives 12800, while 0.0009 * 1024 = 0.92 is cut to 0. Leading
    // blanks are skipped, reading stops at the first character that is no number, and text without
    // a number gives 0.
    struct { const char *text; var expected; } rows[] = {
        {"12", 12 * 1024}, {"12.5", 12800}, {"-3", -3072}, {"  7abc", 7 * 1024},
        {"0.0009", 0}, {"abc", 0}, {"", 0},
    };
    for (auto &r : rows) EXPECT_EQ(f.str_to_num(r.text), r.expected) << '"' << r.text << '"';
}

TEST(EngineObjects, KindsLengthsAndAddresses)
{
    vengine::Engine eng("obj");
    Bound f(eng);
    var *hp = eng.DefineVar("hp", _VAR(5));
    var *arr = eng.DefineArray("arr", 10, _VAR(1));
    STRING *name = eng.DefineString("name", "bob");

    // Starts at a value no lookup gives, so the first check proves that length was written.
    int length = -1;
    EXPECT_EQ(f.engine_getobjinfo("hp", &length), ENGINE_OBJ_VAR);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(f.engine_getobjinfo("arr", &length), ENGINE_OBJ_ARRAY);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(f.engine_getobjinfo("name", &length), ENGINE_OBJ_STRING);
    EXPECT_EQ(length, 1);
    // An unknown name still writes the length, as 0, so no earlier result is left in it.
    EXPECT_EQ(f.engine_getobjinfo("nothing", &length), ENGINE_OBJ_NONE);
    EXPECT_EQ(length, 0);

    // The lookup hands out the object's own address, so a plug-in writing through it changes the
    // engine's variable.
    EXPECT_EQ(f.engine_getobj("hp"), hp);
    EXPECT_EQ(f.engine_getobj("arr"), arr);
    EXPECT_EQ(f.engine_getobj("name"), name);
    EXPECT_EQ(f.engine_getobj("nothing"), nullptr);
    EXPECT_EQ(eng.Var("hp")[0], _VAR(5));
    EXPECT_EQ(eng.Var("arr")[9], _VAR(1));
    EXPECT_EQ(eng.String("name"), name);
    // Var does not hand out a string under a var's type: the name exists, but the answer is null.
    EXPECT_EQ(eng.Var("name"), nullptr);
}

TEST(EngineScripts, HandlesAreDirectlyCallableAndCounted)
{
    vengine::Engine eng("scr"), other("other");
    Bound f(eng);
    intptr_t seen[4] = {};
    // The body writes to seen by reference, so the array has to outlive the calls. Using the first
    // and last argument in the result shows that both ends of the list arrive.
    void *h = eng.DefineFunction("hit", [&](intptr_t a, intptr_t b, intptr_t c, intptr_t d) -> intptr_t {
        seen[0] = a; seen[1] = b; seen[2] = c; seen[3] = d;
        return a + d;
    });
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(f.engine_getscript("hit"), h);
    EXPECT_EQ(f.engine_getscript("missing"), nullptr);

    // Direct call, as the plug-in's default call-back mode does.
    EXPECT_EQ(reinterpret_cast<engine_script_fn>(h)(-1024, 2, 3, 4), -1020);
    EXPECT_EQ(seen[0], -1024);
    EXPECT_EQ(eng.CallCount("hit"), 1);
    // A direct call counts for the function but not for the script caller; engine_callscript below
    // raises both counts.
    EXPECT_EQ(eng.CallScriptCount(), 0);

    // Through the script caller.
    EXPECT_EQ(f.engine_callscript(h, 10, 20, 30, 40), 50);
    EXPECT_EQ(seen[3], 40);
    EXPECT_EQ(eng.CallCount("hit"), 2);
    EXPECT_EQ(eng.CallScriptCount(), 1);

    // A new body keeps the handle; names are per engine, handles distinct.
    EXPECT_EQ(eng.DefineFunction("hit", [](intptr_t, intptr_t, intptr_t, intptr_t) -> intptr_t { return 7; }), h);
    EXPECT_EQ(reinterpret_cast<engine_script_fn>(h)(0, 0, 0, 0), 7);
    void *oh = other.DefineFunction("hit", nullptr);
    EXPECT_NE(oh, h);
    EXPECT_EQ(eng.FunctionName(h), "hit");
    // A handle of another engine is not known here, even though that engine uses the same function
    // name.
    EXPECT_EQ(eng.FunctionName(oh), "");
    EXPECT_EQ(reinterpret_cast<engine_script_fn>(oh)(1, 2, 3, 4), 0);   // no body: 0
}

TEST(EngineEntities, CreationOrderWordsAndRemoval)
{
    vengine::Engine eng("ent");
    Bound f(eng);
    void *fn = eng.DefineFunction("act", nullptr);
    var pos[3] = {_VAR(1), _VAR(-2), _VAR(3)};
    // ent_create and ent_createlocal feed one list, in order of creation; only the second marks
    // its entity as local.
    ENTITY *a = f.ent_create("a.mdl", pos, fn);
    ENTITY *b = f.ent_createlocal("b.mdl", pos, nullptr);
    // An empty model name still makes an entity.
    ENTITY *c = f.ent_create("", pos, nullptr);

    // Words 4 to 6 hold the position; word 0 holds the entity's number, which is above zero and
    // differs between entities.
    EXPECT_EQ(a->word[4], _VAR(1));
    EXPECT_EQ(a->word[5], _VAR(-2));
    EXPECT_EQ(a->word[6], _VAR(3));
    EXPECT_GT(a->word[0], 0);
    EXPECT_NE(a->word[0], b->word[0]);
    EXPECT_NE(b->word[0], c->word[0]);
    EXPECT_EQ(eng.ModelOf(a), "a.mdl");
    EXPECT_EQ(eng.FunctionOf(a), fn);
    EXPECT_TRUE(eng.IsLocal(b));
    EXPECT_FALSE(eng.IsLocal(a));

    // Null starts the walk and null ends it.
    EXPECT_EQ(f.ent_next(nullptr), a);
    EXPECT_EQ(f.ent_next(a), b);
    EXPECT_EQ(f.ent_next(b), c);
    EXPECT_EQ(f.ent_next(c), nullptr);

    f.ent_morph(b, "b2.mdl");
    EXPECT_EQ(eng.ModelOf(b), "b2.mdl");
    f.ent_remove(b);
    EXPECT_FALSE(eng.Alive(b));
    // The walk closes over the gap: a is now followed by c.
    EXPECT_EQ(f.ent_next(a), c);
    EXPECT_EQ(eng.Entities(), (std::vector<ENTITY *>{a, c}));

    // A number is never reused while others live.
    ENTITY *d = f.ent_create("d.mdl", pos, nullptr);
    EXPECT_NE(d->word[0], a->word[0]);
    EXPECT_NE(d->word[0], c->word[0]);
    // The new entity joins at the end, not in the place that b left.
    EXPECT_EQ(f.ent_next(c), d);
}

TEST(EngineEntities, EffectIsRecorded)
{
    vengine::Engine eng("fx");
    Bound f(eng);
    void *fn = eng.DefineFunction("spark", nullptr);
    // Raw var units, not scaled by _VAR, so the record must hold these very numbers.
    var pos[3] = {1, 2, 3}, vel[3] = {4, 5, 6};
    f.effect(fn, _VAR(10), pos, vel);
    ASSERT_EQ(eng.Effects().size(), 1u);
    const vengine::EffectCall &e = eng.Effects()[0];
    EXPECT_EQ(e.function, fn);
    EXPECT_EQ(e.name, "spark");
    EXPECT_EQ(e.count, _VAR(10));
    // One element from each vector is enough to show a swap of pos and vel: 3 and 4 occur in only
    // one of them.
    EXPECT_EQ(e.pos[2], 3);
    EXPECT_EQ(e.vel[0], 4);
}

TEST(EngineLog, DiagFromAnotherThreadLosesNoLine)
{
    vengine::Engine eng("log");
    Bound f(eng);
    // Both threads write 2000 lines at the same time, so an unguarded log could lose some or
    // garble them.
    std::thread worker([&] {
        for (int i = 0; i < 2000; i++) f.diag("\nworker");
    });
    for (int i = 0; i < 2000; i++) {
        f.diag("\nmain");
        if (i % 100 == 0) (void)eng.LogCount("worker");   // readers under the same lock
    }
    worker.join();
    // Exact counts hold only because the worker has been joined and this thread's loop is over.
    EXPECT_EQ(eng.LogCount("worker"), 2000);
    EXPECT_EQ(eng.LogCount("main"), 2000);
}
