-- wrk script of case (p): browsers behind the load balancer while its
-- instances restart. Each thread is one browser with a session of its own
-- (the first thread the first cookie given, the second the second, round the
-- list), all its connections sharing it. Like a browser, a thread takes the
-- session cookie a reply sets (an instance that took the session over names
-- itself in it), so its later requests go where the session now lives.
-- Three requests in four get the live page, the fourth posts the login
-- page's form with another user name, so the session changes all along.
-- At the end: the answers by status, and how often the cookie changed.
-- Usage: wrk -t2 -c64 -d20s -s rolling.lua http://proxy/page/TMainPage -- "IW_MyApp=<id>.a" "IW_MyApp=<id>.b"
local counter = 0
local threads = {}

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local cookie = nil
local n = 0
statuses = {}
cookie_changes = 0

function init(args)
  if #args > 0 then
    cookie = args[(index % #args) + 1]
  end
end

function request()
  n = n + 1
  local headers = {}
  if cookie then
    headers["Cookie"] = cookie
  end
  if n % 4 == 0 then
    headers["Content-Type"] = "application/x-www-form-urlencoded"
    return wrk.format("POST", "/page/TLogin", headers, "edtID=rolling" .. n .. "&edtPwd=x")
  end
  return wrk.format("GET", nil, headers)
end

function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
  for name, value in pairs(headers) do
    if string.lower(name) == "set-cookie" then
      local set = string.match(value, "^(IW_MyApp=[^;]*)")
      if set and set ~= "IW_MyApp=" and set ~= cookie then
        cookie = set
        cookie_changes = cookie_changes + 1
      end
    end
  end
end

function done(summary, latency, requests)
  local total = {}
  local changes = 0
  for _, thread in ipairs(threads) do
    for status, count in pairs(thread:get("statuses")) do
      total[status] = (total[status] or 0) + count
    end
    changes = changes + thread:get("cookie_changes")
  end
  local line = "Statuses:"
  for status, count in pairs(total) do
    line = line .. " " .. status .. "=" .. count
  end
  print(line)
  print("Cookie changes: " .. changes)
end
