-- shared.lua -- what server.lua and client.lua have in common.

local M = {}

M.MAX_PLAYERS = 8          -- elements of the shared scores array (client ids 1..7)
M.TRACK_POSITION = 1       -- tracking mask bit: x, y, z
M.TRACK_ANGLES = 2         -- tracking mask bit: pan, tilt, roll

-- key=value arguments from arg[first] on.
function M.options(args, first)
  local o = {}
  for i = first, #args do
    local k, v = args[i]:match("^([%w_]+)=(.*)$")
    if k then o[k] = v end
  end
  return o
end

-- An accounts file: one "name password" pair a line; # starts a comment.
function M.read_accounts(path)
  local accounts = {}
  if path == nil then return accounts end
  local f = io.open(path, "r")
  if f == nil then error("cannot read accounts file " .. path) end
  for line in f:lines() do
    local name, password = line:match("^%s*([^#%s]+)%s+(%S+)")
    if name then accounts[name] = password end
  end
  f:close()
  return accounts
end

-- One var per player, seen1..seen7: client i counts its seconds in play into
-- seen<i> and sends it to everybody (every node declares them all, since a
-- variable arrives only where a var of its name exists).
function M.declare_seen_vars()
  local seen = {}
  for i = 1, M.MAX_PLAYERS - 1 do seen[i] = var("seen" .. i, 0) end
  return seen
end

-- Waits up to seconds for cond() to hold; raises with what on time-out.
function M.wait_for(cond, seconds, what)
  for _ = 1, math.floor(seconds * fps()) do
    if cond() then return end
    wait(1)
  end
  if not cond() then error("timed out waiting for " .. what) end
end

-- The entity functions every node must know: the plug-in creates remote
-- entities with the function name their creator gave.
function M.define_entity_functions()
  func("avatar_action", function(my)
    log(string.format("avatar %s appeared at %.1f %.1f %.1f", tostring(my), my.x, my.y, my.z))
  end, "e")
  func("beacon_action", function(my)
    log(string.format("beacon %s appeared", tostring(my)))
  end, "e")
  func("sparkle", function(count, pos, vel)
    log(string.format("sparkle: %d particles at %.1f %.1f %.1f", count, pos[1], pos[2], pos[3]))
  end, "vii")
end

-- Entities that the game shares: those whose id has a server part.
local function shared_entities()
  local list = {}
  for _, e in ipairs(entities()) do
    if e.client_id >= 1000 then list[#list + 1] = e end
  end
  table.sort(list, function(a, b) return a.client_id < b.client_id end)
  return list
end

-- One status line for the demo driver (and for a person reading the log).
function M.print_status(node)
  local fields = {
    "node=" .. node,
    "id=" .. vorlan.ClientId(),
    "clients=" .. vorlan.ClientsConnected(),
    "entities=" .. #shared_entities(),
  }
  -- On a server the figures are its host's: all clients together, mean ping.
  fields[#fields + 1] = string.format("rx=%d tx=%d ping=%d",
    math.floor(vorlan.Stats(3)), math.floor(vorlan.Stats(5)), math.floor(vorlan.Ping()))
  print("STATUS " .. table.concat(fields, " "))
end

-- The final report: every shared entity's position and every shared value,
-- one "REPORT node kind name value..." line each, in a fixed order.
-- Entities are named by the server part of their id (id // 1000): that part
-- is the same on every node, while each client numbers the local part of the
-- others' entities by its own table.
function M.print_report(node, values)
  for _, e in ipairs(shared_entities()) do
    print(string.format("REPORT %s entity %d %.2f %.2f %.2f %.1f", node, e.client_id // 1000, e.x, e.y, e.z, e.pan))
  end
  print(string.format("REPORT %s value clients %d", node, vorlan.ClientsConnected()))
  if values.round then
    print(string.format("REPORT %s value round %d", node, values.round.value))
    print(string.format("REPORT %s value motd %s", node, values.motd.text))
    local s = {}
    for i = 0, #values.scores - 1 do s[#s + 1] = tostring(values.scores[i]) end
    print(string.format("REPORT %s value scores %s", node, table.concat(s, ",")))
    local seen = {}
    for i = 1, #values.seen do seen[i] = tostring(values.seen[i].value) end
    print(string.format("REPORT %s value seen %s", node, table.concat(seen, ",")))
  end
  if values.globals then
    print(string.format("REPORT %s value global.motd %s", node, vorlan.GetGlobal("motd") or ""))
    print(string.format("REPORT %s value global.runs %s", node, vorlan.GetGlobal("runs") or ""))
  end
  print(string.format("REPORT %s end", node))
end

return M
