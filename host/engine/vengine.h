/* vengine.h -- the engine stand-in: one host engine instance per Engine.
 *
 * An Engine implements every engine function of include/vorlan/engine.h for
 * one node: script objects and functions by name, the entity list, the
 * variable block, the log and the error list.  Several Engines live in one
 * process; each hands the plug-in its own set of function pointers (one
 * slot per Engine), so a plug-in copy loaded by Load() talks only to the
 * Engine that loaded it.  Engine thread only, except diag and str_cpy.
 */
#ifndef VORLAN_HOST_VENGINE_H
#define VORLAN_HOST_VENGINE_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vorlan/engine.h"

namespace vengine {

constexpr int kMaxEngines = 80;            // engines alive at once in a process
constexpr int kMaxScriptFunctions = 2048;  // script functions defined per process

// A script function as the host runs it: the four call-back words in, a word out.
using ScriptFunction = std::function<intptr_t(intptr_t, intptr_t, intptr_t, intptr_t)>;

// One recorded call of the engine's effect().
struct EffectCall {
    void *function;        // the handle the plug-in passed (may be NULL)
    std::string name;      // the script function's name, "" when unknown
    var count;
    var pos[3];
    var vel[3];
};

class Engine {
public:
    explicit Engine(std::string name = "node");   // aborts when kMaxEngines are alive
    ~Engine();                                    // frees STRINGs, entities; never dlcloses
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    const std::string &Name() const { return name_; }
    int Slot() const { return slot_; }

    // ---- loading the plug-in through its real entry ----
    // Copies the library to a private temporary file, dlopens it with
    // RTLD_NOW|RTLD_LOCAL and calls A6_DLLAPI(Block()).  Returns A6_DLLAPI's
    // result (630), or -1 with *why set when the library cannot be loaded.
    int Load(const std::string &pluginPath, std::string *why = nullptr);
    void *Symbol(const char *name) const;          // dlsym in the loaded copy; NULL if none

    // ---- variable block ----
    intptr_t *Block() { return block_.data(); }    // >= ENGINE_BLOCK_WORDS words
    void *Lookup(const char *name) const;          // what word 652 answers: this slot's function, or NULL
    std::vector<std::string> LookedUp() const;     // every name asked of Lookup / word 652, in order
    void SetClock(double seconds);                 // the tracker clock (word 24), as var
    void AdvanceClock(double seconds);
    double Clock() const;
    var *ClockVar() { return &clock_; }
    void SetWorkFolder(const std::string &path);   // word 618
    void SetSaveFolder(const std::string &path);   // word 619

    // ---- STRINGs ----
    STRING *NewString(const std::string &text, int capacity = 0);  // owned by the Engine; capacity >= len+1
    STRING *TempString(const std::string &text);   // like _str: freed by EndFrame
    void EndFrame();                               // frees the temporary STRINGs
    bool KnowsString(const STRING *s) const;       // s is a living STRING this engine made
    int StringCount() const;                       // living STRINGs this engine made (folders included)

    // ---- script objects (what engine_getobj / engine_getobjinfo find) ----
    var *DefineVar(const std::string &name, var value = 0);
    var *DefineArray(const std::string &name, int length, var fill = 0);
    STRING *DefineString(const std::string &name, const std::string &text = "", int capacity = 0);
    var *Var(const std::string &name) const;       // var or first array element; NULL if none/STRING
    STRING *String(const std::string &name) const; // NULL if none/not a STRING
    int ObjectInfo(const std::string &name, int *length) const;   // ENGINE_OBJ_*

    // ---- script functions ----
    // Defines (or redefines the body of) a script function; returns its handle,
    // a C function intptr_t(intptr_t,intptr_t,intptr_t,intptr_t) that can be
    // called directly.  The same name keeps the same handle.
    void *DefineFunction(const std::string &name, ScriptFunction body);
    void *Function(const std::string &name) const;      // NULL if none
    std::string FunctionName(void *handle) const;       // "" if not one of ours
    int CallCount(const std::string &name) const;       // direct calls + engine_callscript calls
    int CallScriptCount() const;                        // calls that went through engine_callscript

    // ---- entities ----
    ENTITY *CreateEntity(const std::string &file, var x, var y, var z,
                         void *function = nullptr, bool local = false);  // what ent_create does
    void RemoveEntity(ENTITY *e);                         // what ent_remove does
    std::vector<ENTITY *> Entities() const;              // living, oldest first
    bool Alive(const ENTITY *e) const;
    bool IsLocal(const ENTITY *e) const;                  // made by ent_createlocal
    std::string ModelOf(const ENTITY *e) const;           // file given at create / last morph
    void *FunctionOf(const ENTITY *e) const;              // function given at create
    const std::vector<EffectCall> &Effects() const { return effects_; }

    // ---- log and errors ----
    std::vector<std::string> Log() const;                 // every diag line, in order (thread-safe copy)
    std::vector<std::string> Errors() const;              // every error text, in order
    bool LogContains(const std::string &part) const;      // some diag line contains part
    int LogCount(const std::string &part) const;          // diag lines containing part
    bool ErrorContains(const std::string &part) const;
    void ClearLog();                                      // forgets log and errors
    void SetEcho(bool on) { echo_ = on; }                 // also print diag lines "name: line" to stdout

    // ---- engine functions of this instance (the slot trampolines forward here) ----
    void Diag(const char *text);
    void Error(const char *text);
    STRING *StrCreate(const char *text);
    void StrRemove(STRING *s);
    STRING *StrCpy(STRING *s, const char *text);
    int OffThreadStrCpys() const;   // str_cpy calls made on a thread other than the Engine's creator
    int StrLen(const char *text);
    var StrToNum(const char *text);
    STRING *TempStr(const char *text);
    void *GetObj(const char *name);
    int GetObjInfo(const char *name, int *length);
    void *GetScript(const char *name);
    intptr_t CallScript(void *f, intptr_t a, intptr_t b, intptr_t c, intptr_t d);
    ENTITY *EntCreate(const char *file, var *pos, void *function, bool local);
    void EntRemove(ENTITY *e);
    void EntMorph(ENTITY *e, const char *file);
    void Effect(void *function, var count, var *pos, var *vel);
    ENTITY *EntNext(ENTITY *e);

private:
    struct Impl;
    Impl *impl_;
    std::string name_;
    int slot_;
    std::vector<intptr_t> block_;
    var clock_ = 0;
    bool echo_ = false;
    std::vector<EffectCall> effects_;
};

// Frees a STRING made by Engine::NewString & co. (chars and record).
void FreeString(STRING *s);

}  // namespace vengine

#endif
