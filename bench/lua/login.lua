request = function()
  return wrk.format("POST", "/api/auth/login", { ["Content-Type"] = "application/json" },
    '{"username":"bench0","password":"bench-password"}')
end
