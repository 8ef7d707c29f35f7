// The micro-post totals kept by triggers: exact after any mix of writers (the server's own,
// concurrent, and other processes' on the file), filled by the start-up migration for files
// that lack them or whose triggers were lost, and answering exactly as the statements over
// micro_posts do: the same bodies and the same statement-log entries.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/micro_helpers.h"

namespace e2e {
namespace {

constexpr const char* kListed = " WHERE is_public = 1 AND deleted_at IS NULL";

// The author totals and what they must be, counted on micro_posts.
std::string KeptAuthors(const std::string& db) {
  std::string out;
  for (const auto& r :
       QuerySQL(db, "SELECT user_id, posts FROM micro_post_author_totals ORDER BY user_id"))
    out += r[0] + ":" + r[1] + ",";
  return out;
}
std::string CountedAuthors(const std::string& db) {
  std::string out;
  for (const auto& r : QuerySQL(db, std::string("SELECT user_id, count(*) FROM micro_posts") +
                                        kListed + " GROUP BY user_id ORDER BY user_id"))
    out += r[0] + ":" + r[1] + ",";
  return out;
}
// Every author's day totals add up to their author total, and the days of all authors to
// theirs.
std::string DaysPerAuthor(const std::string& db) {
  std::string out;
  const std::string days =
      QuerySQL(db, "SELECT ifnull(sum(posts), 0) FROM micro_post_days").at(0).at(0);
  const std::string by_author =
      QuerySQL(db, "SELECT ifnull(sum(posts), 0) FROM micro_post_day_totals").at(0).at(0);
  if (days != by_author) out += "all days " + days + " != " + by_author + " ";
  for (const auto& r : QuerySQL(db,
                                "SELECT user_id, sum(posts) FROM micro_post_day_totals GROUP BY "
                                "user_id ORDER BY user_id"))
    out += r[0] + ":" + r[1] + ",";
  return out;
}

// The statement-log entries ("[rows:N] SQL") written after `from` bytes of `out`.
std::vector<std::string> EntriesSince(const std::string& out, size_t from) {
  std::vector<std::string> entries;
  for (size_t at = out.find("[rows:", from); at != std::string::npos;
       at = out.find("[rows:", at + 1)) {
    entries.push_back(out.substr(at, out.find('\n', at) - at));
  }
  return entries;
}

// Each aggregate answer the API gives, with the log entries of its request.
std::vector<std::string> Observe(const Server& s, const std::vector<std::string>& targets) {
  std::vector<std::string> seen;
  for (const std::string& target : targets) {
    const size_t from = s.Stdout().size();
    const Response r = s.Get(target);
    std::string text = target + " -> " + std::to_string(r.status) + " " + r.body;
    for (const std::string& e : EntriesSince(s.Stdout(), from)) text += "\n  " + e;
    seen.push_back(text);
  }
  return seen;
}

std::vector<std::string> Targets(uint64_t alice, uint64_t bob) {
  const std::string a = std::to_string(alice), b = std::to_string(bob);
  return {"/api/micros",
          "/api/micros?user_id=" + a,
          "/api/micros?user_id=abc",
          "/api/micros/stats",
          "/api/micros/heatmap?year=0",
          "/api/micros/heatmap?year=2025",
          "/api/micros/heatmap?year=2026",
          "/api/micros/heatmap?year=2027",
          "/api/micros/heatmap?year=1999",
          "/api/micros/heatmap?year=0&user_id=" + b,
          "/api/micros/heatmap?year=2026&user_id=" + a,
          "/api/micros/heatmap?year=0&user_id=0" + a};
}

// What the statements over micro_posts answer on the same file: the totals tables gone, the
// server falls back to them.
std::vector<std::string> ObserveWithoutTotals(const Server& s, const std::string& db,
                                              const std::vector<std::string>& targets) {
  ExecSQL(db,
          "DROP TABLE micro_post_author_totals; DROP TABLE micro_post_day_totals; DROP TABLE "
          "micro_post_days; DROP TRIGGER "
          "micro_posts_totals_insert; DROP TRIGGER micro_posts_totals_delete; DROP TRIGGER "
          "micro_posts_totals_update_out; DROP TRIGGER micro_posts_totals_update_in");
  return Observe(s, targets);
}

// Rows another process writes: times with offsets either side of a new year, ties between
// authors, and with `other_forms` times the heatmap's own statement must judge.
std::string HandRows(uint64_t alice, uint64_t bob, bool other_forms) {
  const std::string a = std::to_string(alice), b = std::to_string(bob);
  auto row = [](const std::string& time, const std::string& user, int is_public) {
    return "(" + time + ", '2026-01-01 00:00:00+00:00', " + user + ", 'x', " +
           std::to_string(is_public) + ")";
  };
  std::string rows =
      row("'2025-12-31 23:30:00-05:00'", a, 1) + "," + row("'2026-01-01 00:30:00+02:00'", b, 1) +
      "," + row("'2026-06-01 12:00:00.123456789+00:00'", a, 1) + "," +
      row("'2026-06-01 13:00:00+00:00'", b, 0) + "," + row("'2027-01-01 00:00:00+00:00'", b, 1);
  if (other_forms) {
    rows += "," + row("'2026-02-30 10:00:00+00:00'", a, 1) + "," + row("'2026-03-01'", b, 1) + "," +
            row("1767225600", a, 1) + "," + row("NULL", b, 1);
  }
  return "INSERT INTO micro_posts (created_at, updated_at, user_id, content, is_public) VALUES " +
         rows;
}

TEST(MicroTotals, AnswersAndLogEntriesAreThoseOfTheStatementsOverMicroPosts) {
  for (const bool other_forms : {false, true}) {
    SCOPED_TRACE(other_forms ? "with times in other forms" : "stored forms only");
    Server s;
    ASSERT_TRUE(s.Start()) << s.Output();
    const Account alice = Register(s, "alice");
    const Account bob = Register(s, "bob");
    Publish(s, alice.token, "one");
    Publish(s, bob.token, "two");
    ExecSQL(s.DbPath(), HandRows(alice.id, bob.id, other_forms));
    EXPECT_EQ(KeptAuthors(s.DbPath()), CountedAuthors(s.DbPath()));
    const std::vector<std::string> targets = Targets(alice.id, bob.id);
    const std::vector<std::string> kept = Observe(s, targets);
    EXPECT_EQ(kept, ObserveWithoutTotals(s, s.DbPath(), targets));
  }
}

TEST(MicroTotals, StayExactUnderConcurrentWritersAndOtherProcesses) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  std::vector<Account> authors;
  for (const char* name : {"alice", "bob", "carol"}) authors.push_back(Register(s, name));

