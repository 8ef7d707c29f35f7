-- Logins with a wrong password: each one costs a full bcrypt check and answers 401.
request = function()
  return wrk.format("POST", "/api/auth/login", { ["Content-Type"] = "application/json" },
    '{"username":"bench0","password":"not-the-password"}')
end
