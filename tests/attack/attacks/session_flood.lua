-- wrk script: every connection opens full sessions, one after another, the
-- way a browser does: GET / (the cookie), GET /$/start, GET /$/page, the four
-- pages, and a login post. Run with as many threads as connections
-- (wrk -tN -cN): a thread's answers then come back in the order of its
-- requests, so the step it is at is all the state it needs.
-- A failed step (503 at GET /, 500 when the session was ended meanwhile)
-- starts over with a new GET /.
-- At the end it prints one line:
--   FLOOD started=N established=N full=N busy503=N ended500=N other=N fill_seconds=S
-- fill_seconds: from the start to the last full session (the sessions/s
-- while the address still had room).

local steps = {
  { "GET", "/$/start?w=1200&h=800", 302 },
  { "GET", "/$/page", 200 },
  { "GET", "/page/TMainPage", 200 },
  { "GET", "/page/TAbout", 200 },
  { "GET", "/page/TLogin", 200 },
  { "GET", "/page/TChangePwd", 200 },
  { "POST", "/page/TLogin", 200 },
}

local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

step = 0
cookie = nil
started = 0      -- GET / answered with a cookie
established = 0  -- the session's second request (/$/start) answered: it can no longer be evicted
full = 0         -- every step answered as expected
busy = 0         -- 503: no room for a new session
ended = 0        -- 500: the session was ended before its next step
other = 0
began = 0        -- when the thread started, and when its last full session ended
last_full = 0    -- (seconds since boot, from /proc/uptime: wrk's Lua has no finer clock)

local function uptime()
  local file = io.open("/proc/uptime")
  if not file then
    return 0
  end
  local value = file:read("*n")
  file:close()
  return value or 0
end

function init(args)
  began = uptime()
end

local function host()
  return wrk.headers["Host"]
end

function request()
  if step == 0 then
    return wrk.format("GET", "/", { ["Host"] = host() })
  end
  local method, path = steps[step][1], steps[step][2]
  local headers = { ["Host"] = host(), ["Cookie"] = "IW_MyApp=" .. cookie }
  if method == "POST" then
    headers["Content-Type"] = "application/x-www-form-urlencoded"
    return wrk.format(method, path, headers, "edtID=x&edtPwd=y")
  end
  return wrk.format(method, path, headers)
end

local function failed(status)
  if status == 503 then
    busy = busy + 1
  elseif status == 500 then
    ended = ended + 1
  else
    other = other + 1
  end
  step = 0
end

function response(status, headers, body)
  if step == 0 then
    local value = headers["Set-Cookie"] or headers["set-cookie"]
    local id = value and string.match(value, "^IW_MyApp=([^;]+)")
    if status == 200 and id then
      cookie = id
      started = started + 1
      step = 1
    else
      failed(status)
    end
    return
  end
  if status ~= steps[step][3] then
    return failed(status)
  end
  if step == 1 then
    established = established + 1
  end
  if step == #steps then
    full = full + 1
    last_full = uptime()
    step = 0
  else
    step = step + 1
  end
end

function done(summary, latency, requests)
  local totals = { started = 0, established = 0, full = 0, busy = 0, ended = 0, other = 0 }
  local first, last = nil, 0
  for _, thread in ipairs(threads) do
    for name, _ in pairs(totals) do
      totals[name] = totals[name] + (thread:get(name) or 0)
    end
    local b, l = thread:get("began") or 0, thread:get("last_full") or 0
    first = (first == nil or b < first) and b or first
    last = l > last and l or last
  end
  -- fill_seconds: from the start to the last full session of any thread.
  io.write(string.format("FLOOD started=%d established=%d full=%d busy503=%d ended500=%d other=%d fill_seconds=%.2f\n",
    totals.started, totals.established, totals.full, totals.busy, totals.ended, totals.other,
    last > 0 and last - (first or last) or 0))
end
