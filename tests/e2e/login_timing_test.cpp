// A refused login takes one bcrypt check whatever made it fail, so its timing does not tell
// whether the name exists, nor which accounts have no password.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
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

  // CPU time the server process has used so far, in milliseconds. Unlike the time an answer
  // takes, it does not depend on what else the machine runs.
  double serverCpuMs() const {
    std::ifstream in("/proc/" + std::to_string(server_.pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The fields after the command name (which may hold blanks) start at state; utime and
    // stime are the 12th and 13th of them.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i)
      if (i >= 12) ticks += std::stod(field);
    return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
    double cpu_ms = 0;
  };
  std::vector<Kind> kinds = {
      {"wrong password", "alice", "not-her-password"},
      {"unknown user name", "nobody-here", "not-her-password"},
      {"unknown e-mail address", "nobody@example.com", "not-her-password"},
      {"account without a password", "guest", "anything"},
      {"its e-mail address", "guest@example.com", "anything"},
  };
  constexpr int kRounds = 7;
  e2e::Connection c(server_.port());
  for (int round = 0; round < kRounds; ++round) {
    for (Kind& k : kinds) {
      const double before = serverCpuMs();
      Response r = login(c, k.username, k.password);
      k.cpu_ms += serverCpuMs() - before;
      ASSERT_EQ(r.status, 401) << k.name;
      ASSERT_EQ(r.body, R"({"error":"invalid credentials"})") << k.name;
    }
  }
  // The server's CPU time is compared rather than the answers' times, which a loaded
  // machine stretches at random. Without the check an unknown name costs about a fiftieth of
  // a bcrypt check; with it the two are alike. Half is far from both.
  const double wrong = kinds[0].cpu_ms;
  EXPECT_GT(wrong, 0) << "the server's CPU time could not be read";
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    EXPECT_GT(k.cpu_ms, wrong * 0.5) << k.cpu_ms << " ms of CPU against " << wrong << " ms";
  }
}

}  // namespace
