-- play_server.lua -- the server of the play scenarios (a, b, d, f, h, i).
--
--   vorlan-host soak/play_server.lua PORT control=FILE [mode=reliable|unreliable|zero]
--               [handler_us=N] [state=N] [order=flush|late]
--
-- It moves a beacon entity and counts a tracked var up while the game
-- plays; it checks every client's numbered user messages (type 30: once
-- each, in order) and spends handler_us microseconds on every flood message
-- (type 40).  After the stop it watches the clients' avatars settle.
-- order=late (the default) polls and moves, and the next poll sends the
-- changes; flush polls, moves, then calls Vorlan_Flush last in the frame.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local port = tonumber(arg[1])
local opts = common.options(arg, 2)
local unreliable = opts.mode == "unreliable"
local handler_s = (tonumber(opts.handler_us) or 0) / 1e6
-- state=N: Vorlan_SetStateMode(N); state=1: entity state travels unreliable,
-- on the reliable messages' channel; state=6: delta state, angles in steps
if opts.state then vorlan.SetStateMode(tonumber(opts.state)) end

if opts.mode == "zero" then vorlan.SetSendMode(0) end   -- send mode 0 from the start, for everything
vorlan.SetPeersPerAddress(64)   -- every node of a soak runs on 127.0.0.1
if vorlan.ServerInit(port) ~= 1 then error("cannot start the server on port " .. port) end

func("avatar_action", function(my) end, "e")
func("beacon_action", function(my) end, "e")

local tick = var("tick", 0)
vorlan.TrackVar(tick)
local beacon = vorlan.ent_create("beacon.mdl", {0, 0, 10}, "beacon_action")
vorlan.TrackEntity(beacon, common.TRACK_POSITION + common.TRACK_ANGLES)

local control = nil   -- the runner's play/stop/end times, once they are known
local connects, disconnects, floods = 0, 0, 0
local seq = {}          -- client id -> {last, received, duplicates, disorder}

event(4, function(type, text, client) connects = connects + 1 end)
event(5, function(type, text, client)
  if common.before_end(control) then disconnects = disconnects + 1 end
  print(string.format("server: client %d left at %.1f", client, now()))
end)

event(30, function(type, text, client)
  local s = seq[client]
  if not s then
    s = { last = 0, received = 0, duplicates = 0, disorder = 0 }
    seq[client] = s
  end
  local n = tonumber(text) or -1
  s.received = s.received + 1
  if n == s.last + 1 then
    s.last = n
  elseif n <= s.last then
    s.duplicates = s.duplicates + 1
  else
    s.disorder = s.disorder + 1      -- a gap: one before it is missing or late
    s.last = n
  end
end)

event(40, function(type, text, client)
  floods = floods + 1
  if handler_s > 0 then
    local t0 = now()
    while now() - t0 < handler_s do end
  end
end)

local order = opts.order or "late"
if order ~= "flush" and order ~= "late" then error("unknown order " .. order) end

local meter = common.frame_meter()
local cpu_poll_max = 0
local watch = common.change_watch()
local phase = "setup"     -- setup, play, settle

start(function()
  print("READY")
  control = common.wait_control(opts.control, 600)
end)

local play

function frame(n)
  play(n)
  -- Once called, the tracker pass runs only here: in every frame, setup too.
  if order == "flush" then vorlan.Flush() end
end

function play(n)
  local t = now()
  local playing = control ~= nil and t >= control.play and t < control.stop
  local timing = control ~= nil and t >= control.play
  meter.frame(t, timing)
  local t0, c0 = now(), cputime()
  vorlan.ServerPoll()
  meter.poll(now() - t0, timing)
  -- The same span in this thread's processor time: what the poll cost,
  -- without the time the system gave to other processes meanwhile.
  if timing then cpu_poll_max = math.max(cpu_poll_max, cputime() - c0) end
  if control == nil or t < control.play then return end
  if phase == "setup" then
    phase = "play"
    if unreliable then vorlan.SetSendMode(0) end
  end
  if playing then
    local a = t - control.play
    beacon.x = 40 * math.cos(a)
    beacon.y = 40 * math.sin(a)
    beacon.pan = (a * 57.3) % 360
    tick.value = math.floor(a)
  elseif phase == "play" then
    phase = "settle"
  end
  local by = common.shared_entities()
  by[beacon.client_id // 1000] = nil
  watch.look_entities(by, t)
  if t >= control["end"] then
    local fields = {}
    for client, s in pairs(seq) do
      fields[#fields + 1] = string.format("%d:%d:%d:%d:%d", client, s.received, s.last, s.duplicates, s.disorder)
    end
    common.report(string.format("node=server %s poll_cpu_max_ms=%.2f connects=%d disconnects=%d floods=%d converged_at=%.3f stop=%.3f seq=%s",
      meter.fields(), cpu_poll_max * 1000, connects, disconnects, floods, watch.last, control.stop, table.concat(fields, ",")))
    local all = common.shared_entities()
    common.report_entities(all, { [beacon.client_id // 1000] = true })
    print(string.format("SOAKVAR tick=%d", tick.value))
    stop(0)
  end
end
