// vengine.cpp -- the engine stand-in: STRINGs, script objects and functions,
// entities, the variable block, the log, and loading the plug-in.
//
// Per-slot engine functions live in EngineSlots.cpp, the process-wide pool
// of script-function trampolines in ScriptPool.cpp; this file is the Engine.
#include "vengine.h"
#include "vengine_internal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <atomic>
#include <thread>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace vengine {

namespace {

// One per thread: its address tells the threads apart with one load, where
// std::this_thread::get_id() is a library call on every str_cpy.
thread_local char tThreadMark;

// One script object by name.  Storage never moves while the object lives:
// the plug-in keeps the addresses engine_getobj gives.
struct ScriptObject {
    int kind = ENGINE_OBJ_NONE;
    std::unique_ptr<var[]> vars;   // ENGINE_OBJ_VAR (1 element) or ENGINE_OBJ_ARRAY
    int length = 0;                // elements; 1 for a var and a STRING
    STRING *string = nullptr;      // ENGINE_OBJ_STRING, owned by the Engine's string set
};

// One living entity with what ent_create was given.
struct EntityRecord {
    ENTITY *e;
    std::string file;
    void *function;
    bool local;
};

STRING *AllocString(const char *text, size_t capacity)
{
    size_t len = text ? strlen(text) : 0;
    if (capacity < len + 1) capacity = len + 1;
    STRING *s = new STRING();
    s->chars = static_cast<char *>(calloc(capacity, 1));
    if (len) memcpy(s->chars, text, len);
    s->capacity = static_cast<intptr_t>(capacity);
    return s;
}

// "#N" with N decimal digits only: the room asked for, else 0 (not a room request).
bool ParseRoom(const char *text, size_t *room)
{
    if (!text || text[0] != '#' || !text[1]) return false;
    size_t n = 0;
    for (const char *p = text + 1; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<size_t>(*p - '0');
        if (n > (1u << 24)) return false;   // a text, not a sane room request
    }
    *room = n;
    return true;
}

}  // namespace

struct Engine::Impl {
    mutable std::mutex logMu;              // guards log and errors (diag may come from another thread)
    std::vector<std::string> log;
    std::vector<std::string> errors;

    std::unordered_set<STRING *> strings;  // every STRING this engine made and has not freed
    std::vector<STRING *> temps;           // _str / TempString STRINGs, freed by EndFrame
    STRING *workFolder = nullptr;          // word 618
    STRING *saveFolder = nullptr;          // word 619

    std::map<std::string, ScriptObject> objects;
    std::vector<ScriptObject> retired;     // replaced objects: kept so old addresses stay valid

    std::map<std::string, int> functions;  // script function name -> pool index
    int callScriptCount = 0;               // calls through engine_callscript

    std::list<EntityRecord> entities;      // living entities, oldest first
    std::unordered_map<const ENTITY *, std::list<EntityRecord>::iterator> entityIndex;
    // The entity ent_next answered last and its place: a walk goes on from it
    // in a step, as an engine's linked list does; end() when none is kept
    // (cleared when that entity goes).
    std::list<EntityRecord>::iterator walked = entities.end();
    int32_t nextEntityNumber = 1;          // word 0 of the next entity; positive, never reused

    mutable std::vector<std::string> lookedUp;  // names asked through word 652
    void *library = nullptr;               // dlopen handle of the loaded copy; never closed
    const char *owner = &tThreadMark;      // the thread that runs the frames (the creator's), as its tThreadMark
    std::atomic<int> offThreadStrCpys{0};  // str_cpy calls made on any other thread

    STRING *Track(STRING *s) { strings.insert(s); return s; }
};

// ============================================================================
// Life
// ============================================================================
Engine::Engine(std::string name)
    : impl_(new Impl), name_(std::move(name)), slot_(-1), block_(kBlockWords, 0)
{
    slot_ = ClaimSlot(this);
    if (slot_ < 0) {
        fprintf(stderr, "vengine: more than %d engines alive at once\n", kMaxEngines);
        abort();
    }
    impl_->workFolder = impl_->Track(AllocString("", 0));
    impl_->saveFolder = impl_->Track(AllocString("", 0));
    block_[ENGINE_BLOCK_TRACKER_CLOCK] = reinterpret_cast<intptr_t>(&clock_);
    block_[ENGINE_BLOCK_WORK_FOLDER] = reinterpret_cast<intptr_t>(impl_->workFolder);
    block_[ENGINE_BLOCK_SAVE_FOLDER] = reinterpret_cast<intptr_t>(impl_->saveFolder);
    block_[ENGINE_BLOCK_LOOKUP] = reinterpret_cast<intptr_t>(SlotLookup(slot_));
}

