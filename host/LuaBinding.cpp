/* LuaBinding.cpp -- the Lua side of vorlan-host.
 *
 * Globals a script sees:
 *   vorlan.<Name>(...)    every export of vorlan.h without its "Vorlan_" prefix
 *                         (WDLBeep keeps its name).  var <-> Lua number, STRING* <-
 *                         Lua string or string object, ENTITY* <-> entity, var* <-
 *                         {x, y, z} or array object.  Results: the export's result,
 *                         then the final text of every STRING argument that is
 *                         an out-parameter given as a Lua string (Version,
 *                         ClientIP, GetPlayerValue, MyIP, CryptString,
 *                         TrafficStats, GetRejoinToken).  Where an
 *                         export wants a name (TrackVar, TrackString, SendVar,
 *                         SendString, SendArray, Events) an object gives its name.
 *                         The HTTP result must be a string object; host, path
 *                         and form data may be Lua texts (kept until the
 *                         next request starts, as the worker reads them).
 *   var(name, v) array(name, n, fill) string(name, text, capacity)
 *                         script objects the plug-in finds by name
 *   func(name, fn, sig)   a script function the plug-in can call back
 *   event(k, fn, sig)     func("event<k>", fn, sig) + vorlan.Events(k, "event<k>")
 *   start(fn, ...)  wait(frames)  stop(status)  frame_count()  clock()  node_name()  fps()
 *   now()                 seconds of the machine's monotonic clock (the same for
 *                         every process on it: soak runs time nodes against each other)
 *   entities()  ent_create(file, pos [, fn])  log(text)
 *
 * Lua is entered with lua_pcall/lua_resume only.  Functions that Lua calls and
 * that may raise a Lua error (luaL_check*, lua_error) keep no C++ object with
 * a destructor alive while they can raise: arguments are checked first into
 * plain records, engine objects are made after, results pushed last.
 */
#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "vorlan/vorlan.h"