  // Each author publishes, hides, shows and deletes through the API while another process
  // inserts, moves and removes rows in the file.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (const Account& who : authors) {
    writers.emplace_back([&s, &failures, who] {
      for (int i = 0; i < 12; ++i) {
        const uint64_t id = Publish(s, who.token, "post " + std::to_string(i), i % 3 != 0);
        const std::string path = "/api/micros/" + std::to_string(id);
        const std::string body = std::string(R"({"content":"edited","is_public":)") +
                                 (i % 2 == 0 ? "false" : "true") + "}";
        if (s.Do("PUT", path, body, Bearer(who.token)).status != 200) ++failures;
        if (i % 4 == 1 && s.Do("DELETE", path, "", Bearer(who.token)).status != 200) ++failures;
      }
    });
  }
  // The other process touches only its own rows (content 'x'), so that the API's changes
  // all succeed.
  std::thread other([&] {
    const std::string a = std::to_string(authors[0].id), b = std::to_string(authors[1].id);
    const std::string own = " content = 'x' AND ";
    for (int i = 0; i < 8; ++i) {
      ExecSQL(s.DbPath(), HandRows(authors[0].id, authors[1].id, i % 2 == 0));
      ExecSQL(s.DbPath(), "UPDATE micro_posts SET user_id = " + b +
                              " WHERE id IN (SELECT id FROM "
                              "micro_posts WHERE" +
                              own + "user_id = " + a + " ORDER BY id DESC LIMIT 2)");
      ExecSQL(s.DbPath(),
              "DELETE FROM micro_posts WHERE id = (SELECT max(id) FROM micro_posts "
              "WHERE content = 'x')");
      ExecSQL(s.DbPath(),
              "UPDATE micro_posts SET created_at = '2024-05-05 05:05:05+00:00', "
              "is_public = 1 - is_public WHERE" +
                  own + "id % 5 = " + std::to_string(i % 5));
      ExecSQL(s.DbPath(),
              "UPDATE micro_posts SET deleted_at = '2026-01-01 00:00:00+00:00' "
              "WHERE" +
                  own + "id % 7 = " + std::to_string(i % 7));
    }
  });
  for (std::thread& t : writers) t.join();
  other.join();
  EXPECT_EQ(failures.load(), 0);

