// vorlan-host as a user runs it: a separate process, a Lua script, the built
// plug-in.  Every run is bounded by --frames (and a wall-clock kill as a last
// resort), so no test can hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

extern char **environ;

namespace {

#ifdef VORLAN_HOST_PATH
const char *kHost = VORLAN_HOST_PATH;
#else
const char *kHost = nullptr;
#endif

struct Outcome {
    int status = -1;          // exit status; 128 + signal when killed by one
    std::string out, err;
};

std::string ReadFile(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
}

struct Proc {
    pid_t pid = -1;
    std::string outPath, errPath;
};

// Starts argv in dir with stdout/stderr into files (the sanitizers' settings
// pass through: a leak in vorlan-host fails its run).
Proc Start(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag)
{
    Proc p;
    p.outPath = dir + "/" + tag + ".out";
    p.errPath = dir + "/" + tag + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::string cwd = dir;
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (posix_spawn(&p.pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) p.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return p;
}

// Waits for p at most seconds, killing it after; the run's status and output.
Outcome Finish(const Proc &p, double seconds = 60)
{
    Outcome r;
    if (p.pid < 0) return r;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int ws = 0;
    while (waitpid(p.pid, &ws, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &ws, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    r.out = ReadFile(p.outPath);
    r.err = ReadFile(p.errPath);
    return r;
}

// A TCP server on 127.0.0.1 that answers each of `count` connections, in
// order, with "answer<k>" and records the request it read (headers and a
// body of its Content-Length).  Every wait is bounded by poll time-outs.
class HttpServer {
public:
    explicit HttpServer(int count)
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, (sockaddr *)&a, sizeof a) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, (sockaddr *)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, count] {
            for (int k = 1; k <= count; k++) {
                pollfd p{listen_, POLLIN, 0};
                if (poll(&p, 1, 20000) != 1) return;
                int c = accept(listen_, nullptr, nullptr);
                std::string in;
                char buf[4096];
                size_t want = std::string::npos;
                while (in.size() < want) {
                    pollfd q{c, POLLIN, 0};
                    ssize_t n = poll(&q, 1, 5000) == 1 ? recv(c, buf, sizeof buf, 0) : -1;
                    if (n <= 0) break;
                    in.append(buf, (size_t)n);
                    size_t end = in.find("\r\n\r\n"), cl = in.find("Content-Length: ");
                    if (want == std::string::npos && end != std::string::npos)
                        want = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(in);
                }
                std::string answer = "HTTP/1.1 200 OK\r\n\r\nanswer" + std::to_string(k);
                send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~HttpServer()
    {
        if (thread_.joinable()) thread_.join();
        close(listen_);
    }
    int Port() const { return port_; }
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    int listen_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kHost == nullptr) GTEST_SKIP() << "vorlan-host is not built (no Lua 5.4)";
        dir = harness::MakeTempDir("vhost");
    }

    // Runs script text with options (before the script) and script arguments.
    Outcome Script(const std::string &text, std::vector<std::string> options = {"--fps", "0", "--frames", "600"},
               std::vector<std::string> scriptArgs = {})
    {
        std::string path = dir + "/" + "t" + std::to_string(++runs) + ".lua";
        WriteFile(path, text);
        std::vector<std::string> argv = {kHost};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path);
        argv.insert(argv.end(), scriptArgs.begin(), scriptArgs.end());
        return Finish(Start(argv, dir, "run" + std::to_string(runs)));
    }

    std::string dir;
    int runs = 0;
};

#define EXPECT_RAN_OK(r) EXPECT_EQ((r).status, 0) << "stdout:\n" << (r).out << "\nstderr:\n" << (r).err

// ---- conversions -------------------------------------------------------------

// Each row: a Lua expression and the value it must give, checked inside the
// node; a failing row names itself in the error.
TEST_F(HostTest, ConversionsBetweenLuaAndThePlugInsTypes)
{
    const char *rows = R"lua(
local hp = var("hp", 2.5)
local pos = array("pos", 3, 1)
local name = string("name", "abc")
local e = ent_create("a.mdl", {1, 2.5, -3})
local rows = {
  -- var <-> number: whole numbers come back as integers, fractions as 1/1024 steps
  {"integer result",       function() local n = vorlan.Version(""); return math.type(n) end, "integer"},
  {"var keeps 1/1024",     function() hp.value = 0.0009765625; return hp.value end, 0.0009765625},
  {"var truncates",        function() hp.value = 1.00048828125 * 1; hp.value = 2.0004; return hp.value end, 2},
  {"negative var",         function() hp.value = -2.5; return hp.value end, -2.5},
  {"out of var range",     function() hp.value = 3e6; return hp.value end, -2097152},
  -- STRING: Lua text in, out-parameters back as extra results
  {"out-parameter text",   function() local _, t = vorlan.Version(""); return t end, "0.7.6"},
  {"string object written",function() vorlan.Version(name); return name.text end, "0.7.6"},
  {"no extra results",     function() return select("#", vorlan.Debug(0)) end, 1},
  {"object as its name",   function() return vorlan.SendVar(0, var("nothere_as_text")) end, 0},
  {"string object as text",function() vorlan.SetGlobal("g", name); return vorlan.GetGlobal("g") end, "0.7.6"},
  {"numbers as STRINGs",   function() vorlan.SetGlobal(7, 12.5); return vorlan.GetGlobal(7) end, "12.5"},
  -- arrays: 0-based engine elements
  {"array fill",           function() return pos[2] end, 1},
  {"array write",          function() pos[1] = 7.25; return pos[1] end, 7.25},
  {"array length",         function() return #pos end, 3},
  -- entities: words of the engine record
  {"entity position",      function() return e.x + e.y + e.z end, 0.5},
  {"entity angles",        function() e.pan = 90; e.roll = -1.5; return e.pan + e.roll end, 88.5},
  {"entity skill",         function() e.skill100 = 4.5; return e.skill100 end, 4.5},
  {"entity client_id raw", function() e.client_id = 3007; return e.client_id end, 3007},
  {"entity handle",        function() return vorlan.Handle(e) end, 3007},
  {"entity identity",      function() return vorlan.PtrForHandle(3007) == e end, true},
}
for _, row in ipairs(rows) do
  local ok, got = pcall(row[2])
  if not ok then error(row[1] .. ": " .. tostring(got)) end
  if got ~= row[3] then error(string.format("%s: got %s, expected %s", row[1], tostring(got), tostring(row[3]))) end
end
print("rows ok")
)lua";
    Outcome r = Script(rows);
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("rows ok"), std::string::npos);
}

