-- play_client.lua -- a player of the play scenarios (a, b, d, f, h, i).
--
--   vorlan-host soak/play_client.lua HOST PORT NAME control=FILE expect=N
--               [mode=reliable|unreliable|zero] [rate=MESSAGES_PER_SECOND] [stamp=1]
--               [order=flush|early|late] [state=N]
--
-- It joins, synchronises, waits until it sees expect-1 shared entities (the
-- server's beacon and the avatars of the players before it), makes its
-- avatar and says READY.  While the game plays it walks the avatar and sends
-- numbered user messages (type 30) at rate per second, reliably in either
-- mode.  With stamp=1 the avatar's x is a time stamp, and the node measures
-- how old the other players' avatars are when it looks at them.  mode=zero
-- is send mode 0 from before the connection on, for everything.
--
-- order is the frame's order: late (the default) polls, then moves, and
-- the next frame's poll sends the changes; flush polls, moves, then calls
-- Vorlan_Flush last in the frame, which sends the frame's changes (a game's
-- order); early moves before the poll, which sends them.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local host, port, name = arg[1], tonumber(arg[2]), arg[3]
local opts = common.options(arg, 4)
local unreliable = opts.mode == "unreliable"
local zero = opts.mode == "zero"
local rate = tonumber(opts.rate) or 0
local stamped = opts.stamp == "1"
local expect = tonumber(opts.expect) or 1
-- state=N: Vorlan_SetStateMode(N); state=1: entity state travels unreliable,
-- on the reliable messages' channel; state=6: delta state, angles in steps
if opts.state then vorlan.SetStateMode(tonumber(opts.state)) end

func("avatar_action", function(my) end, "e")
func("beacon_action", function(my) end, "e")
local tick = var("tick", 0)

local control = nil   -- the runner's play/stop/end times, once they are known
local disconnects = 0
event(2, function(type)
  if type == 5 then
    if common.before_end(control) then disconnects = disconnects + 1 end
    print(string.format("%s: lost the server at %.1f", name, now()))
  end
end)

local avatar, id = nil, 0
local sent = 0
local ages = common.age_meter()
local meter = common.frame_meter()
local watch = common.change_watch()
local phase = "setup"

start(function()
  if zero then vorlan.SetSendMode(0) end
  if vorlan.ClientInit(host, port) ~= 1 then error("cannot start connecting") end
  common.wait_for(function() return vorlan.ClientId() ~= 0 end, 60, "an id")
  id = vorlan.ClientId()
  vorlan.Synchronize(1)
  common.wait_for(function() return common.count(common.shared_entities()) >= expect - 1 end, 60,
    "the entities before us")
  avatar = vorlan.ent_create("avatar.mdl", {10 * id, 0, 0}, "avatar_action")
  common.wait_for(function() return vorlan.Handle(avatar) ~= 0 end, 60, "the avatar's network id")
  vorlan.TrackEntity(avatar, common.TRACK_POSITION + common.TRACK_ANGLES)
  print("READY")
  control = common.wait_control(opts.control, 600)
end)

local order = opts.order or "late"
if order ~= "flush" and order ~= "early" and order ~= "late" then error("unknown order " .. order) end
local early = order == "early"

local play

function frame(n)
  play(n)
  -- Once called, the tracker pass runs only here: in every frame, setup too.
  if order == "flush" then vorlan.Flush() end
end

function play(n)
  local t = now()
  meter.frame(t, control ~= nil and t >= control.play)
  if early and stamped and control ~= nil and t >= control.play and t < control.stop then
    avatar.x = common.stamp(t)
  end
  local t0 = now()
  vorlan.ClientPoll()
  meter.poll(now() - t0, control ~= nil and t >= control.play)
  if control == nil or t < control.play then return end
  if phase == "setup" then
    phase = "play"
    if unreliable then vorlan.SetSendMode(0) end
  end
  local a = t - control.play
  if t < control.stop then
    if stamped then
      avatar.x = common.stamp(t)
      avatar.y = id
    else
      avatar.x = 10 * id + 5 * math.cos(a + id)
      avatar.y = 5 * math.sin(a + id)
    end
    avatar.pan = ((a + id) * 57.3) % 360
    local due = math.floor(a * rate)
    if unreliable and sent < due then vorlan.SetSendMode(1) end
    local burst = 0
    while sent < due and burst < 20 do
      sent = sent + 1
      burst = burst + 1
      vorlan.ClientSend(0, 30, tostring(sent))
    end
    if unreliable and burst > 0 then vorlan.SetSendMode(0) end
  end
  local by = common.shared_entities()
  local own = avatar.client_id // 1000
  by[own] = nil
  watch.look_entities(by, t)
  watch.look("tick", tick.value, t)
  if stamped and a >= 1 and t < control.stop then
    for _, e in pairs(by) do
      if e.model == "avatar.mdl" then ages.add(common.age_ms(e.x, t)) end
    end
  end
  if t >= control["end"] then
    common.report(string.format("node=%s id=%d %s sent=%d disconnects=%d converged_at=%.3f stop=%.3f " ..
      "shared=%d %s", name, id, meter.fields(), sent, disconnects, watch.last, control.stop,
      common.count(common.shared_entities()), ages.fields()))
    local all = common.shared_entities()
    common.report_entities(all, { [own] = true })
    print(string.format("SOAKVAR tick=%d", tick.value))
    stop(0)
  end
end
