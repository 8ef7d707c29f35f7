// Many clients doing the same thing at the same moment: every answer is one the endpoint
// documents for the state it leaves, never a 500 from a lost race.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Response;

// Runs `n` requests at once, each on its own connection, released together.
std::vector<Response> atOnce(int n, const std::function<Response(int)>& request) {
  std::vector<Response> answers(n);
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = request(i);
    });
  }
  for (auto& t : threads) t.join();
  return answers;
}

// "status body" -> how many answers had it.
std::map<std::string, int> tally(const std::vector<Response>& answers) {
  std::map<std::string, int> out;
  for (const Response& r : answers) ++out[std::to_string(r.status) + " " + r.body];
  return out;
}

class ConcurrencyTest : public e2e::ServerTest {
 protected:
  e2e::Env Environment() override {
    e2e::Env env = e2e::Server::DefaultEnv();
    env["TRUSTED_PROXIES"] = "127.0.0.1";
    return env;
  }
  std::string sql(const std::string& query) { return e2e::QueryScalar(server_.DbPath(), query); }
};

// Both registrations pass the look-ups, the unique index refuses the later insert, and the
// loser is told what was taken.
TEST_F(ConcurrencyTest, RegistrationRacesAnswerConflictNeverServerError) {
  constexpr int kClients = 32;
  struct Case {
    const char* name;
    std::function<std::string(int)> body;
    std::string conflict;
    std::string rows_sql;
  };
  const Case cases[] = {
      {"one user name",
       [](int i) {
         return R"({"username":"racer","email":"racer)" + std::to_string(i) +
                R"(@example.com","password":"secret123"})";
       },
       R"({"error":"username already exists"})",
       "SELECT COUNT(*) FROM users WHERE username = 'racer'"},
      {"one e-mail address",
       [](int i) {
         return R"({"username":"sharer)" + std::to_string(i) +
                R"(","email":"shared@example.com","password":"secret123"})";
       },
       R"({"error":"email already exists"})",
       "SELECT COUNT(*) FROM users WHERE email = 'shared@example.com'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answers =
        atOnce(kClients, [&](int i) { return server_.Post("/api/auth/register", c.body(i)); });
    int created = 0;
    std::map<std::string, int> others;
    for (const Response& r : answers) {
      if (r.status == 201)
        ++created;
      else
        ++others[std::to_string(r.status) + " " + r.body];
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(others, (std::map<std::string, int>{{"409 " + c.conflict, kClients - 1}}));
    EXPECT_EQ(sql(c.rows_sql), "1");
  }
}

// One user toggling one micro-post from many connections: the toggles take turns, so half
// of them like and half unlike, and the state ends where it began.
TEST_F(ConcurrencyTest, MicroPostLikeTogglesOfOneUserTakeTurns) {
  constexpr int kToggles = 100;
  const e2e::Account fan = e2e::Register(server_, "fan");
  Response micro =
      server_.Post("/api/micros", R"({"content":"hot","is_public":true})", e2e::Bearer(fan.token));
  ASSERT_EQ(micro.status, 201) << micro.body;
  const std::string target = "/api/micros/" + e2e::Text(micro.body, {"id"}) + "/like";

  const auto answers =
      atOnce(kToggles, [&](int) { return server_.Post(target, "", e2e::Bearer(fan.token)); });
  EXPECT_EQ(tally(answers), (std::map<std::string, int>{
                                {R"(200 {"liked":false,"message":"取消点赞"})", kToggles / 2},
                                {R"(200 {"liked":true,"message":"点赞成功"})", kToggles / 2},
                            }));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM micro_post_likes"), "0");
}

// Every answer's pair is one committed state: 200 visitors liking one article at once see
// each count from 1 to 200 exactly once.
TEST_F(ConcurrencyTest, ArticleLikeAnswersPairTheLikeWithItsOwnCount) {
  constexpr int kVisitors = 200;
  const auto answers = atOnce(kVisitors, [&](int i) {
    return server_.Post("/api/likes", R"({"post_id":"popular"})",
                        {{"X-Forwarded-For",
                          "10.9." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250)}});
  });
  std::vector<int> counts;
  for (const Response& r : answers) {
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value v = e2e::ParseJSON(r.body);
    const json::Value* liked = e2e::Member(v, "liked");
    ASSERT_TRUE(liked && liked->kind == json::Value::Kind::Bool && liked->boolean) << r.body;
    counts.push_back(std::stoi(e2e::Text(r.body, {"like_count"})));
  }
  std::sort(counts.begin(), counts.end());
  std::vector<int> want(kVisitors);
  for (int i = 0; i < kVisitors; ++i) want[i] = i + 1;
  EXPECT_EQ(counts, want);
  EXPECT_EQ(sql("SELECT count FROM like_counts WHERE post_id = 'popular'"),
            std::to_string(kVisitors));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM likes WHERE post_id = 'popular'"), std::to_string(kVisitors));
}

}  // namespace