  const std::string db = s.DbPath();
  EXPECT_EQ(KeptAuthors(db), CountedAuthors(db));
  EXPECT_EQ(DaysPerAuthor(db), CountedAuthors(db));
  const std::vector<std::string> targets = Targets(authors[0].id, authors[1].id);
  const std::vector<std::string> kept = Observe(s, targets);
  EXPECT_EQ(kept, ObserveWithoutTotals(s, s.DbPath(), targets));
}

// A file of an older server has no totals; one whose micro_posts were rebuilt lost their
// triggers; one edited by hand may hold anything in them. The start makes them anew.
TEST(MicroTotals, StartFillsMissingOrPartialTotals) {
  struct Case {
    const char* name;
    const char* damage;
  };
  const Case cases[] = {
      {"none there",
       "DROP TABLE micro_post_author_totals; DROP TABLE micro_post_day_totals; DROP TABLE "
       "micro_post_days; DROP TRIGGER "
       "micro_posts_totals_insert; DROP TRIGGER micro_posts_totals_delete; DROP TRIGGER "
       "micro_posts_totals_update_out; DROP TRIGGER micro_posts_totals_update_in"},
      {"a trigger lost, the totals wrong",
       "DROP TRIGGER micro_posts_totals_insert; UPDATE micro_post_author_totals SET posts = 99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server first;
    ASSERT_TRUE(first.Start()) << first.Output();
    const Account alice = Register(first, "alice");
    const Account bob = Register(first, "bob");
    Publish(first, alice.token, "one");
    first.Stop();
    ExecSQL(first.DbPath(), c.damage);
    ExecSQL(first.DbPath(), HandRows(alice.id, bob.id, true));

    Server again;
    Env env = Server::DefaultEnv();
    env["DB_PATH"] = first.DbPath();
    ASSERT_TRUE(again.Start(env)) << again.Output();
    EXPECT_EQ(KeptAuthors(first.DbPath()), CountedAuthors(first.DbPath()));
    EXPECT_EQ(DaysPerAuthor(first.DbPath()), CountedAuthors(first.DbPath()));
    Publish(again, bob.token, "after the start");
    EXPECT_EQ(KeptAuthors(first.DbPath()), CountedAuthors(first.DbPath()));
    const std::vector<std::string> targets = Targets(alice.id, bob.id);
    const std::vector<std::string> kept = Observe(again, targets);
    EXPECT_EQ(kept, ObserveWithoutTotals(again, first.DbPath(), targets));
  }
}

// The admin tool's import writes a new file without the migration; the server's first start
// on it counts what was imported.
TEST(MicroTotals, ImportedPostsAreCountedOnTheFirstStart) {
  Server source;
  Env env = Server::DefaultEnv();
  env["ADMIN_PASSWORD"] = "admin-secret-1";
  ASSERT_TRUE(source.Start(env)) << source.Output();
  const Account alice = Register(source, "alice");
  const Account bob = Register(source, "bob");
  for (int i = 0; i < 3; ++i) Publish(source, alice.token, "a" + std::to_string(i));
  Publish(source, bob.token, "b", false);
  ExecSQL(source.DbPath(), HandRows(alice.id, bob.id, false));
  AdminRun exported = RunAdmin(source.DbPath(), {"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::string file = source.dir() + "/blog.jsonl";
  { std::ofstream(file, std::ios::binary) << exported.out; }
  const std::string moved = source.dir() + "/moved.db";
  AdminRun imported = RunAdmin(moved, {"import", file});
  ASSERT_EQ(imported.status, 0) << imported.err;

  Server again;
  Env moved_env = Server::DefaultEnv();
  moved_env["DB_PATH"] = moved;
  ASSERT_TRUE(again.Start(moved_env)) << again.Output();
  EXPECT_EQ(KeptAuthors(moved), CountedAuthors(moved));
  EXPECT_EQ(KeptAuthors(moved), KeptAuthors(source.DbPath()));
  const std::vector<std::string> targets = Targets(alice.id, bob.id);
  EXPECT_EQ(Observe(again, targets), Observe(source, targets));
}

}  // namespace
}  // namespace e2e