Engine::~Engine()
{
    // First cut the plug-in off: its calls from now on find no engine.
    ReleaseSlot(slot_, this);
    for (auto &f : impl_->functions) ReleaseScriptFunction(f.second);
    for (auto &r : impl_->entities) delete r.e;
    for (STRING *s : impl_->strings) FreeString(s);
    delete impl_;
}

int Engine::Load(const std::string &pluginPath, std::string *why)
{
    auto fail = [&](const std::string &text) {
        if (why) *why = text;
        return -1;
    };
    if (impl_->library) return fail("a plug-in is already loaded into engine " + name_);

#ifdef _WIN32
    // A private copy per engine: LoadLibrary of one path twice would share
    // globals.  The first engine of the process loads the plug-in itself; a
    // copy cannot be deleted while it is loaded, so the copies that ended
    // processes left ("vorlan-plugin-<pid>-<n>.dll") are deleted here.  A
    // running process's copies stay: it may not have loaded them yet.
    static int loaded = 0;
    std::string path = pluginPath;
    char temp[MAX_PATH];
    DWORD tn = GetTempPathA(sizeof temp, temp);
    std::string folder = tn > 0 && tn < sizeof temp ? std::string(temp) : std::string(".\\");
    if (loaded == 0) {
        WIN32_FIND_DATAA found;
        HANDLE scan = FindFirstFileA((folder + "vorlan-plugin-*.dll").c_str(), &found);
        if (scan != INVALID_HANDLE_VALUE) {
            do {
                unsigned long pid = strtoul(found.cFileName + strlen("vorlan-plugin-"), nullptr, 10);
                HANDLE owner = pid ? OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid) : nullptr;
                DWORD code = 0;
                bool running = owner && GetExitCodeProcess(owner, &code) && code == STILL_ACTIVE;
                if (owner) CloseHandle(owner);
                if (!running) DeleteFileA((folder + found.cFileName).c_str());
            } while (FindNextFileA(scan, &found));
            FindClose(scan);
        }
    } else {
        path = folder + "vorlan-plugin-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(loaded) + ".dll";
        if (!CopyFileA(pluginPath.c_str(), path.c_str(), FALSE))
            return fail("copying the plug-in to " + path + " failed");
    }
    HMODULE lib = LoadLibraryA(path.c_str());
    if (!lib) return fail("LoadLibrary " + path + ": error " + std::to_string(GetLastError()));
    loaded++;
    impl_->library = reinterpret_cast<void *>(lib);
    auto entry = reinterpret_cast<engine_entry_fn>(reinterpret_cast<void *>(GetProcAddress(lib, "A6_DLLAPI")));
    if (!entry) return fail("the plug-in has no A6_DLLAPI");
    return entry(Block());
}

void *Engine::Symbol(const char *name) const
{
    if (!impl_->library) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(impl_->library), name));
}
#else
    // A private copy per engine: dlopen of one path twice would share globals.
    FILE *in = fopen(pluginPath.c_str(), "rb");
    if (!in) return fail(pluginPath + ": " + strerror(errno));
    const char *tmpdir = getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/vorlan-plugin-XXXXXX.so";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = mkstemps(path.data(), 3);
    if (fd < 0) {
        fclose(in);
        return fail(std::string("mkstemps: ") + strerror(errno));
    }
    char buf[1 << 16];
    size_t n;
    bool ok = true;
    while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = write(fd, buf + done, n - done);
            if (w <= 0) { ok = false; break; }
            done += static_cast<size_t>(w);
        }
    }
    ok = ok && !ferror(in);
    fclose(in);
    if (close(fd) != 0) ok = false;
    if (!ok) {
        unlink(path.data());
        return fail(std::string("copying the plug-in failed: ") + strerror(errno));
    }

    void *lib = dlopen(path.data(), RTLD_NOW | RTLD_LOCAL);
    std::string dlerr = lib ? "" : dlerror();
    unlink(path.data());   // the mapping stays; the file is not needed any more
    if (!lib) return fail("dlopen: " + dlerr);
    impl_->library = lib;

    auto entry = reinterpret_cast<engine_entry_fn>(dlsym(lib, "A6_DLLAPI"));
    if (!entry) return fail("the plug-in has no A6_DLLAPI");
    return entry(Block());
}

