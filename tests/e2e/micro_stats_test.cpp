// The micro-post heatmap and statistics.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

// Checks the heatmap and statistics against posts whose dates, authors and flags the tests arrange
// themselves. Posts are published through the API or inserted by SQL, SetCreatedAt moves published
// ones to chosen days, and HeatmapDays turns an answer into sorted pairs that can be compared.
// This fixture starts the server with an administrator, who adds one to total_users; the last test
// uses the plain fixture, where no such account is counted.
class MicroStatsTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    env["ADMIN_PASSWORD"] = "admin-pass-1";
    return env;
  }

  // Publishing sets the time itself, so a past date has to be written into the file afterwards.
  // The text goes into the SQL between quotes and must not contain a quote.
  void SetCreatedAt(uint64_t id, const std::string& stored) {
    ExecSQL(server_.DbPath(), "UPDATE micro_posts SET created_at = '" + stored +
                                  "' WHERE id = " + std::to_string(id));
  }
};

using MicroStatsNoAdminTest = ServerTest;

using Days = std::vector<std::pair<std::string, std::string>>;  // date, count

// Heatmap entries sorted by date; the answer itself has no fixed order.
Days HeatmapDays(const std::string& body) {
  Days days;
  json::Value v = ParseJSON(body);
  // A "null" answer fails here, so callers expecting no days compare the raw body instead.
  EXPECT_EQ(v.kind, json::Value::Kind::Array) << body;
  for (const auto& e : v.items) {
    EXPECT_EQ(Keys(e), (std::vector<std::string>{"date", "count"}));
    days.emplace_back(Member(e, "date")->text, Member(e, "count")->text);
  }
  // Dates are written year first, so sorting them as text puts them in calendar order.
  std::sort(days.begin(), days.end());
  return days;
}

TEST_F(MicroStatsTest, NothingPublicGivesNullHeatmapAndNoTopUsers) {
  EXPECT_EQ(server_.Get("/api/micros/heatmap").body, "null");
  Response r = server_.Get("/api/micros/stats");
  EXPECT_EQ(r.status, 200);
  // The one user is the administrator.
  EXPECT_EQ(r.body, R"({"top_users":null,"total_micros":0,"total_users":1})");

  const Account alice = Register(server_, "alice");
  Publish(server_, alice.token, "hidden", /*is_public=*/false);
  // Even over all years a private post yields no day, and the answer stays null rather than an
  // empty array.
  r = server_.Get("/api/micros/heatmap?year=0");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(server_.Get("/api/micros/stats").body,
            R"({"top_users":null,"total_micros":0,"total_users":2})");
}

TEST_F(MicroStatsTest, HeatmapSelectsByYearAndAuthor) {
  const Account alice = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  // 2023-06-01 must come to 3: "a", "b" and bob's "e", without the private post. "b" and "d" lie
  // close to midnight, to show that they stay on their own day and, for "d", in 2022.
  const std::vector<std::pair<uint64_t, std::string>> dated = {
      {Publish(server_, alice.token, "a"), "2023-06-01 10:00:00+00:00"},
      {Publish(server_, alice.token, "b"), "2023-06-01 23:59:59.5+00:00"},
      {Publish(server_, alice.token, "c"), "2023-07-02 08:00:00+00:00"},
      {Publish(server_, alice.token, "d"), "2022-12-31 23:30:00+00:00"},
      {Publish(server_, bob.token, "e"), "2023-06-01 12:00:00+00:00"},
      {Publish(server_, alice.token, "private", false), "2023-06-01 12:00:00+00:00"},
  };
  for (const auto& [id, when] : dated) SetCreatedAt(id, when);
  // Dated to the busiest day before it is deleted, so counting it would turn that day's 3 into 4.
  const uint64_t deleted = Publish(server_, alice.token, "deleted");
  SetCreatedAt(deleted, "2023-06-01 12:00:00+00:00");
  ASSERT_EQ(server_.Do("DELETE", "/api/micros/" + std::to_string(deleted), "", Bearer(alice.token))
                .status,
            200);
  const uint64_t recent = Publish(server_, alice.token, "now");
  // Read back from the stored row rather than from the test's clock, so both sides use the same
  // day even around midnight.
  const std::string today =
      QueryScalar(server_.DbPath(),
                  "SELECT DATE(created_at) FROM micro_posts WHERE id = " + std::to_string(recent));

  // Listed in date order, because HeatmapDays returns its pairs sorted.
  const Days every_year = {
      {"2022-12-31", "1"}, {"2023-06-01", "3"}, {"2023-07-02", "1"}, {today, "1"}};
  const std::string a = std::to_string(alice.id);
  const std::string b = std::to_string(bob.id);
  struct Case {
    std::string query;
    Days want;  // empty: the answer is null
  };
  // A year that is zero, negative, empty or not a number selects all years, while leaving the
  // parameter out gives only today's post here. An empty user_id means no filter, but one that is
  // not a number matches nobody.
  const std::vector<Case> cases = {
      {"?year=2023", {{"2023-06-01", "3"}, {"2023-07-02", "1"}}},
      {"?year=2022", {{"2022-12-31", "1"}}},
      {"?year=1999", {}},
      {"?year=0", every_year},
      {"?year=-5", every_year},
      {"?year=", every_year},
      {"?year=abc", every_year},
      {"", {{today, "1"}}},
      {"?year=2023&user_id=" + b, {{"2023-06-01", "1"}}},
      {"?year=0&user_id=" + a,
       {{"2022-12-31", "1"}, {"2023-06-01", "2"}, {"2023-07-02", "1"}, {today, "1"}}},
      {"?year=0&user_id=", every_year},
      {"?year=0&user_id=abc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Response r = server_.Get("/api/micros/heatmap" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    if (c.want.empty()) {
      EXPECT_EQ(r.body, "null");
    } else {
      EXPECT_EQ(HeatmapDays(r.body), c.want);
    }
  }
}

