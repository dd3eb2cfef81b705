-- wrk script: each thread stops after its share of answers, so that a run
-- creates a known number of sessions (wrk itself only bounds by time).
-- When a thread is through it touches "<marker>.<n>"; bench/run waits for
-- all of them and then interrupts wrk, which prints its summary and exits.
-- Usage: wrk -t2 -c64 -d120s -s count.lua URL -- <answers per thread> <marker>
local counter = 0
local threads = {}

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

local target = 0
local marker = nil
local seen = 0
local errors = 0

function init(args)
  target = tonumber(args[1]) or 0
  marker = args[2]
end

function response(status, headers, body)
  seen = seen + 1
  if status >= 400 then
    errors = errors + 1
  end
  if target > 0 and seen == target then
    if marker then
      local f = io.open(marker .. "." .. tostring(id), "w")
      if f then
        f:write(tostring(seen), "\n")
        f:close()
      end
    end
    wrk.thread:stop()
  end
end