// Wrong types and bad objects raise Lua errors that a script can catch; the
// node goes on (no crash, no plug-in call with a bad pointer).
TEST_F(HostTest, WrongArgumentsRaiseLuaErrors)
{
    const char *script = R"lua(
local hp = var("hp", 1)
local pos = array("pos", 2)
local e = ent_create("a.mdl", {0, 0, 0})
local cases = {
  {"number expected",         function() vorlan.Debug("x") end},
  {"entity expected",         function() vorlan.RegisterEntity(5) end},
  {"string or string object", function() vorlan.TrackVar({}) end},
  {"gives only its name",     function() vorlan.SetGlobal(hp, "1") end},
  {"vector",                  function() vorlan.ent_create("a", {1, "b"}, "") end},
  {"at least 3 elements",     function() vorlan.ent_create("a", pos, "") end},
  {"outside array",           function() return pos[2] end},
  {"outside array",           function() pos[-1] = 1 end},
  {"string object",           function() vorlan.HTTPGet("h", "/", "") end},
  {"another kind",            function() string("hp", "x") end},
  {"no writable field 'model' (writable fields: x, y, z,", function() e.model = "b.mdl" end},
  {"no field 'hp' (valid fields: alive, x, y, z, pan,",  function() return e.hp end},
  {"skill1..skill100, model, local)",                    function() return e.skil1 + 1 end},
  {"signature",               function() func("f", print, "vsvvv") end},
  {"event number",            function() event(104, print) end},
}
for _, c in ipairs(cases) do
  local ok, msg = pcall(c[2])
  if ok then error("no error for: " .. c[1]) end
  if not tostring(msg):find(c[1], 1, true) then error("wrong message for " .. c[1] .. ": " .. tostring(msg)) end
end
-- NULL entities are the plug-in's to refuse, with its own error text.
assert(vorlan.RegisterEntity(nil) == 0)
print("cases ok")
)lua";
    Outcome r = Script(script);
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("cases ok"), std::string::npos);
    EXPECT_NE(r.err.find("error: Vorlan: no entity"), std::string::npos) << r.err;
}