TEST_F(MicroStatsTest, TopUsersAreTheTenMostProlificAuthors) {
  std::vector<Account> authors;
  // Author k publishes k posts, so the counts 1 to 11 are distinct and the ranking has no ties.
  for (int k = 1; k <= 11; ++k) {
    authors.push_back(Register(server_, "author" + std::to_string(k)));
    for (int i = 0; i < k; ++i) Publish(server_, authors.back().token, "post");
  }
  const std::string first = std::to_string(authors[0].id);
  // Private and deleted micro-posts of the least active author do not lift it into the list.
  for (int i = 0; i < 12; ++i) {
    // Odd rows are public but deleted, even rows are private and not deleted, six of each. If
    // either kind counted, the first author would have 1 + 6 = 7 posts and enter the list.
    ExecSQL(server_.DbPath(),
            "INSERT INTO micro_posts (created_at, updated_at, deleted_at, user_id, content, "
            "images, tags, is_public) VALUES ('2024-01-01 00:00:00+00:00', "
            "'2024-01-01 00:00:00+00:00', " +
                std::string(i % 2 ? "'2024-01-02 00:00:00+00:00'" : "NULL") + ", " + first +
                ", 'x', '[]', '[]', " + (i % 2 ? "1" : "0") + ")");
  }
  ExecSQL(server_.DbPath(),
          "UPDATE users SET nickname = 'Eleven', avatar = 'https://img/11.png' "
          "WHERE id = " +
              std::to_string(authors[10].id));

  auto expectTop = [&](const std::string& body) {
    json::Value v = ParseJSON(body);
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"top_users", "total_micros", "total_users"}));
    const auto& top = Member(v, "top_users")->items;
    // A failed ASSERT leaves only this lambda, but it keeps the indexing below within ten entries.
    ASSERT_EQ(top.size(), 10u);
    for (size_t i = 0; i < top.size(); ++i) {
      SCOPED_TRACE(i);
      // Entry 0 is authors[10] with 11 posts and entry 9 is authors[1] with 2, so author1 with a
      // single post is left out.
      const Account& want = authors[10 - i];
      EXPECT_EQ(Keys(top[i]), (std::vector<std::string>{"user_id", "username", "nickname", "avatar",
                                                        "post_count"}));
      EXPECT_EQ(Member(top[i], "user_id")->text, std::to_string(want.id));
      EXPECT_EQ(Member(top[i], "username")->text, "author" + std::to_string(11 - i));
      EXPECT_EQ(Member(top[i], "post_count")->text, std::to_string(11 - i));
    }
    EXPECT_EQ(Member(top[0], "nickname")->text, "Eleven");
    EXPECT_EQ(Member(top[0], "avatar")->text, "https://img/11.png");
    EXPECT_EQ(Member(top[1], "nickname")->text, "");
  };

  Response r = server_.Get("/api/micros/stats");
  ASSERT_EQ(r.status, 200);
  expectTop(r.body);
  // 1 + 2 + ... + 11 = 66; the twelve users are the eleven authors and the administrator.
  EXPECT_EQ(Text(r.body, {"total_micros"}), "66");
  EXPECT_EQ(Text(r.body, {"total_users"}), "12");

  // The author filter narrows only the micro-post total.
  r = server_.Get("/api/micros/stats?user_id=" + std::to_string(authors[4].id));
  ASSERT_EQ(r.status, 200);
  expectTop(r.body);
  // authors[4] is author5, with five posts.
  EXPECT_EQ(Text(r.body, {"total_micros"}), "5");
  EXPECT_EQ(Text(r.body, {"total_users"}), "12");
  EXPECT_EQ(Text(server_.Get("/api/micros/stats?user_id=abc").body, {"total_micros"}), "0");
}

TEST_F(MicroStatsNoAdminTest, TopAuthorWithoutUserRecordKeepsEmptyNames) {
  const Account alice = Register(server_, "alice");
  Publish(server_, alice.token, "one");
  Publish(server_, alice.token, "two");
  // The nickname is set so that the empty one expected below shows a deleted user's names being
  // left out, not merely missing.
  ExecSQL(server_.DbPath(),
          "UPDATE users SET nickname = 'Al', deleted_at = "
          "'2024-01-01 00:00:00+00:00' WHERE id = " +
              std::to_string(alice.id));
  // No user has the id 999, which covers an author without any row at all.
  ExecSQL(server_.DbPath(),
          "INSERT INTO micro_posts (created_at, updated_at, user_id, content, images, tags, "
          "is_public) VALUES ('2024-01-01 00:00:00+00:00', '2024-01-01 00:00:00+00:00', 999, "
          "'orphan', '[]', '[]', 1)");
  const std::string a = std::to_string(alice.id);
  // Both authors still rank and their posts add up to 3, but neither counts as a user: alice is
  // soft-deleted and 999 was never registered.
  EXPECT_EQ(server_.Get("/api/micros/stats").body,
            "{\"top_users\":[{\"user_id\":" + a +
                ",\"username\":\"\",\"nickname\":\"\",\"avatar\":\"\",\"post_count\":2},"
                "{\"user_id\":999,\"username\":\"\",\"nickname\":\"\",\"avatar\":\"\","
                "\"post_count\":1}],\"total_micros\":3,\"total_users\":0}");
}

}  // namespace
}  // namespace e2e
