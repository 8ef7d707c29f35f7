// The feed's total, the statistics and the heatmap are kept between requests; every answer
// still shows each change, made through the API or by another process in the file, and the
// statement log still has the count's entry for a kept total.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

// Builds the same line of aggregates twice, once from the API's answers and once by SQL on the
// database file, and expects both to match. The two builders share one layout (total, alice,
// stats, top, heatmap), so a single string comparison covers all of them. The first test walks a
// table of changes that build on one another and compares after each; it must fill alice_ first,
// because her id goes into both builders' queries. The second test counts log entries over
// repeated feed requests.
class MicroKeptAnswersTest : public ServerTest {
 protected:
  // The aggregates as the API answers them: feed totals (all and one author's), the stats
  // and the heatmap of all years.
  std::string Answered() {
    const std::string feed = server_.Get("/api/micros").body;
    const std::string mine = server_.Get("/api/micros?user_id=" + std::to_string(alice_.id)).body;
    std::string out = "total=" + Text(feed, {"pagination", "total"}) +
                      " alice=" + Text(mine, {"pagination", "total"});
    const json::Value stats = ParseJSON(server_.Get("/api/micros/stats").body);
    out += " stats=" + Member(stats, "total_micros")->text + " top=";
    if (const json::Value* top = Member(stats, "top_users"); top != nullptr) {
      for (const auto& t : top->items)
        out += Member(t, "username")->text + ":" + Member(t, "post_count")->text + ",";
    }
    out += " heatmap=";
    // Year 0 asks for every year; without it the posts dated 2024 could drop out of the answer.
    const json::Value days = ParseJSON(server_.Get("/api/micros/heatmap?year=0").body);
    for (const auto& d : days.items)
      out += Member(d, "date")->text + ":" + Member(d, "count")->text + ",";
    return out;
  }

  // The same, counted on the file by a connection of its own.
  std::string Counted() {
    const std::string db = server_.DbPath();
    // Public and not soft-deleted. It starts with a space and ends without one, so callers can
    // append " AND ..." or " GROUP BY ...".
    const std::string live = " WHERE is_public = 1 AND deleted_at IS NULL";
    // count(*) without GROUP BY gives exactly one row, so at(0).at(0) finds a value even when no
    // post matches.
    const auto scalar = [&](const std::string& sql) { return QuerySQL(db, sql).at(0).at(0); };
    const std::string total = scalar("SELECT count(*) FROM micro_posts" + live);
    std::string out = "total=" + total + " alice=" +
                      scalar("SELECT count(*) FROM micro_posts" + live +
                             " AND user_id = " + std::to_string(alice_.id)) +
                      " stats=" + total + " top=";
    for (const auto& r : QuerySQL(db,
                                  "SELECT (SELECT username FROM users WHERE id = user_id),"
                                  " count(*) AS n FROM micro_posts" +
                                      live + " GROUP BY user_id ORDER BY n DESC LIMIT 10"))
      out += r[0] + ":" + r[1] + ",";
    out += " heatmap=";
    for (const auto& r : QuerySQL(db, "SELECT DATE(created_at), count(*) FROM micro_posts" + live +
                                          " GROUP BY DATE(created_at)"))
      out += r[0] + ":" + r[1] + ",";
    return out;
  }

  Account alice_;
};

