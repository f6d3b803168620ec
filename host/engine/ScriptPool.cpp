// ScriptPool.cpp -- script functions as directly callable C functions.
//
// The plug-in calls a script function handle as a plain C function of four
// words, so every script function needs an entry point of its own.  The
// process holds kMaxScriptFunctions trampolines, each a distinct function;
// an Engine claims one per script function name and gives its body.
#include "vengine_internal.h"

#include <array>
#include <utility>

namespace vengine {

namespace {

// One pool entry; owner NULL = free.  Engine thread only.
struct PoolEntry {
    Engine *owner = nullptr;
    ScriptFunction body;
    int calls = 0;        // calls since claimed (direct and through engine_callscript)
};

std::array<PoolEntry, kMaxScriptFunctions> gPool;
int gNextEntry = 0;       // where the next search starts: handles are reused late

template <int I>
intptr_t Trampoline(intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    PoolEntry &p = gPool[I];
    if (!p.owner) return 0;
    p.calls++;
    // A copy: the body may redefine its own function while it runs.
    ScriptFunction body = p.body;
    return body ? body(a, b, c, d) : 0;
}

template <size_t... I>
constexpr std::array<engine_script_fn, sizeof...(I)> MakeTrampolines(std::index_sequence<I...>)
{
    return {{&Trampoline<static_cast<int>(I)>...}};
}

constexpr std::array<engine_script_fn, kMaxScriptFunctions> kTrampolines =
    MakeTrampolines(std::make_index_sequence<kMaxScriptFunctions>{});

}  // namespace

int ClaimScriptFunction(Engine *owner, ScriptFunction body)
{
    for (int i = 0; i < kMaxScriptFunctions; i++) {
        int k = (gNextEntry + i) % kMaxScriptFunctions;
        if (!gPool[k].owner) {
            gPool[k].owner = owner;
            gPool[k].body = std::move(body);
            gPool[k].calls = 0;
            gNextEntry = (k + 1) % kMaxScriptFunctions;
            return k;
        }
    }
    return -1;
}

void ReleaseScriptFunction(int index)
{
    if (index < 0 || index >= kMaxScriptFunctions) return;
    gPool[index].owner = nullptr;
    gPool[index].body = nullptr;
    gPool[index].calls = 0;
}

void SetScriptFunctionBody(int index, ScriptFunction body)
{
    if (index >= 0 && index < kMaxScriptFunctions) gPool[index].body = std::move(body);
}

void *ScriptFunctionHandle(int index)
{
    if (index < 0 || index >= kMaxScriptFunctions) return nullptr;
    return reinterpret_cast<void *>(kTrampolines[index]);
}

int ScriptFunctionCalls(int index)
{
    return index >= 0 && index < kMaxScriptFunctions ? gPool[index].calls : 0;
}

}  // namespace vengine