void *Engine::Symbol(const char *name) const
{
    return impl_->library ? dlsym(impl_->library, name) : nullptr;
}
#endif

// ============================================================================
// Variable block
// ============================================================================
void *Engine::Lookup(const char *name) const
{
    impl_->lookedUp.emplace_back(name ? name : "(null)");
    return SlotFunction(slot_, name);
}

std::vector<std::string> Engine::LookedUp() const { return impl_->lookedUp; }

void Engine::SetClock(double seconds) { clock_ = _VAR(seconds); }
void Engine::AdvanceClock(double seconds) { clock_ += _VAR(seconds); }
double Engine::Clock() const { return _FLOAT(clock_); }
void Engine::SetWorkFolder(const std::string &path) { StrCpy(impl_->workFolder, path.c_str()); }
void Engine::SetSaveFolder(const std::string &path) { StrCpy(impl_->saveFolder, path.c_str()); }

// ============================================================================
// STRINGs
// ============================================================================
void FreeString(STRING *s)
{
    if (!s) return;
    free(s->chars);
    delete s;
}

STRING *Engine::NewString(const std::string &text, int capacity)
{
    STRING *s = AllocString("", capacity > 0 ? static_cast<size_t>(capacity) : 0);
    StrCpy(s, text.c_str());
    return impl_->Track(s);
}

STRING *Engine::TempString(const std::string &text)
{
    STRING *s = NewString(text);
    impl_->temps.push_back(s);
    return s;
}

void Engine::EndFrame()
{
    for (STRING *s : impl_->temps) {
        impl_->strings.erase(s);
        FreeString(s);
    }
    impl_->temps.clear();
}

bool Engine::KnowsString(const STRING *s) const
{
    return s && impl_->strings.count(const_cast<STRING *>(s)) != 0;
}

int Engine::StringCount() const { return static_cast<int>(impl_->strings.size()); }

// ============================================================================
// Script objects
// ============================================================================
// Puts o under name; an object it replaces is retired, not freed, so that
// addresses the plug-in took from it stay valid.
static void PlaceObject(std::map<std::string, ScriptObject> &objects,
                        std::vector<ScriptObject> &retired, const std::string &name, ScriptObject o)
{
    auto it = objects.find(name);
    if (it != objects.end()) {
        retired.push_back(std::move(it->second));
        it->second = std::move(o);
    } else {
        objects.emplace(name, std::move(o));
    }
}

static ScriptObject MakeVars(int kind, int length, var fill)
{
    ScriptObject o;
    o.kind = kind;
    o.length = length;
    o.vars.reset(new var[length]);
    for (int i = 0; i < length; i++) o.vars[i] = fill;
    return o;
}

var *Engine::DefineVar(const std::string &name, var value)
{
    ScriptObject o = MakeVars(ENGINE_OBJ_VAR, 1, value);
    var *p = o.vars.get();
    PlaceObject(impl_->objects, impl_->retired, name, std::move(o));
    return p;
}

var *Engine::DefineArray(const std::string &name, int length, var fill)
{
    ScriptObject o = MakeVars(ENGINE_OBJ_ARRAY, length > 0 ? length : 1, fill);
    var *p = o.vars.get();
    PlaceObject(impl_->objects, impl_->retired, name, std::move(o));
    return p;
}

STRING *Engine::DefineString(const std::string &name, const std::string &text, int capacity)
{
    ScriptObject o;
    o.kind = ENGINE_OBJ_STRING;
    o.length = 1;
    o.string = NewString(text, capacity);
    STRING *s = o.string;
    PlaceObject(impl_->objects, impl_->retired, name, std::move(o));
    return s;
}

var *Engine::Var(const std::string &name) const
{
    auto it = impl_->objects.find(name);
    if (it == impl_->objects.end() || it->second.kind == ENGINE_OBJ_STRING) return nullptr;
    return it->second.vars.get();
}

STRING *Engine::String(const std::string &name) const
{
    auto it = impl_->objects.find(name);
    if (it == impl_->objects.end()) return nullptr;
    return it->second.string;
}

int Engine::ObjectInfo(const std::string &name, int *length) const
{
    auto it = impl_->objects.find(name);
    int kind = it == impl_->objects.end() ? ENGINE_OBJ_NONE : it->second.kind;
    if (length) *length = kind == ENGINE_OBJ_NONE ? 0 : it->second.length;
    return kind;
}