TEST_F(HostTest, RemovedEntityIsNotTouched)
{
    // The plug-in removes an entity (here: one the server created itself);
    // the script's reference then reports it gone instead of reading freed memory.
    Outcome r = Script(R"lua(
assert(vorlan.ServerInit(tonumber(arg[1])) == 1)
local e = vorlan.ent_create("a.mdl", {1, 2, 3}, "")
if e == nil then print("no entities in this build"); return end
vorlan.ent_remove(e)
assert(e.alive == false)
local ok, msg = pcall(function() return e.x end)
assert(not ok and msg:find("entity was removed"), msg)
print("removed ok")
)lua", {"--fps", "0", "--frames", "5"}, {std::to_string(harness::FreeUdpPort())});
    EXPECT_RAN_OK(r);
    EXPECT_TRUE(r.out.find("removed ok") != std::string::npos || r.out.find("no entities") != std::string::npos)
        << r.out;
}

// The engine runs an entity's function once with the entity (its "my"), on
// whichever node creates it; an effect's function gets count, position and
// velocity.
TEST_F(HostTest, EntityActionsAndEffectsReachTheScript)
{
    Outcome r = Script(R"lua(
assert(vorlan.ServerInit(tonumber(arg[1])) == 1)
local acted, fx = {}, nil
func("act", function(my) acted[#acted + 1] = my.x; wait(1); acted[#acted + 1] = my.alive end, "e")
func("fx", function(count, pos, vel) fx = {count, pos[1], pos[2], pos[3], vel[3]} end)
local e = vorlan.ent_create("a.mdl", {3, 0, 0}, "act")
vorlan.effect("fx", 5, {1, 2, 3}, {0, 0, 0.5})
function frame(n)
  vorlan.ServerPoll()
  if n == 3 then
    assert(#acted == 2 and acted[1] == 3 and acted[2] == true, "action ran once, resumed after wait")
    assert(fx and table.concat(fx, " ") == "5 1 2 3 0.5", "effect: " .. table.concat(fx or {}, " "))
    print("actions ok")
    stop(0)
  end
end
)lua", {"--fps", "0", "--frames", "10"}, {std::to_string(harness::FreeUdpPort())});
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("actions ok"), std::string::npos);
}

// The request takes copies of host, path and form data at its start, so
// they may be Lua texts.  A refused start (busy) leaves the running request
// alone.
TEST_F(HostTest, HttpRequestsTakeLuaTexts)
{
    HttpServer server(2);
    ASSERT_NE(server.Port(), 0);
    Outcome r = Script(R"lua(
local host = "127.0.0.1:" .. arg[1]
local r1, r2 = string("r1", "", 64), string("r2", "", 64)
assert(vorlan.HTTPGet(host, "/get/" .. string.rep("p", 40), r1) == 0)
assert(vorlan.HTTPGet(host, "/refused", r2) == 1, "a start while busy is refused")
start(function()
  while vorlan.HTTPBusy() ~= 0 do wait(1) end
  print("get " .. r1.text)
  assert(vorlan.HTTPPost(host, "/post", "a b", r2) == 0)
  while vorlan.HTTPBusy() ~= 0 do wait(1) end
  print("post " .. r2.text)
  stop(0)
end)
)lua", {"--fps", "200", "--seconds", "20"}, {std::to_string(server.Port())});
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("get answer1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("post answer2"), std::string::npos) << r.out;
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n";
    EXPECT_EQ(requests[0].rfind("GET /get/" + std::string(40, 'p') + " HTTP/1.1" + host, 0), 0u) << requests[0];
    EXPECT_EQ(requests[1].rfind("POST /post HTTP/1.1" + host, 0), 0u) << requests[1];
    EXPECT_TRUE(requests[1].size() > 7 && requests[1].compare(requests[1].size() - 7, 7, "\r\n\r\na+b") == 0)
        << requests[1];
}

// ---- call-backs --------------------------------------------------------------

// A Lua function the plug-in calls: directly through its handle (mode 0) and
// through the engine's script caller (compatibility mode).  The server's
// connect event passes 4 first in direct mode and 0 in compatibility mode; a
// user message passes the same four values in both.
TEST_F(HostTest, PlugInCallsLuaFunctionsInBothCallBackModes)
{
    const char *script = R"lua(
local port, mode = tonumber(arg[1]), tonumber(arg[2])
vorlan.Compatibility(mode)
func("beeptwice", function(a, text, c, d) return #text + d end, "vcvv")
assert(vorlan.WDLBeep("four") == 9, "WDLBeep gives the function's result")
local connect, usr
event(4, function(type, text, sender, receiver) connect = {type, sender, receiver} end)
event(12, function(type, text, sender, receiver) usr = {type, text, sender, receiver} end)
assert(vorlan.ServerInit(port) == 1)
assert(vorlan.ClientInit("127.0.0.1", port) == 1)
local sent = false
function frame(n)
  vorlan.ServerPoll()
  vorlan.ClientPoll()
  if vorlan.ClientId() ~= 0 and not sent then
    vorlan.ClientSend(0, 12, "hello")
    sent = true
  end
  if connect and usr then
    print(string.format("connect %s %s %s", connect[1], connect[2], connect[3]))
    print(string.format("usr %s %s %s %s", usr[1], usr[2], usr[3], usr[4]))
    stop(0)
  end
  if n == 500 then error("no call-backs within 500 frames") end
end
)lua";
    struct Row { int mode; const char *connect; } rows[] = {
        {0, "connect 4 1 0"},
        {1, "connect 0 1 0"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("compatibility mode " + std::to_string(row.mode));
        Outcome r = Script(script, {"--fps", "0", "--frames", "600"},
                       {std::to_string(harness::FreeUdpPort()), std::to_string(row.mode)});
        EXPECT_RAN_OK(r);
        EXPECT_NE(r.out.find(row.connect), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("usr 12 hello 1 0"), std::string::npos) << r.out;
    }
}

TEST_F(HostTest, ErrorInACallBackEndsTheNodeWithATraceback)
{
    Outcome r = Script(R"lua(
func("beeptwice", function() local t = nil; return t.x end)
vorlan.WDLBeep("x")
print("after the call")
function frame() end
)lua");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("attempt to index a nil value"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("stack traceback"), std::string::npos) << r.err;
}

// ---- the frame loop ------------------------------------------------------------

TEST_F(HostTest, FramesCoroutinesAndStop)
{
    // frame() runs once per frame; wait(k) resumes k frames later; the clock
    // moves 1/fps per frame; stop(n) ends after the frame with status n.
    Outcome r = Script(R"lua(
local frames, woke = 0, {}
start(function() for i = 1, 3 do wait(4); woke[#woke + 1] = frame_count() end end)
function frame(n)
  frames = frames + 1
  assert(n == frames)
  if n == 20 then
    assert(table.concat(woke, ",") == "4,8,12", table.concat(woke, ","))
    assert(math.abs(clock() - 20 / 64) < 1e-3, clock())
    stop(7)
  end
end
)lua", {"--fps", "0", "--frames", "600"});
    EXPECT_EQ(r.status, 7) << r.err;

    Outcome limited = Script("function frame(n) print('frame ' .. n) end", {"--fps", "0", "--frames", "3"});
    EXPECT_RAN_OK(limited);
    EXPECT_NE(limited.out.find("frame 3"), std::string::npos);
    EXPECT_EQ(limited.out.find("frame 4"), std::string::npos);

    Outcome once = Script("print('only the main chunk')", {"--fps", "0"});
    EXPECT_RAN_OK(once);
}

TEST_F(HostTest, SignalEndsTheNodeCleanly)
{
    // The script signals itself at frame 3; the node finishes that frame,
    // runs on_exit and Vorlan_Exit, and ends with status 0.
    Outcome r = Script(R"lua(
local pid = io.open("/proc/self/stat"):read("n")
function frame(n) if n == 3 then os.execute("kill -TERM " .. pid) end end
function on_exit() print("on_exit ran") end
)lua", {"--fps", "0", "--frames", "100000", "--seconds", "30"});
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("on_exit ran"), std::string::npos);
    EXPECT_NE(r.out.find("stopped by signal 15"), std::string::npos);
}

// More arguments than a Lua stack holds at first, for the main chunk and
// for a coroutine.
TEST_F(HostTest, ManyArgumentsReachTheScript)
{
    std::vector<std::string> args;
    for (int k = 1; k <= 300; k++) args.push_back(std::to_string(k));
    Outcome r = Script(R"lua(
print("chunk " .. select("#", ...) .. " " .. select(300, ...))
start(function(...) print("coroutine " .. select("#", ...) .. " " .. select(300, ...)) end, ...)
)lua", {"--fps", "0", "--frames", "3"}, args);
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("chunk 300 300"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("coroutine 300 300"), std::string::npos) << r.out;
}

// ---- bad input ------------------------------------------------------------------

TEST_F(HostTest, BadInvocationsAreOneLineErrorsWithStatus2)
{
    std::string script = dir + "/ok.lua";
    WriteFile(script, "print('x')");
    // A TCP port on 127.0.0.1 that this test holds: --dashboard cannot have it.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, (sockaddr *)&a, &len), 0);
    const std::string heldPort = std::to_string(ntohs(a.sin_port));
    const std::string inUse = "--dashboard " + heldPort + ": cannot listen on 127.0.0.1:" + heldPort;
    struct Row { std::vector<std::string> args; const char *message; } rows[] = {
        {{"--fps", "0", dir + "/missing.lua"}, "cannot read script"},
        {{"--plugin", dir + "/nothere.so", script}, "cannot find the plug-in"},
        {{"--plugin", script, script}, "cannot load the plug-in"},
        {{"--frobnicate", "1", script}, "unknown option"},
        {{"--fps", "fast", script}, "--fps takes"},
        {{"--dashboard", "0", script}, "--dashboard takes a port"},
        {{"--dashboard", heldPort, script}, inUse.c_str()},
        {{"--link", "5,50", script}, "--link takes"},
        {{"--link", "101,0,0,0", script}, "--link takes"},
        {{"--link", "5,50,10,0,1.5", script}, "--link takes"},
        {{"--link", "5,50,10,0,1,2", script}, "--link takes"},
        {{}, "no script given"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        std::vector<std::string> argv = {kHost};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Outcome r = Finish(Start(argv, dir, "bad"));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
    close(held);
}

// --link sets the simulator for every peer before the script runs.
TEST_F(HostTest, LinkOptionSetsTheSimulatorBeforeTheScript)
{
    Outcome r = Script("print('started')", {"--fps", "0", "--frames", "2", "--link", "5,50,10,1,7"});
    EXPECT_RAN_OK(r);
    size_t said = r.out.find("link simulator (for testing): loss 5%, delay 50 ms, jitter 10 ms, duplicates 1%");
    ASSERT_NE(said, std::string::npos) << r.out;
    EXPECT_LT(said, r.out.find("started")) << r.out;
}

TEST_F(HostTest, ScriptErrorPrintsTracebackAndStatus1)
{
    struct Row { const char *script; const char *message; } rows[] = {
        {"local x = 1 +", "unexpected symbol"},                          // syntax
        {"local t = nil\nprint(t.x)", "attempt to index a nil value"},    // main chunk
        {"start(function() wait(2); error('late failure') end)", "late failure"},
        {"function frame(n) if n == 2 then error('in frame') end end", "in frame"},
        {"function frame(n) wait(1) end", "wait() outside a coroutine"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.script);
        Outcome r = Script(row.script);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
}

// ---- several processes ----------------------------------------------------------

// A server and a client as two vorlan-host processes: the client's user
// message reaches the server's script, the server's answer the client's; a
// script error then ends the client, and the server sees it leave.
TEST_F(HostTest, TwoProcessesTalkOverLoopback)
{
    int port = harness::FreeUdpPort();
    WriteFile(dir + "/server.lua", R"lua(
assert(vorlan.ServerInit(tonumber(arg[1])) == 1)
event(12, function(type, text, sender)
  print("server got " .. text .. " from " .. sender)
  vorlan.ServerSend(sender, 13, "pong")
end)
event(5, function(type, text, sender) print("server saw " .. sender .. " leave"); stop(0) end)
function frame() vorlan.ServerPoll() end
)lua");
    WriteFile(dir + "/client.lua", R"lua(
assert(vorlan.ClientInit("127.0.0.1", tonumber(arg[1])) == 1)
event(13, function(type, text) print("client got " .. text); error("failure after " .. text) end)
local sent = false
function frame(n)
  vorlan.ClientPoll()
  if vorlan.ClientId() ~= 0 and not sent then vorlan.ClientSend(0, 12, "ping"); sent = true end
end
)lua");
    Proc server = Start({kHost, "--fps", "200", "--seconds", "20", dir + "/server.lua", std::to_string(port)},
                        dir, "server");
    Proc client = Start({kHost, "--fps", "200", "--seconds", "15", dir + "/client.lua", std::to_string(port)},
                        dir, "client");
    Outcome c = Finish(client, 30);
    Outcome s = Finish(server, 30);
    EXPECT_EQ(c.status, 1) << c.err;
    EXPECT_NE(c.out.find("client got pong"), std::string::npos) << c.out;
    EXPECT_NE(c.err.find("failure after pong"), std::string::npos) << c.err;
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("server got ping from 1"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("server saw 1 leave"), std::string::npos) << s.out;
}

// --stats writes the profile as JSON lines with the time and the node's name;
// the script reads the same profile through vorlan.TrafficStats.
TEST_F(HostTest, StatsFileAndTrafficProfileFromLua)
{
    const std::string stats = dir + "/node.stats";
    Outcome r = Script(R"lua(
local n, text = vorlan.TrafficStats("")
assert(text == '{"types":{},"peers":[]}', text)
assert(n == #text)
assert(vorlan.ServerInit(tonumber(arg[1])) == 1)
function frame() vorlan.ServerPoll() end
)lua", {"--fps", "0", "--frames", "50", "--name", "a\"b", "--stats", stats}, {std::to_string(harness::FreeUdpPort())});
    EXPECT_RAN_OK(r);
    std::string lines = ReadFile(stats);
    EXPECT_EQ(lines.rfind("{\"time\":", 0), 0u) << lines;
    EXPECT_NE(lines.find(",\"node\":\"a\\\"b\",\"types\":{},\"peers\":[],\"counts\":{\"entities\":0,\"vars\":0,\"strings\":0}}\n"), std::string::npos) << lines;
    EXPECT_GE(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;   // the first frame's line and the last

    Outcome bad = Script("function frame() end", {"--frames", "1", "--stats", dir + "/no/such/folder/x"});
    EXPECT_EQ(bad.status, 2);
}

// The rejoin token is an out-parameter too: its text comes back after the
// result (empty while no server gave one), and what SetRejoinToken refuses
// leaves it so.
TEST_F(HostTest, RejoinTokenFromLua)
{
    Outcome r = Script(R"lua(
assert(vorlan.SetRejoin(30) == 1)
local n, token = vorlan.GetRejoinToken("")
assert(n == 0 and token == "", token)
assert(vorlan.SetRejoinToken("1:0123456789abcdef0123456789abcdef:16777343:7700") == 1)
n, token = vorlan.GetRejoinToken("")
assert(token == "1:0123456789abcdef0123456789abcdef:16777343:7700" and n == #token, token)
assert(vorlan.SetRejoinToken("1:not hex:16777343:7700") == 0)
assert(select(2, vorlan.GetRejoinToken("")) == token)
function frame() end
)lua", {"--fps", "0", "--frames", "1"});
    EXPECT_RAN_OK(r);
}

// However a node stops (SIGTERM, SIGINT, --seconds, or a plain process exit
// that skips Vorlan_Exit), the other side sees it leave at once: the
// watcher's time limit is shorter than any ENet time-out, so only a told
// departure reaches it before it ends by itself.
TEST_F(HostTest, EveryStopIsSeenByTheOtherSideAtOnce)
{
    WriteFile(dir + "/watcher.lua", R"lua(
local port, role = tonumber(arg[1]), arg[2]
if role == "server" then
  assert(vorlan.ServerInit(port) == 1)
  event(5, function(type, text, sender) print("saw client " .. sender .. " leave"); stop(0) end)
  function frame() vorlan.ServerPoll() end
else
  assert(vorlan.ClientInit("127.0.0.1", port) == 1)
  event(2, function(type) if type == 5 then print("saw the server leave"); stop(0) end end)
  function frame() vorlan.ClientPoll() end
end
)lua");
    WriteFile(dir + "/leaver.lua", R"lua(
local port, role, how = tonumber(arg[1]), arg[2], arg[3]
local pid = io.open("/proc/self/stat"):read("n")
if role == "server" then assert(vorlan.ServerInit(port) == 1)
else assert(vorlan.ClientInit("127.0.0.1", port) == 1) end
local quit
function frame(n)
  if role == "server" then vorlan.ServerPoll() else vorlan.ClientPoll() end
  local ready = role == "server" and vorlan.ClientsConnected() > 0 or role ~= "server" and vorlan.ClientId() ~= 0
  if ready and not quit then quit = n + 10 end
  if quit and n == quit then
    -- not os.execute: system() ignores SIGINT while it waits
    if how == "TERM" or how == "INT" then io.popen("kill -" .. how .. " " .. pid):close()
    elseif how == "exit" then os.exit(0) end
  end
end
)lua");
    struct Case {
        const char *leaver;   // the role that stops
        const char *how;      // TERM, INT, exit: at its 10th frame in the game; seconds: --seconds 1
        const char *seen;
    };
    const Case cases[] = {
        {"client", "TERM", "saw client 1 leave"}, {"client", "INT", "saw client 1 leave"},
        {"client", "seconds", "saw client 1 leave"}, {"client", "exit", "saw client 1 leave"},
        {"server", "seconds", "saw the server leave"}, {"server", "exit", "saw the server leave"},
    };
    struct Run {
        Proc watcher, leaver;
    };
    std::vector<Run> runs;
    for (const Case &c : cases) {
        const std::string port = std::to_string(harness::FreeUdpPort());
        const bool serverLeaves = std::string(c.leaver) == "server";
        const std::string tag = std::string(c.leaver) + c.how;
        Run r;
        auto node = [&](const char *script, const char *role, const char *limit, const std::string &what) {
            return Start({kHost, "--fps", "100", "--seconds", limit, dir + "/" + script, port, role, c.how},
                         dir, tag + what);
        };
        if (serverLeaves) {
            r.leaver = node("leaver.lua", "server", std::string(c.how) == "seconds" ? "1" : "30", "-leaver");
            r.watcher = node("watcher.lua", "client", "4", "-watcher");
        } else {
            r.watcher = node("watcher.lua", "server", "4", "-watcher");
            r.leaver = node("leaver.lua", "client", std::string(c.how) == "seconds" ? "1" : "30", "-leaver");
        }
        runs.push_back(r);
    }
    for (size_t k = 0; k < runs.size(); k++) {
        SCOPED_TRACE(std::string(cases[k].leaver) + " stopped by " + cases[k].how);
        Outcome w = Finish(runs[k].watcher, 30);
        Outcome l = Finish(runs[k].leaver, 30);
        EXPECT_NE(w.out.find(cases[k].seen), std::string::npos) << "watcher:\n" << w.out << w.err
                                                                << "\nleaver:\n" << l.out << l.err;
    }
}

// The demo's scenario, short: server, two clients and a late third, final
// agreement of every node with the server.
TEST_F(HostTest, DemoNodesAgreeWithTheServer)
{
    std::string build = std::string(kHost).substr(0, std::string(kHost).rfind('/'));
    Outcome r = Finish(Start({"/usr/bin/env", "python3", std::string(VORLAN_SOURCE_DIR) + "/scripts/demo", build,
                          "--round", "5", "--late", "1.5", "--plain", "--folder", dir + "/demo"},
                         dir, "demo"),
                   120);
    EXPECT_RAN_OK(r);
    EXPECT_NE(r.out.find("every node agrees with the server"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("c3: world loaded: done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("traffic per node and message type drawn in"), std::string::npos) << r.out;
    EXPECT_TRUE(std::ifstream(dir + "/demo/traffic.svg").good());
}

}  // namespace
