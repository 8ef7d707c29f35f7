// A refused login takes one bcrypt check whatever made it fail, so its timing does not tell
// whether the name exists, nor which accounts have no password.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Response;

class LoginTimingTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    e2e::ServerTest::SetUp();
    e2e::Register(server_, "alice");
    // An account as guest comments and imports make it: no password at all.
    e2e::ExecSQL(server_.DbPath(),
                 "INSERT INTO users (created_at,updated_at,username,email,password,nickname,"
                 "avatar,bio,role) VALUES ('2024-01-01 00:00:00+00:00','2024-01-01 "
                 "00:00:00+00:00','guest','guest@example.com','','','','','user')");
  }

  Response login(e2e::Connection& c, const std::string& name, const std::string& password) {
    return c.Request("POST", "/api/auth/login",
                     R"({"username":")" + name + R"(","password":")" + password + "\"}");
  }
};

TEST_F(LoginTimingTest, EveryRefusalCostsTheSameBcryptCheck) {
  struct Kind {
    const char* name;
    std::string username, password;
    std::vector<double> ms;
  };
  std::vector<Kind> kinds = {
      {"wrong password", "alice", "not-her-password", {}},
      {"unknown user name", "nobody-here", "not-her-password", {}},
      {"unknown e-mail address", "nobody@example.com", "not-her-password", {}},
      {"account without a password", "guest", "anything", {}},
      {"its e-mail address", "guest@example.com", "anything", {}},
  };
  constexpr int kRounds = 7;
  e2e::Connection c(server_.port());
  for (int round = 0; round < kRounds; ++round) {
    for (Kind& k : kinds) {
      const auto start = std::chrono::steady_clock::now();
      Response r = login(c, k.username, k.password);
      k.ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      ASSERT_EQ(r.status, 401) << k.name;
      ASSERT_EQ(r.body, R"({"error":"invalid credentials"})") << k.name;
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double wrong = median(kinds[0].ms);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Without the check an unknown name answers in about a fiftieth of the time; with it the
    // two are alike. Half is far from both, so machine load does not decide the outcome.
    EXPECT_GT(median(k.ms), wrong * 0.5) << median(k.ms) << " ms against " << wrong << " ms";
  }
}

}  // namespace
