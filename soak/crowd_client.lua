-- crowd_client.lua -- a client of the crowd scenarios (c, e).
--
--   vorlan-host soak/crowd_client.lua HOST PORT NAME control=FILE [count=999] [storm=N]
--
-- It joins, synchronises and waits for the server's count entities, then
-- says READY.  While the game plays it measures how old the newest state of
-- the entities is (their x is the server's time stamp).  With storm=N it
-- asks for N synchronisations in one frame, one second into the game.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local host, port, name = arg[1], tonumber(arg[2]), arg[3]
local opts = common.options(arg, 4)
local count = tonumber(opts.count) or 999
local storm = tonumber(opts.storm) or 0

func("crowd_action", function(my) end, "e")

local control = nil   -- the runner's play/stop/end times, once they are known
local disconnects = 0
event(2, function(type)
  if type == 5 then
    if common.before_end(control) then disconnects = disconnects + 1 end
    print(string.format("%s: lost the server at %.1f", name, now()))
  end
end)

local stormed = false
local ages = common.age_meter()
local clock = var("clock", 0)
local meter = common.frame_meter()

start(function()
  if vorlan.ClientInit(host, port) ~= 1 then error("cannot start connecting") end
  common.wait_for(function() return vorlan.ClientId() ~= 0 end, 60, "an id")
  vorlan.Synchronize(1)
  common.wait_for(function() return common.count(common.shared_entities()) >= count end, 120,
    "the server's entities")
  print("READY")
  control = common.wait_control(opts.control, 600)
end)

function frame(n)
  local t = now()
  meter.frame(t, control ~= nil and t >= control.play)
  local t0 = now()
  vorlan.ClientPoll()
  meter.poll(now() - t0, control ~= nil and t >= control.play)
  if control == nil or t < control.play then return end
  local a = t - control.play
  if storm > 0 and not stormed and a >= 1 then
    stormed = true
    for _ = 1, storm do vorlan.Synchronize(1) end
  end
  -- The newest state of every entity, measured on every third frame.
  if a >= 1 and t < control.stop and n % 3 == 0 then
    for _, e in ipairs(entities()) do
      if e.client_id >= 1000 then
        ages.add(common.age_ms(e.x, t))
      end
    end
  end
  if t >= control["end"] then
    common.report(string.format("node=%s %s entities=%d disconnects=%d clock=%d %s",
      name, meter.fields(), common.count(common.shared_entities()), disconnects, clock.value, ages.fields()))
    stop(0)
  end
end
