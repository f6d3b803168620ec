-- client.lua -- a Vorlan player for vorlan-host.
--
--   vorlan-host examples/client.lua HOST PORT NAME [password=TEXT] [key=TEXT] [smooth=MS]
--
-- It joins the server, logs in, creates its avatar and walks it in a circle
-- (tracked: every node sees it move), counts its score into its own element
-- of the shared scores array and its time in play into its own shared var, chats through user message 12 and prints what
-- the others say.  It follows the server's round: freeze (20), report (21),
-- bye (22).

local shared = dofile((arg[0]:match("^(.*)/") or ".") .. "/shared.lua")

local host = arg[1] or "127.0.0.1"
local port = tonumber(arg[2]) or 7700
local name = arg[3] or node_name()
local opts = shared.options(arg, 4)
local password = opts.password or os.getenv("VORLAN_PASSWORD") or ""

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
local frozen, finished = false, false

event(2, function(type)          -- our connection was made (4) or ended (5)
  if type == 5 and not finished then
    print(name .. ": lost the server")
    stop(1)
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

-- ---- the script's main line: join, log in, play -------------------------------
if vorlan.ClientInit(host, port) ~= 1 then error("cannot start connecting to " .. host .. ":" .. port) end
shared.wait_for(function() return vorlan.ClientId() ~= 0 end, 10, "an id from the server")
id = vorlan.ClientId()
phase = id * 1.3
print(string.format("%s: joined as client %d", name, id))

-- Every entity made before we came; the function runs when all of them are here.
func("on_synchronized", function(count)
  print(string.format("%s: world loaded: done (%d entities)", name, count))
end, "v")
vorlan.OnSynchronized("on_synchronized")
print(name .. ": loading the world...")
vorlan.Synchronize(1)
vorlan.SynchronizeGlobals("motd,runs")
vorlan.LoginPlayer(name, password)
-- A refused login ends with the server dropping us (event 2 above).
if pcall(shared.wait_for, function() return vorlan.VerifyPlayer(id) == 1 end, 5, "login") then
  print(string.format("%s: login accepted", name))
else
  print(name .. ": login not confirmed (this build of the plug-in keeps no player accounts)")
end

avatar = vorlan.ent_create("avatar.mdl", {10 * id, 0, 0}, "avatar_action")
if avatar then
  -- The server's echo gives the avatar its network-wide id; then we may track it.
  shared.wait_for(function() return vorlan.Handle(avatar) ~= 0 end, 10, "the avatar's network id")
  vorlan.TrackEntity(avatar, shared.TRACK_POSITION + shared.TRACK_ANGLES)
  print(string.format("%s: avatar %d created", name, vorlan.Handle(avatar)))
else
  print(name .. ": this build of the plug-in creates no entities")
end

vorlan.ClientSend(0, 12, "hello from " .. name)
local seconds, points = 0, 0
while not finished do
  wait(fps())
  seconds = seconds + 1
  if not frozen then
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
