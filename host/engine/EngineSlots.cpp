// EngineSlots.cpp -- one set of engine functions per slot.
//
// The plug-in copy that an Engine loads binds plain C function pointers; to
// tell the engines apart, every slot has its own instantiation of each
// engine function, forwarding to the Engine bound to that slot.  A slot
// without an engine (its Engine is gone) answers like a host lacking the
// object: nothing happens, NULL or 0 comes back.
#include "vengine_internal.h"

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

namespace vengine {

namespace {

std::atomic<Engine *> gSlots[kMaxEngines];   // engine bound to each slot; NULL = free
std::mutex gSlotMu;                          // guards claiming and releasing
int gNextSlot = 0;                           // where the next search starts: slots are reused late

template <int S>
struct SlotFns {
    static Engine *E() { return gSlots[S].load(std::memory_order_acquire); }

    static void diag(const char *t) { if (Engine *e = E()) e->Diag(t); }
    static void error(const char *t) { if (Engine *e = E()) e->Error(t); }
    static STRING *str_create(const char *t) { Engine *e = E(); return e ? e->StrCreate(t) : nullptr; }
    static void str_remove(STRING *s) { if (Engine *e = E()) e->StrRemove(s); }
    static STRING *str_cpy(STRING *s, const char *t) { Engine *e = E(); return e ? e->StrCpy(s, t) : s; }
    static int str_len(const char *t) { Engine *e = E(); return e ? e->StrLen(t) : 0; }
    static var str_to_num(const char *t) { Engine *e = E(); return e ? e->StrToNum(t) : 0; }
    static STRING *_str(const char *t) { Engine *e = E(); return e ? e->TempStr(t) : nullptr; }
    static void *engine_getobj(const char *n) { Engine *e = E(); return e ? e->GetObj(n) : nullptr; }
    static int engine_getobjinfo(const char *n, int *length)
    {
        if (Engine *e = E()) return e->GetObjInfo(n, length);
        if (length) *length = 0;
        return ENGINE_OBJ_NONE;
    }
    static void *engine_getscript(const char *n) { Engine *e = E(); return e ? e->GetScript(n) : nullptr; }
    static intptr_t engine_callscript(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d)
    {
        Engine *e = E();
        return e ? e->CallScript(f, a, b, c, d) : 0;
    }
    static ENTITY *ent_create(const char *file, var *pos, void *f)
    {
        Engine *e = E();
        return e ? e->EntCreate(file, pos, f, false) : nullptr;
    }
    static ENTITY *ent_createlocal(const char *file, var *pos, void *f)
    {
        Engine *e = E();
        return e ? e->EntCreate(file, pos, f, true) : nullptr;
    }
    static void ent_remove(ENTITY *x) { if (Engine *e = E()) e->EntRemove(x); }
    static void ent_morph(ENTITY *x, const char *file) { if (Engine *e = E()) e->EntMorph(x, file); }
    static void effect(void *f, var count, var *pos, var *vel)
    {
        if (Engine *e = E()) e->Effect(f, count, pos, vel);
    }
    static ENTITY *ent_next(ENTITY *x) { Engine *e = E(); return e ? e->EntNext(x) : nullptr; }

    static void *lookup(const char *name) { Engine *e = E(); return e ? e->Lookup(name) : nullptr; }
};

// One slot's functions, by the names of the engine function list.
struct SlotTable {
#define SLOT_MEMBER(name, type) type name;
    ENGINE_FUNCTION_LIST(SLOT_MEMBER)
#undef SLOT_MEMBER
    engine_lookup_fn lookup;
};

template <int S>
constexpr SlotTable MakeSlotTable()
{
    return SlotTable{
#define SLOT_ENTRY(name, type) &SlotFns<S>::name,
        ENGINE_FUNCTION_LIST(SLOT_ENTRY)
#undef SLOT_ENTRY
        &SlotFns<S>::lookup};
}

template <size_t... I>
constexpr std::array<SlotTable, sizeof...(I)> MakeSlotTables(std::index_sequence<I...>)
{
    return {{MakeSlotTable<static_cast<int>(I)>()...}};
}

constexpr std::array<SlotTable, kMaxEngines> kSlotTables =
    MakeSlotTables(std::make_index_sequence<kMaxEngines>{});

}  // namespace

int ClaimSlot(Engine *e)
{
    std::lock_guard<std::mutex> lock(gSlotMu);
    for (int i = 0; i < kMaxEngines; i++) {
        int s = (gNextSlot + i) % kMaxEngines;
        if (!gSlots[s].load()) {
            gSlots[s].store(e, std::memory_order_release);
            gNextSlot = (s + 1) % kMaxEngines;
            return s;
        }
    }
    return -1;
}

void ReleaseSlot(int slot, Engine *e)
{
    if (slot < 0 || slot >= kMaxEngines) return;
    std::lock_guard<std::mutex> lock(gSlotMu);
    Engine *expected = e;
    gSlots[slot].compare_exchange_strong(expected, nullptr);
}

engine_lookup_fn SlotLookup(int slot)
{
    return slot >= 0 && slot < kMaxEngines ? kSlotTables[slot].lookup : nullptr;
}

void *SlotFunction(int slot, const char *name)
{
    if (slot < 0 || slot >= kMaxEngines || !name) return nullptr;
    const SlotTable &t = kSlotTables[slot];
#define SLOT_FIND(fn, type) \
    if (strcmp(name, #fn) == 0) return reinterpret_cast<void *>(t.fn);
    ENGINE_FUNCTION_LIST(SLOT_FIND)
#undef SLOT_FIND
    return nullptr;
}

}  // namespace vengine