// ============================================================================
// Script functions
// ============================================================================
void *Engine::DefineFunction(const std::string &name, ScriptFunction body)
{
    auto it = impl_->functions.find(name);
    if (it != impl_->functions.end()) {
        SetScriptFunctionBody(it->second, std::move(body));
        return ScriptFunctionHandle(it->second);
    }
    int index = ClaimScriptFunction(this, std::move(body));
    if (index < 0) {
        fprintf(stderr, "vengine: more than %d script functions alive at once\n", kMaxScriptFunctions);
        abort();
    }
    impl_->functions.emplace(name, index);
    return ScriptFunctionHandle(index);
}

void *Engine::Function(const std::string &name) const
{
    auto it = impl_->functions.find(name);
    return it == impl_->functions.end() ? nullptr : ScriptFunctionHandle(it->second);
}

std::string Engine::FunctionName(void *handle) const
{
    if (!handle) return "";
    for (auto &f : impl_->functions)
        if (ScriptFunctionHandle(f.second) == handle) return f.first;
    return "";
}

int Engine::CallCount(const std::string &name) const
{
    auto it = impl_->functions.find(name);
    return it == impl_->functions.end() ? 0 : ScriptFunctionCalls(it->second);
}

int Engine::CallScriptCount() const { return impl_->callScriptCount; }

// ============================================================================
// Entities
// ============================================================================
ENTITY *Engine::CreateEntity(const std::string &file, var x, var y, var z, void *function, bool local)
{
    var pos[3] = {x, y, z};
    return EntCreate(file.c_str(), pos, function, local);
}

void Engine::RemoveEntity(ENTITY *e) { EntRemove(e); }

std::vector<ENTITY *> Engine::Entities() const
{
    std::vector<ENTITY *> out;
    for (auto &r : impl_->entities) out.push_back(r.e);
    return out;
}

bool Engine::Alive(const ENTITY *e) const { return impl_->entityIndex.count(e) != 0; }

bool Engine::IsLocal(const ENTITY *e) const
{
    auto it = impl_->entityIndex.find(e);
    return it != impl_->entityIndex.end() && it->second->local;
}

std::string Engine::ModelOf(const ENTITY *e) const
{
    auto it = impl_->entityIndex.find(e);
    return it == impl_->entityIndex.end() ? "" : it->second->file;
}

void *Engine::FunctionOf(const ENTITY *e) const
{
    auto it = impl_->entityIndex.find(e);
    return it == impl_->entityIndex.end() ? nullptr : it->second->function;
}

// ============================================================================
// Log and errors
// ============================================================================
std::vector<std::string> Engine::Log() const
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    return impl_->log;
}

std::vector<std::string> Engine::Errors() const
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    return impl_->errors;
}

bool Engine::LogContains(const std::string &part) const { return LogCount(part) > 0; }

int Engine::LogCount(const std::string &part) const
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    int n = 0;
    for (auto &line : impl_->log)
        if (line.find(part) != std::string::npos) n++;
    return n;
}

bool Engine::ErrorContains(const std::string &part) const
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    for (auto &line : impl_->errors)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

void Engine::ClearLog()
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    impl_->log.clear();
    impl_->errors.clear();
}

// ============================================================================
// Engine functions of this instance
// ============================================================================
void Engine::Diag(const char *text)
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    impl_->log.emplace_back(text ? text : "");
    if (echo_) printf("%s: %s\n", name_.c_str(), text ? text : "");
}

void Engine::Error(const char *text)
{
    std::lock_guard<std::mutex> lock(impl_->logMu);
    impl_->errors.emplace_back(text ? text : "");
    if (echo_) printf("%s: error: %s\n", name_.c_str(), text ? text : "");
}

STRING *Engine::StrCreate(const char *text)
{
    size_t room;
    if (ParseRoom(text, &room)) return impl_->Track(AllocString("", room + 1));
    return impl_->Track(AllocString(text, 0));
}

void Engine::StrRemove(STRING *s)
{
    // Only STRINGs this engine made are freed; anything else is a caller fault.
    if (!s) return;
    auto it = impl_->strings.find(s);
    if (it == impl_->strings.end() || s == impl_->workFolder || s == impl_->saveFolder) {
        Diag("vengine: str_remove of a STRING the engine does not own");
        return;
    }
    impl_->strings.erase(it);
    for (auto t = impl_->temps.begin(); t != impl_->temps.end(); ++t)
        if (*t == s) { impl_->temps.erase(t); break; }
    FreeString(s);
}

