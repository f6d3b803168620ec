/* host.h -- vorlan-host: a headless game node that runs a Lua script.
 *
 * main.cpp owns the process (options, loading the plug-in, the frame loop,
 * signals, exit status); LuaBinding.cpp owns the Lua state (the vorlan table
 * of exports, script objects, entities, script functions, coroutines).
 * Everything runs on the one thread that runs the frames.
 */
#ifndef VORLAN_HOST_HOST_H
#define VORLAN_HOST_HOST_H

#include <string>

#include "vengine.h"

struct lua_State;

namespace vhost {

// Exit statuses of the program.
enum {
    kExitOk = 0,
    kExitScriptError = 1,   // a Lua error, at load, in a coroutine or in a call-back
    kExitUsage = 2          // bad options, missing plug-in or script
};

// What the script and the frame loop share for the life of the process.
struct HostState {
    vengine::Engine *eng = nullptr;
    lua_State *L = nullptr;         // the main Lua state
    lua_State *running = nullptr;   // the Lua thread inside an export now (call-backs run there)
    std::string nodeName;           // log prefix of this node
    long frame = 0;                 // frames run so far
    int fps = 60;                   // frame rate; 0 = no pacing
    bool stopRequested = false;     // set by stop(), a signal or a frame limit
    int stopStatus = kExitOk;       // exit status asked for by stop()
    bool failed = false;            // a script error happened: end with kExitScriptError
    size_t effectsSeen = 0;         // engine effect() calls already handed to the script
};

extern HostState gHost;

// Creates the Lua state with every binding; false with *why on failure.
bool LuaOpen(const std::string &scriptPath, int argc, char **argv, int firstScriptArg, std::string *why);
// Loads and starts the script's main chunk as the first coroutine; false on a
// syntax error or a missing file (message already printed).
bool LuaStartScript(const std::string &scriptPath);
// One frame of script work after the clock moved: frame(), due coroutines,
// new entities' actions, recorded effects.  Errors set gHost.failed.
void LuaFrame();
// Calls the script's on_exit() if it has one.
void LuaShutdown();
// Frees the Lua state.
void LuaClose();
// Prints a script error (message with traceback) to stderr and marks the node failed.
void ReportScriptError(const char *what);
// Number of coroutines still alive (waiting).
int LuaLiveCoroutines();
// True when the script defines a global frame function.
bool LuaHasFrameFunction();

}  // namespace vhost

#endif
