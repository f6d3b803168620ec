-- crowd_server.lua -- the server of the crowd scenarios (c, e, g).
--
--   vorlan-host soak/crowd_server.lua PORT control=FILE [count=999] [move=1] [clock=1]
--
-- It makes count tracked entities.  With move=1 every one of them moves on
-- every frame while the game plays, its x being a time stamp (common.stamp)
-- that the clients read back to tell how old their newest state is.  With
-- clock=1 a tracked var changes on every frame as well, as a game clock.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local port = tonumber(arg[1])
local opts = common.options(arg, 2)
local count = tonumber(opts.count) or 999
local moving = opts.move == "1"
local clocked = opts.clock == "1"
local clock = var("clock", 0)
if clocked then vorlan.TrackVar(clock) end

vorlan.SetPeersPerAddress(64)   -- every node of a soak runs on 127.0.0.1
if vorlan.ServerInit(port) ~= 1 then error("cannot start the server on port " .. port) end
func("crowd_action", function(my) end, "e")

local crowd = {}
for i = 1, count do
  local e = vorlan.ent_create("crowd.mdl", {0, i, 0}, "crowd_action")
  if e == nil then error("entity " .. i .. " was refused") end
  vorlan.TrackEntity(e, common.TRACK_POSITION)
  crowd[i] = e
end

local control = nil   -- the runner's play/stop/end times, once they are known
local disconnects = 0
event(5, function(type, text, client)
  if common.before_end(control) then disconnects = disconnects + 1 end
  print(string.format("server: client %d left at %.1f", client, now()))
end)

local meter = common.frame_meter()

start(function()
  print("READY")
  control = common.wait_control(opts.control, 600)
end)

function frame(n)
  local t = now()
  -- Frame rate while the crowd moves; polls and gaps until the end.
  local timing = control ~= nil and t >= control.play
  meter.frame(t, timing, t < (control and control.stop or 0))
  local t0 = now()
  vorlan.ServerPoll()
  meter.poll(now() - t0, timing)
  if control == nil then return end
  if moving and t >= control.play and t < control.stop then
    local x = common.stamp(t)
    for i = 1, count do crowd[i].x = x end
  end
  if clocked then clock.value = n % 100000 end
  if t >= control["end"] then
    common.report(string.format("node=server %s entities=%d disconnects=%d", meter.fields(), count, disconnects))
    stop(0)
  end
end
