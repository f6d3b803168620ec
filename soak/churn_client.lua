-- churn_client.lua -- one of the many short-lived players of the churn
-- scenario (i).
--
--   vorlan-host soak/churn_client.lua HOST PORT NAME
--
-- It joins, synchronises, makes an avatar that it walks every frame, and
-- says READY once the avatar has its network id; then it plays until the
-- runner ends it (SIGTERM: it leaves with Vorlan_Exit; SIGKILL: it vanishes
-- without a word).  A refused attempt prints "REFUSED <text>" and ends.
local common = dofile((arg[0]:match("^(.*)/") or ".") .. "/common.lua")

local host, port, name = arg[1], tonumber(arg[2]), arg[3]

func("avatar_action", function(my) end, "e")
func("crowd_action", function(my) end, "e")
local avatar, ended = nil, nil
event(2, function(type, text)
  if type == 5 then ended = text or "" end
end)

start(function()
  if vorlan.ClientInit(host, port) ~= 1 then error("cannot start connecting") end
  common.wait_for(function() return vorlan.ClientId() ~= 0 or ended ~= nil end, 60, "an id")
  if ended ~= nil then
    print("REFUSED " .. ended)
    stop(0)
    return
  end
  vorlan.Synchronize(1)
  avatar = vorlan.ent_create("avatar.mdl", {0, 0, 0}, "avatar_action")
  common.wait_for(function() return vorlan.Handle(avatar) ~= 0 end, 60, "the avatar's network id")
  vorlan.TrackEntity(avatar, common.TRACK_POSITION + common.TRACK_ANGLES)
  print("READY")
end)

function frame(n)
  vorlan.ClientPoll()
  if avatar then
    avatar.x = 5 * math.cos(now())
    avatar.pan = (now() * 57.3) % 360
  end
end
