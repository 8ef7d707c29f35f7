-- Posts a comment with the bearer token given in the environment variable BENCH_TOKEN.
local token = os.getenv("BENCH_TOKEN")
request = function()
  return wrk.format("POST", "/api/comments",
    { ["Content-Type"] = "application/json", ["Authorization"] = "Bearer " .. token },
    '{"post_id":"bench-write","content":"a comment written by the benchmark"}')
end