namespace vhost {

HostState gHost;

enum {
    kMaxExportArgs = 8,       // most parameters of any export
    kMinOutCapacity = 256,    // room of a STRING made from a Lua text (out-parameters write into it)
    kMaxSignature = 4,        // call-back words
    kObjectNameSize = 128     // longest script object name, NUL included
};

static const char *const kEntityMeta = "vorlan.entity";
static const char *const kObjectMeta = "vorlan.object";
static const char *const kFunctionsKey = "vorlan.functions";   // registry: name -> {fn, sig}
static const char *const kEntityCacheKey = "vorlan.entities";  // registry: weak lightuserdata -> entity
static const char *const kThreadsKey = "vorlan.threads";       // registry: list of waiting coroutines

/* ======================================================================
   errors and tracebacks
   ====================================================================== */

void ReportScriptError(const char *what)
{
    fflush(stdout);
    fprintf(stderr, "%s: script error: %s\n", gHost.nodeName.c_str(), what ? what : "(no message)");
    fflush(stderr);
    gHost.failed = true;
    gHost.stopRequested = true;
}

// Message handler for lua_pcall: the message with a traceback.
static int Traceback(lua_State *L)
{
    const char *msg = lua_tostring(L, 1);
    if (msg == nullptr) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            msg = lua_tostring(L, -1);
        else
            msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Calls the function below nargs arguments on L's stack under the traceback
// handler; on error reports it and returns false.  Leaves nres results on success.
static bool ProtectedCall(lua_State *L, int nargs, int nres)
{
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, Traceback);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nres, base);
    lua_remove(L, base);
    if (status != LUA_OK) {
        ReportScriptError(lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

/* ======================================================================
   numbers
   ====================================================================== */

// A var as a Lua number: an integer when it has no fraction.
static void PushVar(lua_State *L, var v)
{
    if ((v & 1023) == 0)
        lua_pushinteger(L, (lua_Integer)(v >> 10));
    else
        lua_pushnumber(L, _FLOAT(v));
}

// A Lua number as a var; raises a Lua error for a non-number.
static var CheckVar(lua_State *L, int index)
{
    return _VAR((double)luaL_checknumber(L, index));
}

/* ======================================================================
   script objects: var, array, string
   ====================================================================== */

// The Lua face of a script object; the object itself lives in the engine.
struct ObjectRef {
    int kind;                       // ENGINE_OBJ_VAR, _ARRAY or _STRING
    char name[kObjectNameSize];     // its name in the engine
};

static ObjectRef *CheckObject(lua_State *L, int index)
{
    return (ObjectRef *)luaL_checkudata(L, index, kObjectMeta);
}

static ObjectRef *TestObject(lua_State *L, int index)
{
    return (ObjectRef *)luaL_testudata(L, index, kObjectMeta);
}

// The name argument of var/array/string; raises for an empty or long name.
static const char *CheckObjectName(lua_State *L, int index)
{
    size_t len = 0;
    const char *name = luaL_checklstring(L, index, &len);
    if (len == 0 || len >= kObjectNameSize || strlen(name) != len)
        luaL_argerror(L, index, "object name must be 1..127 characters without NUL");
    return name;
}

static void PushObject(lua_State *L, int kind, const char *name)
{
    ObjectRef *ref = (ObjectRef *)lua_newuserdatauv(L, sizeof(ObjectRef), 0);
    ref->kind = kind;
    snprintf(ref->name, sizeof ref->name, "%s", name);
    luaL_setmetatable(L, kObjectMeta);
}

// var(name [, value]) -> object; defines (or sets) the engine variable.
static int L_DefineVar(lua_State *L)
{
    const char *name = CheckObjectName(L, 1);
    var value = lua_isnoneornil(L, 2) ? 0 : CheckVar(L, 2);
    int length = 0;
    if (gHost.eng->ObjectInfo(name, &length) == ENGINE_OBJ_VAR) {
        *gHost.eng->Var(name) = value;
    } else {
        if (gHost.eng->ObjectInfo(name, &length) != ENGINE_OBJ_NONE)
            return luaL_error(L, "script object '%s' exists with another kind", name);
        gHost.eng->DefineVar(name, value);
    }
    PushObject(L, ENGINE_OBJ_VAR, name);
    return 1;
}

// array(name, length [, fill]) -> object, elements 0..length-1.
static int L_DefineArray(lua_State *L)
{
    const char *name = CheckObjectName(L, 1);
    lua_Integer length = luaL_checkinteger(L, 2);
    if (length < 1 || length > 1000000)
        return luaL_argerror(L, 2, "array length must be 1..1000000");
    var fill = lua_isnoneornil(L, 3) ? 0 : CheckVar(L, 3);
    int have = 0;
    if (gHost.eng->ObjectInfo(name, &have) != ENGINE_OBJ_NONE)
        return luaL_error(L, "script object '%s' already exists", name);
    gHost.eng->DefineArray(name, (int)length, fill);
    PushObject(L, ENGINE_OBJ_ARRAY, name);
    return 1;
}

// string(name [, text [, capacity]]) -> object.
static int L_DefineString(lua_State *L)
{
    const char *name = CheckObjectName(L, 1);
    const char *text = luaL_optstring(L, 2, "");
    lua_Integer capacity = luaL_optinteger(L, 3, 0);
    if (capacity < 0 || capacity > 16 * 1024 * 1024)
        return luaL_argerror(L, 3, "capacity must be 0..16777216");
    int have = 0;
    int kind = gHost.eng->ObjectInfo(name, &have);
    if (kind == ENGINE_OBJ_STRING) {
        gHost.eng->StrCpy(gHost.eng->String(name), text);
    } else {
        if (kind != ENGINE_OBJ_NONE)
            return luaL_error(L, "script object '%s' exists with another kind", name);
        gHost.eng->DefineString(name, text, (int)capacity);
    }
    PushObject(L, ENGINE_OBJ_STRING, name);
    return 1;
}

// string(name, ...) through the proxy table: drops the table argument.
static int L_StringCall(lua_State *L)
{
    lua_remove(L, 1);
    return L_DefineString(L);
}

// The element index argument of an array access; raises outside 0..length-1.
static var *CheckElement(lua_State *L, ObjectRef *ref, int index)
{
    int length = 0;
    if (gHost.eng->ObjectInfo(ref->name, &length) != ENGINE_OBJ_ARRAY)
        luaL_error(L, "array '%s' is gone", ref->name);
    lua_Integer i = luaL_checkinteger(L, index);
    if (i < 0 || i >= length)
        luaL_error(L, "index %d outside array '%s' (0..%d)", (int)i, ref->name, length - 1);
    return gHost.eng->Var(ref->name) + i;
}

static int L_ObjectIndex(lua_State *L)
{
    ObjectRef *ref = CheckObject(L, 1);
    if (ref->kind == ENGINE_OBJ_ARRAY && lua_type(L, 2) == LUA_TNUMBER) {
        PushVar(L, *CheckElement(L, ref, 2));
        return 1;
    }
    const char *key = luaL_checkstring(L, 2);
    if (strcmp(key, "name") == 0) {
        lua_pushstring(L, ref->name);
    } else if (strcmp(key, "value") == 0 && ref->kind == ENGINE_OBJ_VAR) {
        var *v = gHost.eng->Var(ref->name);
        if (v == nullptr) return luaL_error(L, "var '%s' is gone", ref->name);
        PushVar(L, *v);
    } else if (strcmp(key, "text") == 0 && ref->kind == ENGINE_OBJ_STRING) {
        STRING *s = gHost.eng->String(ref->name);
        if (s == nullptr) return luaL_error(L, "string '%s' is gone", ref->name);
        lua_pushstring(L, s->chars ? s->chars : "");
    } else if (strcmp(key, "length") == 0) {
        int length = 0;
        gHost.eng->ObjectInfo(ref->name, &length);
        lua_pushinteger(L, length);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

static int L_ObjectNewIndex(lua_State *L)
{
    ObjectRef *ref = CheckObject(L, 1);
    if (ref->kind == ENGINE_OBJ_ARRAY && lua_type(L, 2) == LUA_TNUMBER) {
        var *element = CheckElement(L, ref, 2);
        *element = CheckVar(L, 3);
        return 0;
    }
    const char *key = luaL_checkstring(L, 2);
    if (strcmp(key, "value") == 0 && ref->kind == ENGINE_OBJ_VAR) {
        var value = CheckVar(L, 3);
        var *v = gHost.eng->Var(ref->name);
        if (v == nullptr) return luaL_error(L, "var '%s' is gone", ref->name);
        *v = value;
        return 0;
    }
    if (strcmp(key, "text") == 0 && ref->kind == ENGINE_OBJ_STRING) {
        const char *text = luaL_checkstring(L, 3);
        STRING *s = gHost.eng->String(ref->name);
        if (s == nullptr) return luaL_error(L, "string '%s' is gone", ref->name);
        gHost.eng->StrCpy(s, text);
        return 0;
    }
    return luaL_error(L, "script object '%s' has no writable field '%s'", ref->name, key);
}

static int L_ObjectLen(lua_State *L)
{
    ObjectRef *ref = CheckObject(L, 1);
    int length = 0;
    gHost.eng->ObjectInfo(ref->name, &length);
    lua_pushinteger(L, length);
    return 1;
}

static int L_ObjectToString(lua_State *L)
{
    ObjectRef *ref = CheckObject(L, 1);
    static const char *const kKinds[] = {"none", "var", "array", "string"};
    lua_pushfstring(L, "%s %s", kKinds[ref->kind & 3], ref->name);
    return 1;
}

/* ======================================================================
   entities
   ====================================================================== */

// The Lua face of an engine entity.  word0 tells a later entity at the
// same address from this one: such a reference counts as removed.
struct EntityRef {
    ENTITY *e;
    int32_t word0;
};

// Named entity words and how they read: real words as numbers, integer words raw.
struct EntityField {
    const char *name;
    int word;
    bool real;
};

static const EntityField kEntityFields[] = {
    {"x", 4, true},       {"y", 5, true},       {"z", 6, true},
    {"pan", 7, true},     {"tilt", 8, true},    {"roll", 9, true},
    {"scale_x", 10, true}, {"scale_y", 11, true}, {"scale_z", 12, true},
    {"client_id", ENTITY_WORD_CLIENT_ID, false},
};

static bool EntityAlive(const EntityRef *ref)
{
    return ref->e != nullptr && gHost.eng->Alive(ref->e) && ref->e->word[ENTITY_WORD_ENGINE] == ref->word0;
}

// Pushes the one userdata of e (nil for NULL), making it on first sight.
static void PushEntity(lua_State *L, ENTITY *e)
{
    if (e == nullptr) {
        lua_pushnil(L);
        return;
    }
    lua_getfield(L, LUA_REGISTRYINDEX, kEntityCacheKey);
    lua_pushlightuserdata(L, e);
    if (lua_rawget(L, -2) == LUA_TUSERDATA) {
        EntityRef *ref = (EntityRef *)lua_touserdata(L, -1);
        if (ref->e == e && ref->word0 == e->word[ENTITY_WORD_ENGINE]) {
            lua_remove(L, -2);
            return;
        }
    }
    lua_pop(L, 1);
    EntityRef *ref = (EntityRef *)lua_newuserdatauv(L, sizeof(EntityRef), 0);
    ref->e = e;
    ref->word0 = e->word[ENTITY_WORD_ENGINE];
    luaL_setmetatable(L, kEntityMeta);
    lua_pushlightuserdata(L, e);
    lua_pushvalue(L, -2);
    lua_rawset(L, -4);
    lua_remove(L, -2);
}

// The living entity at index; raises for another type or a removed entity.
static ENTITY *CheckEntity(lua_State *L, int index)
{
    EntityRef *ref = (EntityRef *)luaL_checkudata(L, index, kEntityMeta);
    if (!EntityAlive(ref))
        luaL_error(L, "entity was removed");
    return ref->e;
}

// An entity word by field name: -1 when the name is none of ours.
static int EntityWord(const char *key, bool *real)
{
    for (const EntityField &f : kEntityFields) {
        if (strcmp(key, f.name) == 0) {
            *real = f.real;
            return f.word;
        }
    }
    if (strncmp(key, "skill", 5) == 0 && key[5] >= '1' && key[5] <= '9') {
        char *end = nullptr;
        long k = strtol(key + 5, &end, 10);
        if (*end == '\0' && k >= 1 && k <= ENTITY_SKILLS) {
            *real = true;
            return ENTITY_WORD_SKILL1 + (int)k - 1;
        }
    }
    return -1;
}

// Raises the Lua error for a field name that is none of an entity's,
// naming the field and every valid name.
static int EntityFieldError(lua_State *L, const char *key, bool writing)
{
    // Plain buffers only: luaL_error does not return, so nothing with a
    // destructor may be alive here.
    char names[384];
    size_t used = (size_t)snprintf(names, sizeof names, "%s", writing ? "" : "alive, ");
    for (const EntityField &f : kEntityFields)
        if (used < sizeof names) used += (size_t)snprintf(names + used, sizeof names - used, "%s, ", f.name);
    if (used < sizeof names)
        snprintf(names + used, sizeof names - used, "skill1..skill%d%s", (int)ENTITY_SKILLS,
                 writing ? "" : ", model, local");
    return luaL_error(L, "entity has no %sfield '%s' (%s fields: %s)", writing ? "writable " : "", key,
                      writing ? "writable" : "valid", names);
}

static int L_EntityIndex(lua_State *L)
{
    EntityRef *ref = (EntityRef *)luaL_checkudata(L, 1, kEntityMeta);
    const char *key = luaL_checkstring(L, 2);
    if (strcmp(key, "alive") == 0) {
        lua_pushboolean(L, EntityAlive(ref));
        return 1;
    }
    ENTITY *e = CheckEntity(L, 1);
    bool real = false;
    int word = EntityWord(key, &real);
    if (word >= 0) {
        if (real)
            PushVar(L, e->word[word]);
        else
            lua_pushinteger(L, e->word[word]);
    } else if (strcmp(key, "model") == 0) {
        char model[256];
        snprintf(model, sizeof model, "%s", gHost.eng->ModelOf(e).c_str());
        lua_pushstring(L, model);
    } else if (strcmp(key, "local") == 0) {
        lua_pushboolean(L, gHost.eng->IsLocal(e));
    } else {
        // A misspelt name reads as an error, not as nil: nil would pass
        // silently through arithmetic-free code and comparisons.
        return EntityFieldError(L, key, false);
    }
    return 1;
}

static int L_EntityNewIndex(lua_State *L)
{
    ENTITY *e = CheckEntity(L, 1);
    const char *key = luaL_checkstring(L, 2);
    bool real = false;
    int word = EntityWord(key, &real);
    if (word < 0)
        return EntityFieldError(L, key, true);
    if (real)
        e->word[word] = CheckVar(L, 3);
    else
        e->word[word] = (int32_t)luaL_checkinteger(L, 3);
    return 0;
}

static int L_EntityToString(lua_State *L)
{
    EntityRef *ref = (EntityRef *)luaL_checkudata(L, 1, kEntityMeta);
    if (!EntityAlive(ref))
        lua_pushliteral(L, "entity (removed)");
    else
        lua_pushfstring(L, "entity %d", (int)ref->e->word[ENTITY_WORD_CLIENT_ID]);
    return 1;
}

// entities() -> list of living entities, oldest first.
static int L_Entities(lua_State *L)
{
    lua_newtable(L);
    int n = 0;
    for (ENTITY *e = gHost.eng->EntNext(nullptr); e != nullptr; e = gHost.eng->EntNext(e)) {
        PushEntity(L, e);
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

/* ======================================================================
   export arguments
   ====================================================================== */

// A STRING for one call: holds text, has room for room bytes, freed when the frame ends.
static STRING *CallString(const char *text, size_t room)
{
    STRING *s = gHost.eng->TempString(std::string(room > 1 ? room - 1 : 0, ' '));
    gHost.eng->StrCpy(s, text);
    return s;
}

// One checked argument, before the engine objects are made.
struct ArgSlot {
    var number;               // var parameters
    const char *text;         // STRING* given as Lua text (copied into a fresh STRING)
    size_t textLength;
    STRING *string;           // STRING* given as a string object, or the fresh copy
    bool readLater;           // the fresh copy must outlive the call (ReadsLater)
    ENTITY *entity;           // ENTITY* parameters
    var *vars;                // var* parameters: an array object or vector
    var vector[3];            // var* given as a Lua table
};

// The STRING parameters that the plug-in writes into (out-parameters): given
// as a Lua text, their final text is returned after the export's result.
static bool WritesString(const char *exportName, int arg)
{
    static const struct { const char *name; int first, last; } kOut[] = {
        {"Vorlan_Version", 1, 1},        {"Vorlan_ClientIP", 2, 2}, {"Vorlan_GetPlayerValue", 3, 3},
        {"Vorlan_MyIP", 1, 4},           {"Vorlan_CryptString", 2, 2}, {"Vorlan_TrafficStats", 1, 1},
        {"Vorlan_GetRejoinToken", 1, 1},
    };
    for (const auto &o : kOut)
        if (strcmp(exportName, o.name) == 0 && arg >= o.first && arg <= o.last) return true;
    return false;
}

// The STRING parameters that name a script object or function: a script
// object given there stands for its name, not for its contents.
static bool NamesObject(const char *exportName, int arg)
{
    static const struct { const char *name; int arg; } kNames[] = {
        {"Vorlan_TrackVar", 1},   {"Vorlan_TrackString", 1}, {"Vorlan_SendVar", 2},
        {"Vorlan_SendString", 2}, {"Vorlan_SendArray", 2},   {"Vorlan_Events", 2},
    };
    for (const auto &n : kNames)
        if (strcmp(exportName, n.name) == 0 && arg == n.arg) return true;
    return false;
}

// The parameters that the plug-in keeps after the call returns: they must
// be string objects, since a copy of a Lua text dies with the frame.
static bool KeepsString(const char *exportName, int arg)
{
    return (strcmp(exportName, "Vorlan_HTTPGet") == 0 && arg == 3) ||
           (strcmp(exportName, "Vorlan_HTTPPost") == 0 && arg == 4);
}

// The parameters whose text the HTTP worker reads in place while its request
// runs (host, path, form data): a Lua text there gets a STRING that lives
// until the next request starts, not one that dies with the frame.
static bool ReadsLater(const char *exportName, int arg)
{
    static const struct { const char *name; int last; } kLater[] = {
        {"Vorlan_HTTPGet", 2}, {"Vorlan_HTTPGetFile", 2}, {"Vorlan_HTTPPost", 3},
    };
    for (const auto &l : kLater)
        if (strcmp(exportName, l.name) == 0 && arg >= 1 && arg <= l.last) return true;
    return false;
}

// The STRINGs made by ReadsLater for the request started last.
static std::vector<STRING *> *gRequestStrings = new std::vector<STRING *>;

// After a call with ReadsLater copies: a started request (result 0) keeps
// them and frees those of the one before, which has ended, since a start
// succeeds only while no request runs; a refused start frees them at once.
static void SettleRequestStrings(ArgSlot *slots, size_t n, bool started)
{
    bool any = false;
    for (size_t k = 0; k < n; k++) any = any || slots[k].readLater;
    if (!any) return;
    if (started) {
        for (STRING *s : *gRequestStrings) gHost.eng->StrRemove(s);
        gRequestStrings->clear();
    }
    for (size_t k = 0; k < n; k++) {
        if (!slots[k].readLater) continue;
        if (started) gRequestStrings->push_back(slots[k].string);
        else gHost.eng->StrRemove(slots[k].string);
    }
}

template <typename T> struct ArgKind;

template <> struct ArgKind<var> {
    static void Check(lua_State *L, int i, ArgSlot *slot, const char *) { slot->number = CheckVar(L, i); }
    static var Get(ArgSlot *slot) { return slot->number; }
};

template <> struct ArgKind<STRING *> {
    static void Check(lua_State *L, int i, ArgSlot *slot, const char *exportName)
    {
        if (ObjectRef *ref = TestObject(L, i)) {
            if (NamesObject(exportName, i)) {
                // The object stands for its name (TrackVar(hp), SendString(0, motd)).
                slot->text = ref->name;
                slot->textLength = strlen(ref->name);
            } else if (ref->kind == ENGINE_OBJ_STRING) {
                slot->string = gHost.eng->String(ref->name);   // its contents, read or written in place
                if (slot->string == nullptr) luaL_error(L, "string '%s' is gone", ref->name);
                return;
            } else {
                luaL_argerror(L, i, "a var or array object gives only its name (TrackVar, SendVar, SendArray)");
            }
        } else {
            int type = lua_type(L, i);
            if (type != LUA_TSTRING && type != LUA_TNUMBER)
                luaL_typeerror(L, i, "string or string object");
            slot->text = lua_tolstring(L, i, &slot->textLength);
        }
        if (KeepsString(exportName, i))
            luaL_argerror(L, i, "must be a string object (string(name)): the plug-in writes into it later");
        slot->readLater = ReadsLater(exportName, i);
    }
    static STRING *Get(ArgSlot *slot) { return slot->string; }
};

template <> struct ArgKind<ENTITY *> {
    static void Check(lua_State *L, int i, ArgSlot *slot, const char *)
    {
        slot->entity = lua_isnil(L, i) ? nullptr : CheckEntity(L, i);
    }
    static ENTITY *Get(ArgSlot *slot) { return slot->entity; }
};

template <> struct ArgKind<var *> {
    static void Check(lua_State *L, int i, ArgSlot *slot, const char *)
    {
        if (ObjectRef *ref = TestObject(L, i)) {
            int length = 0;
            if (ref->kind != ENGINE_OBJ_ARRAY || gHost.eng->ObjectInfo(ref->name, &length) != ENGINE_OBJ_ARRAY ||
                length < 3)
                luaL_argerror(L, i, "array object of at least 3 elements expected");
            slot->vars = gHost.eng->Var(ref->name);
            return;
        }
        luaL_checktype(L, i, LUA_TTABLE);
        static const char *const kAxes[] = {"x", "y", "z"};
        for (int k = 0; k < 3; k++) {
            if (lua_rawgeti(L, i, k + 1) == LUA_TNIL) {
                lua_pop(L, 1);
                lua_getfield(L, i, kAxes[k]);
            }
            if (!lua_isnumber(L, -1))
                luaL_argerror(L, i, "vector {x, y, z} of numbers expected");
            slot->vector[k] = _VAR((double)lua_tonumber(L, -1));
            lua_pop(L, 1);
        }
        slot->vars = slot->vector;
    }
    static var *Get(ArgSlot *slot) { return slot->vars; }
};

template <typename R> struct ResultKind;
template <> struct ResultKind<var> {
    static void Push(lua_State *L, var v) { PushVar(L, v); }
};
template <> struct ResultKind<STRING *> {
    static void Push(lua_State *L, STRING *s)
    {
        if (s == nullptr || s->chars == nullptr) lua_pushnil(L);
        else lua_pushstring(L, s->chars);
    }
};
template <> struct ResultKind<ENTITY *> {
    static void Push(lua_State *L, ENTITY *e) { PushEntity(L, e); }
};

template <typename Fn> struct Export;

template <typename R, typename... A> struct Export<R (*)(A...)> {
    using Fn = R (*)(A...);
    static_assert(sizeof...(A) <= kMaxExportArgs, "raise kMaxExportArgs");

    template <size_t... I>
    static R Invoke(Fn f, ArgSlot *slots, std::index_sequence<I...>)
    {
        (void)slots;
        return f(ArgKind<A>::Get(&slots[I])...);
    }

    template <size_t... I>
    static void CheckAll(lua_State *L, ArgSlot *slots, const char *name, std::index_sequence<I...>)
    {
        (void)L; (void)slots; (void)name;
        (ArgKind<A>::Check(L, (int)I + 1, &slots[I], name), ...);
    }

    // upvalue 1: the export's address, upvalue 2: its name.
    static int Call(lua_State *L)
    {
        Fn f = (Fn)lua_touserdata(L, lua_upvalueindex(1));
        const char *name = lua_tostring(L, lua_upvalueindex(2));
        ArgSlot slots[kMaxExportArgs + 1];
        memset(slots, 0, sizeof slots);
        // 1. check every argument (may raise; nothing to unwind yet)
        CheckAll(L, slots, name, std::index_sequence_for<A...>{});
        // 2. fresh engine STRINGs for Lua texts, roomy enough for out-parameters
        size_t room = kMinOutCapacity;
        for (size_t k = 0; k < sizeof...(A); k++)
            if (slots[k].text != nullptr && slots[k].textLength + 1 > room) room = slots[k].textLength + 1;
        for (size_t k = 0; k < sizeof...(A); k++) {
            if (slots[k].text == nullptr) continue;
            slots[k].string = slots[k].readLater ? gHost.eng->NewString(slots[k].text) : CallString(slots[k].text, room);
        }
        // 3. the call; call-backs run on this Lua thread
        lua_State *outer = gHost.running;
        gHost.running = L;
        R result = Invoke(f, slots, std::index_sequence_for<A...>{});
        gHost.running = outer;
        if constexpr (std::is_same<R, var>::value) SettleRequestStrings(slots, sizeof...(A), result == 0);
        // 4. the result, then the texts of the out-parameters given as Lua texts
        ResultKind<R>::Push(L, result);
        int pushed = 1;
        for (size_t k = 0; k < sizeof...(A); k++) {
            if (slots[k].text != nullptr && WritesString(name, (int)k + 1)) {
                lua_pushstring(L, slots[k].string && slots[k].string->chars ? slots[k].string->chars : "");
                pushed++;
            }
        }
        return pushed;
    }
};

// Binds every export of the loaded plug-in into the table on top of the stack.
// Returns the number of exports missing from the library.
static int BindExports(lua_State *L)
{
    int missing = 0;
#define BIND_EXPORT(result, name, params)                                           \
    {                                                                                \
        void *address = gHost.eng->Symbol(#name);                                    \
        if (address == nullptr) {                                                    \
            fprintf(stderr, "%s: plug-in lacks %s\n", gHost.nodeName.c_str(), #name); \
            missing++;                                                               \
        } else {                                                                     \
            const char *shortName = strncmp(#name, "Vorlan_", 7) == 0 ? &(#name)[7] : #name;   \
            lua_pushlightuserdata(L, address);                                       \
            lua_pushstring(L, #name);                                                \
            lua_pushcclosure(L, &Export<name##_fn>::Call, 2);                        \
            lua_setfield(L, -2, shortName);                                          \
        }                                                                            \
    }
    VORLAN_EXPORT_LIST(BIND_EXPORT)
#undef BIND_EXPORT
    return missing;
}

/* ======================================================================
   script functions: call-backs from the plug-in into Lua
   ====================================================================== */

// A call-back in flight: what the protected runner needs and gives back.
struct CallBack {
    const char *name;
    intptr_t words[kMaxSignature];
    intptr_t result;
};

// Converts one call-back word by its signature letter.
static void PushWord(lua_State *L, char kind, intptr_t word)
{
    switch (kind) {
    case 'v': PushVar(L, (var)word); break;
    case 'i': lua_pushinteger(L, (lua_Integer)word); break;
    case 's': {
        // Only a STRING the engine made is read: a word that is something
        // else (a misdeclared signature) arrives as nil instead of a crash.
        const STRING *s = (const STRING *)word;
        if (s == nullptr || !gHost.eng->KnowsString(s) || s->chars == nullptr) lua_pushnil(L);
        else lua_pushstring(L, s->chars);
        break;
    }
    case 'c':
        if (word == 0) lua_pushnil(L);
        else lua_pushstring(L, (const char *)word);
        break;
    case 'e': {
        ENTITY *e = (ENTITY *)word;
        if (e != nullptr && gHost.eng->Alive(e)) PushEntity(L, e);
        else lua_pushnil(L);
        break;
    }
    default: lua_pushnil(L); break;
    }
}

// Runs inside lua_pcall: looks the Lua function up, converts the words, calls it.
static int RunCallBack(lua_State *L)
{
    CallBack *cb = (CallBack *)lua_touserdata(L, 1);
    lua_getfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
    if (lua_getfield(L, -1, cb->name) != LUA_TTABLE)
        return 0;   // redefined away: the call does nothing
    lua_rawgeti(L, -1, 1);   // fn
    lua_rawgeti(L, -2, 2);   // sig
    const char *sig = lua_tostring(L, -1);
    char kinds[kMaxSignature + 1] = "vsvv";
    if (sig != nullptr) snprintf(kinds, sizeof kinds, "%s", sig);
    lua_pop(L, 1);
    int n = 0;
    for (; n < kMaxSignature && kinds[n] != '\0'; n++) PushWord(L, kinds[n], cb->words[n]);
    lua_call(L, n, 1);
    if (lua_isinteger(L, -1))
        cb->result = (intptr_t)_VAR((int)lua_tointeger(L, -1));
    else if (lua_type(L, -1) == LUA_TNUMBER)
        cb->result = (intptr_t)_VAR((double)lua_tonumber(L, -1));
    else if (lua_isboolean(L, -1))
        cb->result = lua_toboolean(L, -1) ? _VAR(1) : 0;
    return 0;
}

// What the plug-in reaches through a script function handle.
static intptr_t CallLuaFunction(const char *name, intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    lua_State *L = gHost.running ? gHost.running : gHost.L;
    if (L == nullptr || !lua_checkstack(L, 8)) return 0;
    CallBack cb = {name, {a, b, c, d}, 0};
    lua_pushcfunction(L, RunCallBack);
    lua_pushlightuserdata(L, &cb);
    ProtectedCall(L, 1, 0);
    return cb.result;
}

// Signature letters: v var, i integer word, s STRING*, c char*, e ENTITY*.
// 'c' trusts the plug-in's word (only WDLBeep's "beeptwice" passes characters).
static const char *CheckSignature(lua_State *L, int index, const char *fallback)
{
    const char *sig = luaL_optstring(L, index, fallback);
    size_t len = strlen(sig);
    if (len > kMaxSignature || strspn(sig, "visce") != len)
        luaL_argerror(L, index, "signature: up to 4 of v (var), i (integer), s (STRING), c (char*), e (entity)");
    return sig;
}

// Interned function names: the engine's bodies keep a pointer to them for the process's life.
static const char *InternName(const char *name)
{
    static std::unordered_map<std::string, std::string> *names = new std::unordered_map<std::string, std::string>;
    auto it = names->find(name);
    if (it == names->end()) it = names->emplace(name, name).first;
    return it->second.c_str();
}

// Defines script function name with Lua body fn at stack index fnIndex and signature sig.
static void DefineScriptFunction(lua_State *L, const char *name, int fnIndex, const char *sig)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
    lua_createtable(L, 2, 0);
    lua_pushvalue(L, fnIndex);
    lua_rawseti(L, -2, 1);
    lua_pushstring(L, sig);
    lua_rawseti(L, -2, 2);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
    const char *kept = InternName(name);
    gHost.eng->DefineFunction(kept, [kept](intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
        return CallLuaFunction(kept, a, b, c, d);
    });
}

// func(name, fn [, sig]) -> name
static int L_Func(lua_State *L)
{
    const char *name = CheckObjectName(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    const char *sig = CheckSignature(L, 3, "vsvv");
    DefineScriptFunction(L, name, 2, sig);
    lua_pushvalue(L, 1);
    return 1;
}

// event(k, fn [, sig]): defines "event<k>" and registers it for event k.
static int L_Event(lua_State *L)
{
    lua_Integer k = luaL_checkinteger(L, 1);
    if (k < 0 || k > 103) return luaL_argerror(L, 1, "event number must be 0..103");
    luaL_checktype(L, 2, LUA_TFUNCTION);
    const char *sig = CheckSignature(L, 3, "vsvv");
    char name[32];
    snprintf(name, sizeof name, "event%d", (int)k);
    DefineScriptFunction(L, name, 2, sig);
    Vorlan_Events_fn events = (Vorlan_Events_fn)gHost.eng->Symbol("Vorlan_Events");
    if (events == nullptr) return luaL_error(L, "plug-in lacks Vorlan_Events");
    STRING *s = CallString(name, 0);
    lua_State *outer = gHost.running;
    gHost.running = L;
    events(_VAR((int)k), s);
    gHost.running = outer;
    lua_pushstring(L, name);
    return 1;
}

/* ======================================================================
   coroutines and the frame
   ====================================================================== */

// A waiting coroutine: the thread and the frame it wakes at.
static void AddThread(lua_State *L, lua_State *co, long wakeFrame)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kThreadsKey);
    lua_createtable(L, 2, 0);
    lua_pushthread(co);
    lua_xmove(co, L, 1);
    lua_rawseti(L, -2, 1);
    lua_pushinteger(L, wakeFrame);
    lua_rawseti(L, -2, 2);
    lua_rawseti(L, -2, (lua_Integer)lua_rawlen(L, -2) + 1);
    lua_pop(L, 1);
}

// Resumes co with nargs arguments on its stack; true while it still waits.
static bool Resume(lua_State *from, lua_State *co, int nargs, long *wakeFrame)
{
    int nres = 0;
    lua_State *outer = gHost.running;
    gHost.running = co;
    int status = lua_resume(co, from, nargs, &nres);
    gHost.running = outer;
    if (status == LUA_YIELD) {
        lua_Integer frames = nres > 0 && lua_isinteger(co, -nres) ? lua_tointeger(co, -nres) : 1;
        if (frames < 1) frames = 1;
        lua_pop(co, nres);
        *wakeFrame = gHost.frame + (long)frames;
        return true;
    }
    if (status != LUA_OK) {
        const char *msg = lua_tostring(co, -1);
        luaL_traceback(gHost.L, co, msg ? msg : "(error object is not a string)", 0);
        ReportScriptError(lua_tostring(gHost.L, -1));
        lua_pop(gHost.L, 1);
    }
    return false;
}

// Starts fn (at L's stack top, with nargs arguments above it) as a coroutine now.
static void StartThread(lua_State *L, int nargs)
{
    lua_State *co = lua_newthread(L);
    if (!lua_checkstack(co, nargs + 1)) {
        lua_pop(L, nargs + 2);
        ReportScriptError("too many arguments for a coroutine");
        return;
    }
    lua_insert(L, -(nargs + 2));
    lua_xmove(L, co, nargs + 1);
    long wake = 0;
    if (Resume(L, co, nargs, &wake)) AddThread(L, co, wake);
    lua_pop(L, 1);   // the thread
}

// start(fn, ...): runs fn as a coroutine until its first wait.
static int L_Start(lua_State *L)
{
    luaL_checktype(L, 1, LUA_TFUNCTION);
    StartThread(L, lua_gettop(L) - 1);
    return 0;
}

// wait([frames]): suspends the calling coroutine for frames frames (at least 1).
static int L_Wait(lua_State *L)
{
    lua_Integer frames = luaL_optinteger(L, 1, 1);
    if (!lua_isyieldable(L)) return luaL_error(L, "wait() outside a coroutine (use start(fn))");
    lua_settop(L, 0);
    lua_pushinteger(L, frames);
    return lua_yield(L, 1);
}

// stop([status]): ends the node after this frame.
static int L_Stop(lua_State *L)
{
    lua_Integer status = luaL_optinteger(L, 1, 0);
    gHost.stopRequested = true;
    gHost.stopStatus = (int)(status & 0xff);
    return 0;
}

static int L_FrameCount(lua_State *L) { lua_pushinteger(L, gHost.frame); return 1; }
static int L_Clock(lua_State *L) { lua_pushnumber(L, gHost.eng->Clock()); return 1; }
static int L_NodeName(lua_State *L) { lua_pushstring(L, gHost.nodeName.c_str()); return 1; }
static int L_Fps(lua_State *L) { lua_pushinteger(L, gHost.fps > 0 ? gHost.fps : 64); return 1; }

static int L_Now(lua_State *L)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

// cputime(): seconds of processor time this thread has used; a span of it
// leaves out the time the system gave to other processes meanwhile.
static int L_CpuTime(lua_State *L)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    lua_pushnumber(L, (lua_Number)ts.tv_sec + (lua_Number)ts.tv_nsec * 1e-9);
    return 1;
}

// log(text): one line into the engine log through the engine's diag, as the plug-in writes it.
static int L_Log(lua_State *L)
{
    const char *text = luaL_checkstring(L, 1);
    engine_lookup_fn lookup = (engine_lookup_fn)gHost.eng->Block()[ENGINE_BLOCK_LOOKUP];
    engine_diag_fn diagFn = lookup ? (engine_diag_fn)lookup("diag") : nullptr;
    if (diagFn != nullptr) diagFn(text);
    return 0;
}

// ent_create(file, pos [, fnName]) -> entity: an engine entity of this node only,
// made without the plug-in (for Vorlan_RegisterEntity and local scenery).
static int L_EngineEntCreate(lua_State *L)
{
    const char *file = luaL_checkstring(L, 1);
    ArgSlot slot;
    memset(&slot, 0, sizeof slot);
    ArgKind<var *>::Check(L, 2, &slot, "ent_create");
    const char *fn = luaL_optstring(L, 3, nullptr);
    void *handle = fn ? gHost.eng->Function(fn) : nullptr;
    ENTITY *e = gHost.eng->EntCreate(file, slot.vars, handle, false);
    PushEntity(L, e);
    return 1;
}

// Pushes global name without metamethods (a script may guard _G); its type.
static int RawGlobal(lua_State *L, const char *name)
{
    lua_pushglobaltable(L);
    lua_pushstring(L, name);
    int type = lua_rawget(L, -2);
    lua_remove(L, -2);
    return type;
}

int LuaLiveCoroutines()
{
    lua_State *L = gHost.L;
    lua_getfield(L, LUA_REGISTRYINDEX, kThreadsKey);
    int n = (int)lua_rawlen(L, -1);
    lua_pop(L, 1);
    return n;
}

bool LuaHasFrameFunction()
{
    bool has = RawGlobal(gHost.L, "frame") == LUA_TFUNCTION;
    lua_pop(gHost.L, 1);
    return has;
}

// Pushes the Lua body of script function name; false, with nothing pushed,
// when the script defines none of that name.
static bool PushScriptBody(lua_State *L, const char *name)
{
    lua_getfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
    if (lua_getfield(L, -1, name) != LUA_TTABLE) {
        lua_pop(L, 2);
        return false;
    }
    lua_rawgeti(L, -1, 1);
    lua_remove(L, -2);
    lua_remove(L, -2);
    return true;
}

// Entity actions: a new entity whose function is one of the script's runs
// that function once as a coroutine with the entity (the engine's "my").
// Living entities seen at the last frame, by their word 0; and the new ones
// of this frame with their action's name.  Heap globals: no destructor runs
// in a frame that Lua could leave by a long jump.
static std::unordered_map<ENTITY *, int32_t> *gSeenEntities = new std::unordered_map<ENTITY *, int32_t>;
static std::unordered_map<ENTITY *, int32_t> *gAliveEntities = new std::unordered_map<ENTITY *, int32_t>;
static std::vector<std::pair<ENTITY *, const char *>> *gFreshEntities = new std::vector<std::pair<ENTITY *, const char *>>;

static void FindFreshEntities()
{
    gFreshEntities->clear();
    gAliveEntities->clear();
    for (ENTITY *e = gHost.eng->EntNext(nullptr); e != nullptr; e = gHost.eng->EntNext(e)) {
        (*gAliveEntities)[e] = e->word[ENTITY_WORD_ENGINE];
        auto it = gSeenEntities->find(e);
        if (it != gSeenEntities->end() && it->second == e->word[ENTITY_WORD_ENGINE]) continue;
        void *fn = gHost.eng->FunctionOf(e);
        if (fn == nullptr) continue;
        std::string name = gHost.eng->FunctionName(fn);
        if (!name.empty()) gFreshEntities->emplace_back(e, InternName(name.c_str()));
    }
    gSeenEntities->swap(*gAliveEntities);
}

static void StartEntityActions(lua_State *L)
{
    FindFreshEntities();
    std::vector<std::pair<ENTITY *, const char *>> &fresh = *gFreshEntities;
    for (auto &p : fresh) {
        if (gHost.failed || !gHost.eng->Alive(p.first)) break;
        if (!PushScriptBody(L, p.second)) continue;
        PushEntity(L, p.first);
        StartThread(L, 1);
    }
}

// Effects: every engine effect() call whose function is one of the script's
// calls it with (count, {x, y, z} position, {x, y, z} velocity).
static void RunEffects(lua_State *L)
{
    const std::vector<vengine::EffectCall> &calls = gHost.eng->Effects();
    while (gHost.effectsSeen < calls.size() && !gHost.failed) {
        const vengine::EffectCall &c = calls[gHost.effectsSeen++];
        if (c.name.empty() || !PushScriptBody(L, c.name.c_str())) continue;
        PushVar(L, c.count);
        lua_createtable(L, 3, 0);
        for (int k = 0; k < 3; k++) { PushVar(L, c.pos[k]); lua_rawseti(L, -2, k + 1); }
        lua_createtable(L, 3, 0);
        for (int k = 0; k < 3; k++) { PushVar(L, c.vel[k]); lua_rawseti(L, -2, k + 1); }
        ProtectedCall(L, 3, 0);
    }
}

// The frame's work, inside lua_pcall so that no Lua error escapes to the host.
static int FrameBody(lua_State *L)
{
    if (RawGlobal(L, "frame") == LUA_TFUNCTION) {
        lua_pushinteger(L, gHost.frame);
        ProtectedCall(L, 1, 0);
    } else {
        lua_pop(L, 1);
    }
    // Due coroutines: the list is rebuilt with those that still wait; ones
    // started during this pass land at the end of the new list.
    lua_getfield(L, LUA_REGISTRYINDEX, kThreadsKey);
    int n = (int)lua_rawlen(L, -1);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kThreadsKey);
    for (int i = 1; i <= n; i++) {
        lua_rawgeti(L, -1, i);
        lua_rawgeti(L, -1, 2);
        long wake = (long)lua_tointeger(L, -1);
        lua_pop(L, 1);
        lua_rawgeti(L, -1, 1);
        lua_State *co = lua_tothread(L, -1);
        lua_pop(L, 2);
        if (gHost.failed) break;
        if (wake <= gHost.frame) {
            if (Resume(L, co, 0, &wake)) AddThread(L, co, wake);
        } else {
            AddThread(L, co, wake);
        }
    }
    lua_pop(L, 1);
    if (!gHost.failed) StartEntityActions(L);
    if (!gHost.failed) RunEffects(L);
    return 0;
}

void LuaFrame()
{
    lua_pushcfunction(gHost.L, FrameBody);
    ProtectedCall(gHost.L, 0, 0);
}

/* ======================================================================
   the state
   ====================================================================== */

static void NewMeta(lua_State *L, const char *name, const luaL_Reg *fns)
{
    luaL_newmetatable(L, name);
    luaL_setfuncs(L, fns, 0);
    lua_pop(L, 1);
}

bool LuaOpen(const std::string &scriptPath, int argc, char **argv, int firstScriptArg, std::string *why)
{
    lua_State *L = luaL_newstate();
    if (L == nullptr) {
        *why = "cannot create the Lua state";
        return false;
    }
    gHost.L = L;
    luaL_openlibs(L);

    static const luaL_Reg objectMeta[] = {
        {"__index", L_ObjectIndex}, {"__newindex", L_ObjectNewIndex},
        {"__len", L_ObjectLen},     {"__tostring", L_ObjectToString}, {nullptr, nullptr}};
    static const luaL_Reg entityMeta[] = {
        {"__index", L_EntityIndex}, {"__newindex", L_EntityNewIndex},
        {"__tostring", L_EntityToString}, {nullptr, nullptr}};
    NewMeta(L, kObjectMeta, objectMeta);
    NewMeta(L, kEntityMeta, entityMeta);

    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kFunctionsKey);
    lua_newtable(L);
    lua_setfield(L, LUA_REGISTRYINDEX, kThreadsKey);
    lua_newtable(L);                       // entity cache, weak values
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "v");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, kEntityCacheKey);

    lua_newtable(L);
    int missing = BindExports(L);
    lua_setglobal(L, "vorlan");
    if (missing > 0) {
        *why = "the plug-in lacks exports (see above)";
        return false;
    }

    static const luaL_Reg globals[] = {
        {"var", L_DefineVar},       {"array", L_DefineArray},   {"string_object", L_DefineString},
        {"func", L_Func},           {"event", L_Event},         {"start", L_Start},
        {"wait", L_Wait},           {"stop", L_Stop},           {"frame_count", L_FrameCount},
        {"clock", L_Clock},         {"node_name", L_NodeName},  {"fps", L_Fps},  {"log", L_Log},
        {"now", L_Now},             {"cputime", L_CpuTime},
        {"entities", L_Entities},   {"ent_create", L_EngineEntCreate}, {nullptr, nullptr}};
    lua_pushglobaltable(L);
    luaL_setfuncs(L, globals, 0);
    lua_pop(L, 1);
    // string(name, ...) declares a string object; string.format and the rest
    // of the string library stay reachable through the same table.
    lua_getglobal(L, "string");
    lua_pushvalue(L, -1);
    lua_setglobal(L, "string_lib");
    lua_newtable(L);                       // the proxy
    lua_newtable(L);                       // its metatable
    lua_pushcfunction(L, L_StringCall);
    lua_setfield(L, -2, "__call");
    lua_pushvalue(L, -3);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "string");
    lua_pop(L, 1);

    // arg: the script and its arguments, as the lua program gives them.
    lua_createtable(L, argc, 1);
    lua_pushstring(L, scriptPath.c_str());
    lua_rawseti(L, -2, 0);
    for (int i = firstScriptArg, n = 1; i < argc; i++, n++) {
        lua_pushstring(L, argv[i]);
        lua_rawseti(L, -2, n);
    }
    lua_setglobal(L, "arg");
    return true;
}

bool LuaStartScript(const std::string &scriptPath)
{
    lua_State *L = gHost.L;
    if (luaL_loadfile(L, scriptPath.c_str()) != LUA_OK) {
        ReportScriptError(lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    // The chunk gets arg[1..n], which LuaOpen filled without holes.
    lua_getglobal(L, "arg");
    int nargs = (int)lua_rawlen(L, -1);
    if (!lua_checkstack(L, nargs + 2)) {
        lua_pop(L, 2);
        ReportScriptError("too many script arguments");
        return false;
    }
    for (int i = 1; i <= nargs; i++) lua_rawgeti(L, -i, i);
    lua_remove(L, -1 - nargs);             // the arg table
    StartThread(L, nargs);
    return !gHost.failed;
}

void LuaShutdown()
{
    lua_State *L = gHost.L;
    if (L == nullptr) return;
    if (RawGlobal(L, "on_exit") == LUA_TFUNCTION)
        ProtectedCall(L, 0, 0);
    else
        lua_pop(L, 1);
}

void LuaClose()
{
    if (gHost.L != nullptr) lua_close(gHost.L);
    gHost.L = nullptr;
    gHost.running = nullptr;
}

}  // namespace vhost
