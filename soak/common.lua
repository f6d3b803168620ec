-- common.lua -- what the soak nodes share: options, the runner's control
-- file, frame timing, staleness of time-stamped state, convergence and the
-- report lines that scripts/soak reads.
--
-- A node prints "READY" once it is set up, then waits for the runner's
-- control file (play=T stop=T end=T, times of now(), the machine's monotonic
-- clock), plays from play to stop, watches from stop to end, and prints its
-- figures as "SOAK key=value ..." lines before it ends.

local M = {}

M.TRACK_POSITION = 1
M.TRACK_ANGLES = 2
M.WRAP_MS = 1000000          -- time stamps in entity coordinates are milliseconds modulo this

function M.options(args, first)
  local o = {}
  for i = first, #args do
    local k, v = args[i]:match("^([%w_]+)=(.*)$")
    if k then o[k] = v end
  end
  return o
end

-- The control file's times, or nil while the runner has not written it.
function M.read_control(path)
  local f = io.open(path, "r")
  if not f then return nil end
  local text = f:read("a")
  f:close()
  local c = {}
  for k, v in text:gmatch("(%a+)=([%d%.]+)") do c[k] = tonumber(v) end
  if c.play and c.stop and c["end"] then return c end
  return nil
end

-- Waits (in the main coroutine) for the control file, checking twice a second.
function M.wait_control(path, seconds)
  local deadline = now() + seconds
  while now() < deadline do
    local c = M.read_control(path)
    if c then return c end
    wait(math.max(1, fps() // 2))
  end
  error("no control file " .. path)
end

-- Waits up to seconds of wall time for cond(); raises with what on time-out.
function M.wait_for(cond, seconds, what)
  local deadline = now() + seconds
  while not cond() do
    if now() > deadline then error("timed out waiting for " .. what) end
    wait(1)
  end
end

-- The game's shared entities by the server part of their id (the same on every node).
function M.shared_entities()
  local by = {}
  for _, e in ipairs(entities()) do
    if e.client_id >= 1000 then by[e.client_id // 1000] = e end
  end
  return by
end

function M.count(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

-- Whether a departure seen now is a loss: at the end of the game every node
-- stops and tells the others at once, so departures in its last half second
-- are the game ending, not a lost connection.
function M.before_end(control)
  return control == nil or now() < control["end"] - 0.5
end

-- A time stamp that fits an entity coordinate: now in ms modulo WRAP_MS.
function M.stamp(t)
  return math.floor(t * 1000) % M.WRAP_MS
end

-- How old a stamp is at time t, in ms.
function M.age_ms(stampValue, t)
  local age = (math.floor(t * 1000) - stampValue) % M.WRAP_MS
  if age > M.WRAP_MS / 2 then age = 0 end          -- rounding put it a hair in the future
  return age
end

-- State ages in whole ms, kept as a histogram: the median and the 99th
-- percentile as fields, and the counts for the runner to pool
-- ("ages=ms:count,..." of the non-empty buckets).
M.AGE_CAP_MS = 10000
function M.age_meter()
  local m = { counts = {}, n = 0, max = 0, sum = 0 }
  function m.add(age)
    local ms = math.min(math.floor(age), M.AGE_CAP_MS)
    m.counts[ms] = (m.counts[ms] or 0) + 1
    m.n = m.n + 1
    m.sum = m.sum + age
    m.max = math.max(m.max, age)
  end
  function m.quantile(q)
    if m.n == 0 then return 0 end
    local want, seen = math.ceil(q * m.n), 0
    for ms = 0, M.AGE_CAP_MS do
      seen = seen + (m.counts[ms] or 0)
      if seen >= want then return ms end
    end
    return M.AGE_CAP_MS
  end
  function m.fields()
    local buckets = {}
    for ms = 0, M.AGE_CAP_MS do
      if m.counts[ms] then buckets[#buckets + 1] = ms .. ":" .. m.counts[ms] end
    end
    return string.format("age_max_ms=%d age_mean_ms=%.1f age_p50_ms=%d age_p99_ms=%d ages=%s", m.max,
      m.n > 0 and m.sum / m.n or 0, m.quantile(0.50), m.quantile(0.99), table.concat(buckets, ","))
  end
  return m
end

-- Frame statistics: frames per whole second (while on and count_fps are
-- not false), the longest poll and the longest gap between frames, counted
-- while on is true.
function M.frame_meter()
  local m = { windows = {}, poll_max = 0, poll_sum = 0, polls = 0, gap_max = 0 }
  local window_start, window_frames, last = nil, 0, nil
  function m.frame(t, on, count_fps)
    if on then
      if last then m.gap_max = math.max(m.gap_max, t - last) end
      last = t
      if count_fps == false then
        window_start, window_frames = nil, 0
        return
      end
      if window_start == nil then window_start = t end
      window_frames = window_frames + 1
      if t - window_start >= 1 then
        m.windows[#m.windows + 1] = window_frames / (t - window_start)
        window_start, window_frames = t, 0
      end
    else
      last, window_start, window_frames = nil, nil, 0
    end
  end
  function m.poll(seconds, on)
    if not on then return end
    m.poll_max = math.max(m.poll_max, seconds)
    m.poll_sum = m.poll_sum + seconds
    m.polls = m.polls + 1
  end
  function m.fields()
    local min, sum = nil, 0
    for _, w in ipairs(m.windows) do
      min = min and math.min(min, w) or w
      sum = sum + w
    end
    return string.format("fps_min=%.1f fps_mean=%.1f poll_max_ms=%.2f poll_mean_ms=%.3f gap_max_ms=%.1f",
      min or 0, #m.windows > 0 and sum / #m.windows or 0, m.poll_max * 1000,
      m.polls > 0 and m.poll_sum / m.polls * 1000 or 0, m.gap_max * 1000)
  end
  return m
end

-- Watches remote state after the movers stopped: the last time any of it changed.
function M.change_watch()
  local w = { last = 0, seen = {} }
  function w.look(key, value, t)
    if w.seen[key] ~= value then
      if w.seen[key] ~= nil then w.last = t end
      w.seen[key] = value
    end
  end
  function w.look_entities(by, t)
    for part, e in pairs(by) do
      w.look("e" .. part, string.format("%.2f %.2f %.2f %.1f", e.x, e.y, e.z, e.pan), t)
    end
  end
  return w
end

-- Prints one "SOAK" line of key=value fields.
function M.report(fields)
  print("SOAK " .. fields)
end

-- Every shared entity as this node sees it, for the runner to compare.
function M.report_entities(by, own)
  for part, e in pairs(by) do
    print(string.format("SOAKENT part=%d own=%d value=%.2f,%.2f,%.2f,%.1f", part, own[part] and 1 or 0,
      e.x, e.y, e.z, e.pan))
  end
end

return M
