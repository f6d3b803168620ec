-- client.lua -- a Vorlan player for vorlan-host.
--
--   vorlan-host examples/client.lua HOST PORT NAME [password=TEXT] [key=TEXT] [smooth=MS]
--
-- It joins the server, logs in, creates its avatar and walks it in a circle
-- (tracked: every node sees it move), counts its score into its own element
-- of the shared scores array and its time in play into its own shared var, chats through user message 12 and prints what
-- the others say.  It follows the server's round: freeze (20), report (21),
-- bye (22).  When the connection ends it joins again, trying after 1, 2,
-- 4 ... seconds (at most MAX_RETRY_DELAY apart).  leave=SECONDS makes it quit
-- after that many seconds of play, rejoin=SECONDS makes it leave then and
-- come back (the demo shows both).

local shared = dofile((arg[0]:match("^(.*)/") or ".") .. "/shared.lua")

local host = arg[1] or "127.0.0.1"
local port = tonumber(arg[2]) or 7700
local name = arg[3] or node_name()
local opts = shared.options(arg, 4)
local password = opts.password or os.getenv("VORLAN_PASSWORD") or ""
local leave_after = tonumber(opts.leave)      -- nil: play to the end of the round
local rejoin_after = tonumber(opts.rejoin)    -- nil: never leave on purpose
local MAX_RETRY_DELAY = 8                     -- seconds between two connection attempts, at most

vorlan.Debug(tonumber(opts.debug) or 0)
-- Other players' avatars move evenly: shown 100 ms late, between their updates.
vorlan.SetSmoothing(tonumber(opts.smooth) or 100)
vorlan.SetVerifyKey(opts.key or os.getenv("VORLAN_KEY") or "")

-- The objects the server shares with us: the plug-in writes into them by name.
local round = var("round", 0)
local motd = string("motd", "")
local scores = array("scores", shared.MAX_PLAYERS, 0)
local seen = shared.declare_seen_vars()
shared.define_entity_functions()

-- ---- events -----------------------------------------------------------------
local frozen, finished, lost, joining = false, false, false, false

event(2, function(type)          -- our connection was made (4) or ended (5)
  if type == 5 and not finished and not joining then
    print(name .. ": lost the server")
    lost = true                  -- the main line joins again
  end
end)
event(6, function(number, path)  -- a file from the server
  local f = io.open(path, "r")
  local first = f and f:read("l") or "?"
  if f then f:close() end
  print(string.format("%s: received file %d %s: %s", name, number, path, first))
end)
event(12, function(type, text)   -- chat
  print(string.format("%s hears: %s", name, text))
end)
event(20, function() frozen = true end)
event(21, function()
  shared.print_report(name, { round = round, motd = motd, scores = scores, seen = seen, globals = true })
end)
event(22, function()
  finished = true
  vorlan.Disconnect(0)
  stop(0)
end)

-- ---- every frame: the network first, then our avatar ------------------------
local avatar, id, t = nil, 0, 0
local phase = 0                       -- spreads the avatars on their circles (set by our id)

function frame(n)
  vorlan.ClientPoll()
  if avatar and avatar.alive and not frozen then
    t = t + 1 / fps()
    avatar.x = 10 * id + 5 * math.cos(t + phase)
    avatar.y = 5 * math.sin(t + phase)
    avatar.pan = ((t + phase) * 57.3) % 360
  end
  if n % 30 == 0 then shared.print_status(name) end
end

-- Every entity made before we came; the function runs when all of them are here.
func("on_synchronized", function(count)
  print(string.format("%s: world loaded: done (%d entities)", name, count))
end, "v")
vorlan.OnSynchronized("on_synchronized")

-- ---- the script's main line: join, log in, play -------------------------------
-- Joins (again), with growing pauses while no server answers; then asks for
-- what a joiner needs.  Our own avatar survives a lost connection: the
-- plug-in announces it to the new session by itself.
local function join()
  local delay = 1
  joining = true                 -- a failed attempt also ends with event 2, type 5
  while true do
    if vorlan.ClientInit(host, port) == 1 and
       pcall(shared.wait_for, function() return vorlan.ClientId() ~= 0 end, 5, "an id from the server") then
      break
    end
    print(string.format("%s: no server at %s:%d, next try in %d s", name, host, port, delay))
    wait(delay * fps())
    delay = math.min(delay * 2, MAX_RETRY_DELAY)
  end
  joining, lost = false, false
  id = vorlan.ClientId()
  phase = id * 1.3
  print(string.format("%s: joined as client %d", name, id))

  print(name .. ": loading the world...")
  vorlan.Synchronize(1)                         -- every entity made before we came
  vorlan.SynchronizeGlobals("motd,runs")
  vorlan.LoginPlayer(name, password)
  -- A refused login ends with the server dropping us (event 2 above).
  if pcall(shared.wait_for, function() return vorlan.VerifyPlayer(id) == 1 end, 5, "login") then
    print(string.format("%s: login accepted", name))
  else
    print(name .. ": login not confirmed (this build of the plug-in keeps no player accounts)")
  end

  local announced = avatar ~= nil
  avatar = avatar or vorlan.ent_create("avatar.mdl", {10 * id, 0, 0}, "avatar_action")
  if avatar then
    -- The server's echo gives the avatar its network-wide id; then we may track it.
    shared.wait_for(function() return vorlan.Handle(avatar) ~= 0 end, 10, "the avatar's network id")
    vorlan.TrackEntity(avatar, shared.TRACK_POSITION + shared.TRACK_ANGLES)
    print(string.format("%s: avatar %d %s", name, vorlan.Handle(avatar), announced and "announced again" or "created"))
  else
    print(name .. ": this build of the plug-in creates no entities")
  end
  vorlan.ClientSend(0, 12, "hello from " .. name)
end

join()
local seconds, points = 0, 0
while not finished do
  wait(fps())
  seconds = seconds + 1
  if leave_after and seconds == leave_after then
    print(name .. ": leaving the game")
    stop(0)                                    -- vorlan-host ends with Vorlan_Exit: everybody sees us go
    return
  end
  if rejoin_after and seconds == rejoin_after then
    print(name .. ": leaving to come back")
    vorlan.Disconnect(0)                       -- the server sees us leave, even with no poll between
    join()
  end
  if lost then join() end
  if not frozen and not lost then
    points = points + 1
    if id < shared.MAX_PLAYERS then            -- the scores array has room for ids 1..7
      scores[id] = points
      vorlan.SendArray(0, scores, id, id)      -- an array range: our element only
    end
    if seen[id] then
      seen[id].value = seconds
      vorlan.SendVar(0, seen[id])              -- a var: to the server, which passes it on
    end
    if seconds % 3 == 0 then vorlan.ClientSend(0, 12, string.format("%s has %d points", name, points)) end
  end
end