// Touches only s: callable from another thread for a STRING nobody else uses.
STRING *Engine::StrCpy(STRING *s, const char *text)
{
    if (&tThreadMark != impl_->owner) impl_->offThreadStrCpys++;
    if (!s) return nullptr;
    if (!text) text = "";
    size_t len = strlen(text);
    if (s->chars && static_cast<size_t>(s->capacity) >= len + 1) {
        memmove(s->chars, text, len + 1);   // text may lie inside s->chars
        return s;
    }
    char *grown = static_cast<char *>(malloc(len + 1));
    memcpy(grown, text, len + 1);
    free(s->chars);
    s->chars = grown;
    s->capacity = static_cast<intptr_t>(len + 1);
    return s;
}

int Engine::OffThreadStrCpys() const { return impl_->offThreadStrCpys.load(); }

int Engine::StrLen(const char *text) { return text ? static_cast<int>(strlen(text)) : 0; }

var Engine::StrToNum(const char *text) { return text ? _VAR(atof(text)) : 0; }

STRING *Engine::TempStr(const char *text) { return TempString(text ? text : ""); }

void *Engine::GetObj(const char *name)
{
    if (!name) return nullptr;
    auto it = impl_->objects.find(name);
    if (it == impl_->objects.end()) return nullptr;
    if (it->second.kind == ENGINE_OBJ_STRING) return it->second.string;
    return it->second.vars.get();
}

int Engine::GetObjInfo(const char *name, int *length)
{
    if (!name) {
        if (length) *length = 0;
        return ENGINE_OBJ_NONE;
    }
    return ObjectInfo(name, length);
}

void *Engine::GetScript(const char *name) { return name ? Function(name) : nullptr; }

intptr_t Engine::CallScript(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d)
{
    impl_->callScriptCount++;
    if (!f) return 0;
    if (FunctionName(f).empty()) {
        Diag("vengine: engine_callscript of a handle the engine did not give");
        return 0;
    }
    return reinterpret_cast<engine_script_fn>(f)(a, b, c, d);
}

ENTITY *Engine::EntCreate(const char *file, var *pos, void *function, bool local)
{
    ENTITY *e = new ENTITY();
    e->word[ENTITY_WORD_ENGINE] = impl_->nextEntityNumber++;
    if (pos) {
        e->word[ENTITY_WORD_X] = pos[0];
        e->word[ENTITY_WORD_X + 1] = pos[1];
        e->word[ENTITY_WORD_X + 2] = pos[2];
    }
    impl_->entities.push_back(EntityRecord{e, file ? file : "", function, local});
    impl_->entityIndex[e] = std::prev(impl_->entities.end());
    return e;
}

void Engine::EntRemove(ENTITY *e)
{
    auto it = impl_->entityIndex.find(e);
    if (it == impl_->entityIndex.end()) {
        Diag("vengine: ent_remove of an entity that is not alive");
        return;
    }
    if (impl_->walked == it->second) impl_->walked = impl_->entities.end();
    impl_->entities.erase(it->second);
    impl_->entityIndex.erase(it);
    delete e;   // a later touch by the plug-in is a use-after-free ASan reports
}

void Engine::EntMorph(ENTITY *e, const char *file)
{
    auto it = impl_->entityIndex.find(e);
    if (it == impl_->entityIndex.end()) {
        Diag("vengine: ent_morph of an entity that is not alive");
        return;
    }
    it->second->file = file ? file : "";
}

void Engine::Effect(void *function, var count, var *pos, var *vel)
{
    EffectCall call;
    call.function = function;
    call.name = FunctionName(function);
    call.count = count;
    for (int i = 0; i < 3; i++) {
        call.pos[i] = pos ? pos[i] : 0;
        call.vel[i] = vel ? vel[i] : 0;
    }
    effects_.push_back(call);
}

ENTITY *Engine::EntNext(ENTITY *e)
{
    std::list<EntityRecord> &list = impl_->entities;
    std::list<EntityRecord>::iterator next;
    if (!e) {
        next = list.begin();
    } else if (impl_->walked != list.end() && impl_->walked->e == e) {
        next = std::next(impl_->walked);
    } else {
        auto it = impl_->entityIndex.find(e);
        if (it == impl_->entityIndex.end()) return nullptr;
        next = std::next(it->second);
    }
    impl_->walked = next;
    return next == list.end() ? nullptr : next->e;
}

}  // namespace vengine