// The public posts start at three: two of alice's and one of bob's.
TEST_F(MicroKeptAnswersTest, EveryChangeShowsInTheNextAnswer) {
  alice_ = Register(server_, "alice");
  const Account bob = Register(server_, "bob");
  const uint64_t first = Publish(server_, alice_.token, "one");
  Publish(server_, alice_.token, "two");
  Publish(server_, bob.token, "three");
  const std::string id = std::to_string(first);
  const std::string db = server_.DbPath();
  // Values for created_at, updated_at and user_id, in that order; the INSERT below adds content
  // and is_public.
  const std::string other_day =
      "'2024-02-03 04:05:06+00:00', '2024-02-03 04:05:06+00:00', " + std::to_string(bob.id);

  struct Case {
    const char* name;
    std::function<void()> change;
    // False where the aggregates must come out the same as before the change.
    bool changes_answers = true;
  };
  // The order matters, since each case starts from what the previous ones left. The public total
  // runs 3, 4, 4, 4, 3, 3, 3, 5, 4, 0.
  const std::vector<Case> cases = {
      {"published", [&] { Publish(server_, bob.token, "four"); }},
      {"published privately", [&] { Publish(server_, bob.token, "hidden", false); }, false},
      {"edited",
       [&] {
         // The flag is sent again because an edit without it would make the post private.
         EXPECT_EQ(server_
                       .Do("PUT", "/api/micros/" + id, R"({"content":"one!","is_public":true})",
                           Bearer(alice_.token))
                       .status,
                   200);
       },
       false},
      {"made private",
       [&] {
         EXPECT_EQ(server_
                       .Do("PUT", "/api/micros/" + id, R"({"content":"one","is_public":false})",
                           Bearer(alice_.token))
                       .status,
                   200);
       }},
      {"liked",
       [&] {
         // The post is private by now, but its author may still like it.
         EXPECT_EQ(server_.Post("/api/micros/" + id + "/like", "", Bearer(alice_.token)).status,
                   200);
       },
       false},
      {"deleted",
       [&] {
         const uint64_t doomed = Publish(server_, alice_.token, "doomed");
         // Publishing and deleting cancel out, so an answer from before both would look right at
         // the end. Comparing in between makes the server answer with the doomed post counted
         // first.
         EXPECT_EQ(Answered(), Counted());  // kept with it
         EXPECT_EQ(
             server_.Do("DELETE", "/api/micros/" + std::to_string(doomed), "", Bearer(alice_.token))
                 .status,
             200);
       },
       false},
      {"another process adds posts on another day",
       [&] {
         ExecSQL(db,
                 "INSERT INTO micro_posts (created_at, updated_at, user_id, content, is_public)"
                 " VALUES (" +
                     other_day + ", 'x', 1), (" + other_day + ", 'y', 1)");
       }},
      {"another process hides alice's posts",
       [&] {
         ExecSQL(db, "UPDATE micro_posts SET is_public = 0 WHERE user_id = " +
                         std::to_string(alice_.id));
       }},
      {"another process deletes every post",
       [&] { ExecSQL(db, "UPDATE micro_posts SET deleted_at = '2025-01-01 00:00:00+00:00'"); }},
  };
  ASSERT_EQ(Answered(), Counted());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Answered();
    // Nothing changed between the two reads, so a repeated answer must be identical.
    EXPECT_EQ(Answered(), before);
    c.change();
    const std::string after = Answered();
    if (c.changes_answers) {
      EXPECT_NE(after, before);
    }
    // Checked for unchanged cases too, so the answers must agree with the file and not merely with
    // each other.
    EXPECT_EQ(after, Counted());
  }
}

// The count's entry, with its values and rows, is in the log for every feed answer, kept or not.
TEST_F(MicroKeptAnswersTest, AKeptTotalKeepsItsLogEntry) {
  alice_ = Register(server_, "alice");
  Publish(server_, alice_.token, "one");
  // Matched literally, including the terminal reset code between the row count and the statement.
  const std::string entry =
      "[rows:1]\x1b[0m SELECT count(*) FROM `micro_posts` INDEXED BY `micro_posts_public` WHERE "
      "(is_public = true) AND `micro_posts`.`deleted_at` IS NULL";
  const auto entries = [&] {
    const std::string out = server_.Stdout();
    size_t n = 0;
    // Each search resumes one character after the last match, so every occurrence is counted once.
    for (size_t at = out.find(entry); at != std::string::npos; at = out.find(entry, at + 1)) ++n;
    return n;
  };
  // Only growth from here on counts, whatever was logged during the setup.
  const size_t before = entries();
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(Text(server_.Get("/api/micros").body, {"pagination", "total"}), "1");
    // Exactly one new entry per request: after the third, the log must hold before + 3.
    EXPECT_EQ(entries(), before + i) << server_.Stdout();
  }
}

}  // namespace
}  // namespace e2e
