-- churn_server.lua -- the server of the churn scenario (i).
--
--   vorlan-host soak/churn_server.lua PORT control=FILE [count=200]
--
-- Cleanup on: a leaving client's avatar goes with it.  It moves count
-- tracked entities of its own while the game plays (so that every client,
-- and every peer that vanished without a word, has state queued to it),
-- counts connects and disconnects, and measures every poll in wall-clock
-- and processor time.  At the end it reports the avatars still there.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local port = tonumber(arg[1])
local opts = common.options(arg, 2)
local count = tonumber(opts.count) or 200

vorlan.SetPeersPerAddress(64)   -- every node of a soak runs on 127.0.0.1
if vorlan.ServerInit(port) ~= 1 then error("cannot start the server on port " .. port) end
vorlan.SetCleanup(1)
func("crowd_action", function(my) end, "e")
func("avatar_action", function(my) end, "e")

local crowd = {}
for i = 1, count do
  local e = vorlan.ent_create("crowd.mdl", {0, i, 0}, "crowd_action")
  vorlan.TrackEntity(e, common.TRACK_POSITION)
  crowd[i] = e
end

local control = nil
local connects, disconnects = 0, 0
local in_poll = { connects = 0, disconnects = 0 }
event(4, function(type, text, client) connects = connects + 1; in_poll.connects = in_poll.connects + 1 end)
event(5, function(type, text, client) disconnects = disconnects + 1; in_poll.disconnects = in_poll.disconnects + 1 end)

local meter = common.frame_meter()
local cpu_max, slow = 0, 0

start(function()
  print("READY")
  control = common.wait_control(opts.control, 3600)
end)

function frame(n)
  local t = now()
  local timing = control ~= nil and t >= control.play
  meter.frame(t, timing)
  in_poll.connects, in_poll.disconnects = 0, 0
  local t0, c0 = now(), cputime()
  vorlan.ServerPoll()
  local wall, cpu = now() - t0, cputime() - c0
  meter.poll(wall, timing)
  if timing then
    cpu_max = math.max(cpu_max, cpu)
    if wall > 0.020 then slow = slow + 1 end
    -- What a long poll did, for the log.
    if cpu > 0.008 then
      print(string.format("server: poll of %.1f ms CPU (%.1f wall) at %.1f: %d connects, %d disconnects",
        cpu * 1000, wall * 1000, t, in_poll.connects, in_poll.disconnects))
    end
  end
  if control == nil then return end
  if t >= control.play and t < control.stop then
    local a = t - control.play
    for i = 1, count do crowd[i].x = 20 * math.cos(a + i) end
  end
  if t >= control["end"] then
    local avatars = 0
    for _, e in ipairs(entities()) do
      if e.model == "avatar.mdl" then avatars = avatars + 1 end
    end
    common.report(string.format("node=server %s poll_cpu_max_ms=%.2f polls_over_20ms=%d connects=%d disconnects=%d avatars=%d",
      meter.fields(), cpu_max * 1000, slow, connects, disconnects, avatars))
    stop(0)
  end
end
