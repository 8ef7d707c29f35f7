-- Each request is another visitor (X-Forwarded-For from a trusted proxy), so every
-- toggle inserts a like row and moves the counter.
local n = 0
local thread_id = 0
local threads = {}
function setup(thread)
  thread:set("tid", thread_id)
  thread_id = thread_id + 1
  table.insert(threads, thread)
end
request = function()
  n = n + 1
  local ip = string.format("10.%d.%d.%d", tid % 256, math.floor(n / 256) % 256, n % 256)
  return wrk.format("POST", "/api/likes",
    { ["Content-Type"] = "application/json", ["X-Forwarded-For"] = ip },
    '{"post_id":"bench-article"}')
end
