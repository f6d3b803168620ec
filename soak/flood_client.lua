-- flood_client.lua -- the flooding client of scenario d.
--
--   vorlan-host soak/flood_client.lua HOST PORT NAME control=FILE [rate=100000]
--
-- While the game plays it sends user messages of type 40 at rate per second
-- (at most a tenth of a second's worth in one frame).
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local host, port, name = arg[1], tonumber(arg[2]), arg[3]
local opts = common.options(arg, 4)
local rate = tonumber(opts.rate) or 100000

local control, sent, disconnects = nil, 0, 0
event(2, function(type)
  if type == 5 then
    if common.before_end(control) then disconnects = disconnects + 1 end
    print(string.format("%s: lost the server at %.1f", name, now()))
  end
end)
start(function()
  if vorlan.ClientInit(host, port) ~= 1 then error("cannot start connecting") end
  common.wait_for(function() return vorlan.ClientId() ~= 0 end, 60, "an id")
  print("READY")
  control = common.wait_control(opts.control, 600)
end)

function frame(n)
  local t = now()
  vorlan.ClientPoll()
  if control == nil or t < control.play then return end
  if t < control.stop then
    local due = math.floor((t - control.play) * rate)
    local burst = math.min(due - sent, rate // 10)
    for _ = 1, burst do
      sent = sent + 1
      vorlan.ClientSend(0, 40, "f")
    end
  end
  if t >= control["end"] then
    common.report(string.format("node=%s sent=%d rate=%.0f disconnects=%d", name, sent,
      sent / (control.stop - control.play), disconnects))
    stop(0)
  end
end
