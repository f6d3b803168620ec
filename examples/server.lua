-- server.lua -- a dedicated Vorlan server for vorlan-host.
--
--   vorlan-host examples/server.lua PORT [key=TEXT] [accounts=FILE] [round=SECONDS]
--
-- It accepts players, checks their logins against an accounts file, keeps
-- its globals in an INI file, sends a welcome file to every joiner, moves a
-- beacon entity of its own, shares a tracked round counter and a message of
-- the day, and relays chat (user message 12) to everybody.
--
-- With round=SECONDS it plays one timed round, as `make demo` does: at the
-- end it freezes the game (user message 20), asks every node for its final
-- report (21), prints its own and says goodbye (22).

local shared = dofile((arg[0]:match("^(.*)/") or ".") .. "/shared.lua")

local port = tonumber(arg[1]) or 7700
local opts = shared.options(arg, 2)

-- ---- settings -------------------------------------------------------------
-- The verification key and the accounts come from the command line and a
-- file, never from this script: a game ships its script, not its secrets.
local key = opts.key or os.getenv("VORLAN_KEY") or ""
local accounts = shared.read_accounts(opts.accounts)   -- name -> password
local round_seconds = tonumber(opts.round)              -- nil: play until stopped

vorlan.Debug(tonumber(opts.debug) or 0)
vorlan.SetVerifyKey(key)
if vorlan.ServerInit(port) ~= 1 then
  error("cannot start the server on port " .. port)
end
print(string.format("server: listening on port %d", port))
vorlan.SetCleanup(1)   -- a player who leaves takes their avatar along, on every node

-- ---- globals in an INI file (kept across runs) ------------------------------
local globals_file = "globals.ini"
vorlan.ReadGlobals(globals_file)
local runs = tonumber(vorlan.GetGlobal("runs")) or 0
local globals_ok = vorlan.SetGlobal("runs", tostring(runs + 1)) == 1
vorlan.SetGlobal("motd", opts.motd or "Welcome to the Vorlan demo")
vorlan.WriteGlobals(globals_file)
if not globals_ok then print("server: this build of the plug-in keeps no globals") end

-- A welcome file the server pushes to every joiner.
local welcome = io.open("welcome.txt", "w")
welcome:write("Hello from the Vorlan demo server, run ", runs + 1, "\n")
welcome:close()

-- ---- shared values ----------------------------------------------------------
local round = var("round", 0)            -- tracked: every change reaches all clients
local shared_ok = vorlan.TrackVar(round) == 1
local motd = string("motd", vorlan.GetGlobal("motd") or "")
vorlan.TrackString(motd)
if not shared_ok then print("server: this build of the plug-in shares no variables") end
local scores = array("scores", shared.MAX_PLAYERS, 0)   -- element i belongs to client i
local seen = shared.declare_seen_vars()                  -- seen<i> belongs to client i

-- ---- entities -----------------------------------------------------------------
shared.define_entity_functions()
local beacon = vorlan.ent_create("beacon.mdl", {0, 0, 10}, "beacon_action")
if beacon then
  vorlan.TrackEntity(beacon, shared.TRACK_POSITION + shared.TRACK_ANGLES)
else
  print("server: this build of the plug-in creates no entities")
end

-- ---- events -----------------------------------------------------------------
local joiners = {}     -- client ids that still get their welcome file
local names = {}       -- client id -> verified player name

event(4, function(type, text, client)
  print(string.format("server: client %d connected", client))
  -- The new id has no peer during this call: the file goes out next frame.
  joiners[#joiners + 1] = client
end)

event(5, function(type, text, client)
  print(string.format("server: client %d left", client))
  names[client] = nil
end)

-- The password event: the plug-in carries name and password; the script judges.
event(7, function(name, password, client)
  local expected = accounts[name]
  if expected ~= nil and expected == password then
    vorlan.VerifyPlayer(client)
    names[client] = name
    print(string.format("server: %s (client %d) verified", name, client))
    vorlan.effect("sparkle", 16, {0, 0, 10}, {0, 0, 1})
  else
    print(string.format("server: login of %s (client %d) refused", tostring(name), client))
    vorlan.Disconnect(client)
  end
end, "ssvv")

-- Chat: a client's message reaches only the server, which passes it on.
event(12, function(type, text, client)
  local who = names[client] or ("client " .. client)
  vorlan.ServerSend(0, 12, who .. ": " .. (text or ""))
end)

-- ---- the round --------------------------------------------------------------
local frozen = false

local function report()
  -- The server reports only what this build of the plug-in can share; the
  -- demo compares every client with these rows.
  if shared_ok then
    shared.print_report("server", { round = round, motd = motd, scores = scores, seen = seen, globals = globals_ok })
  else
    shared.print_report("server", { globals = globals_ok })
  end
end

if round_seconds then
  start(function()
    wait(math.floor(round_seconds * fps() * 0.80))
    frozen = true
    vorlan.ServerSend(0, 20, "freeze")
    print("server: freeze")
    wait(math.floor(round_seconds * fps() * 0.15))
    vorlan.ServerSend(0, 21, "report")
    report()
    wait(6)
    vorlan.ServerSend(0, 22, "bye")
    wait(12)
    stop(0)
  end)
end

-- ---- every frame --------------------------------------------------------------
local t = 0
function frame(n)
  vorlan.ServerPoll()
  for i = #joiners, 1, -1 do
    vorlan.ServerSendFile(joiners[i], 1, "welcome.txt")
    vorlan.SendString(joiners[i], motd)   -- tracked strings travel when they change: a joiner asks nothing
    table.remove(joiners, i)
  end
  if not frozen then
    t = t + 1 / fps()
    if beacon and beacon.alive then
      beacon.x = 40 * math.cos(t)
      beacon.y = 40 * math.sin(t)
      beacon.pan = (t * 57.3) % 360
    end
    if n % fps() == 0 then round.value = round.value + 1 end
  end
  if n % 30 == 0 then shared.print_status("server") end
end

function on_exit()
  vorlan.SetGlobal("last_round", tostring(round.value))
  vorlan.WriteGlobals(globals_file)
end
