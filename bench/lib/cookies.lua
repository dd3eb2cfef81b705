-- wrk script: each thread sends the cookie of its own session, the first
-- thread the first cookie given, the second the second, and so on round the
-- list; so that a run through a load balancer spreads its connections over
-- the instances the sessions live on.
-- Usage: wrk -t2 -c64 -d10s -s cookies.lua URL -- "IW_MyApp=<id>.a" "IW_MyApp=<id>.b"
local counter = 0

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
end

function init(args)
  if #args > 0 then
    wrk.headers["Cookie"] = args[(index % #args) + 1]
  end
end
