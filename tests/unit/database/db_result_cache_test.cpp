// Kept results of the costly micro-post aggregates: an answer from a connection's cache is
// the answer a fresh read gives, after writes of this handle and of other connections, and
// it is logged as the statement it stands for.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/micros.h"
#include "internal/models/models.h"
#include "tests/unit/database/db_test_support.h"

namespace {

// A statement-log entry without its date and with "[T]" for its "[1.234ms]".
std::string withoutTimes(std::string entry) {
  entry.erase(0, entry.find(' ', 11));  // "YYYY/MM/DD HH:MM:SS"
  const size_t open = entry.find('[');
  const size_t close = entry.find("ms]", open);
  if (open != std::string::npos && close != std::string::npos)
    entry.replace(open, close + 3 - open, "[T]");
  return entry;
}

std::vector<database::HeatmapEntry> heatmap(database::Session& session, int64_t year) {
  return database::MicroHeatmap(session, "", year).value_or(std::vector<database::HeatmapEntry>{});
}

class ResultCacheTest : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    dbtest::DatabaseTest::SetUp();
    // Quiet without hiding the test's own failures; the log test turns it back on.
    handle_->SetStatementLog(false);
    alice_ = NewUser("alice");
    bob_ = NewUser("bob");
    for (int i = 0; i < 3; ++i) Post(alice_, true);
    Post(bob_, true);
    Post(bob_, false);
  }

  uint64_t Post(uint64_t author, bool is_public) {
    models::MicroPost post;
    post.UserID = author;
    post.Content = "post";
    post.IsPublic = is_public;
    post.CreatedAt = models::ParseStored("2025-03-04 05:06:07+00:00");
    EXPECT_TRUE(database::CreateMicro(session(), post));
    return post.ID;
  }

  // What the aggregates answer through the data layer, in one read transaction (as a request
  // reads them), as one text.
  std::string Answers() {
    const database::ReadTransaction read(session());
    std::string out =
        "total=" + std::to_string(database::CountPublicMicros(session(), "").value_or(-1));
    out +=
        " alice=" +
        std::to_string(database::CountPublicMicros(session(), std::to_string(alice_)).value_or(-1));
    out += " heatmap=";
    for (const auto& e : heatmap(session(), 2025))
      out += e.Date + ":" + std::to_string(e.Count) + ",";
    out += " top=";
    for (const auto& t :
         database::TopMicroAuthors(session()).value_or(std::vector<database::TopAuthor>{}))
      out += t.Username + ":" + std::to_string(t.PostCount) + ",";
    return out;
  }

  // The same answers read on a connection of its own, outside the handle.
  std::string Fresh() {
    const std::string live = "is_public = 1 AND deleted_at IS NULL";
    std::string out = "total=" + RawScalar("SELECT count(*) FROM micro_posts WHERE " + live);
    out += " alice=" + RawScalar("SELECT count(*) FROM micro_posts WHERE " + live +
                                 " AND user_id = " + std::to_string(alice_));
    out += " heatmap=";
    for (const auto& r : Raw("SELECT DATE(created_at), count(*) FROM micro_posts WHERE " + live +
                             " AND created_at >= '2025-01-01 00:00:00+00:00'"
                             " AND created_at < '2026-01-01 00:00:00+00:00'"
                             " GROUP BY DATE(created_at)"))
      out += r[0] + ":" + r[1] + ",";
    out += " top=";
    for (const auto& r : Raw("SELECT u.username, count(*) AS n FROM micro_posts m JOIN users u"
                             " ON u.id = m.user_id WHERE m.is_public = 1 AND m.deleted_at IS NULL"
                             " GROUP BY m.user_id ORDER BY n DESC LIMIT 10"))
      out += r[0] + ":" + r[1] + ",";
    return out;
  }

  uint64_t alice_ = 0;
  uint64_t bob_ = 0;
};

// Each change comes between two identical rounds of reads; the first round keeps its
// answers, the second must see the change. The pool hands the last returned connection out
// first, so this handle's writes commit on the very connection whose answers are kept (its
// data_version misses them); the other connection's writes are what data_version sees.
TEST_F(ResultCacheTest, AnswersFollowEveryKindOfChange) {
  uint64_t first = 0;
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changes_answers = true;
  };
  const std::vector<Case> cases = {
      {"a new public post", [&] { first = Post(alice_, true); }},
      {"a new private post", [&] { Post(alice_, false); }, false},
      {"made private",
       [&] {
         auto post = database::FindMicro(session(), first);
         ASSERT_TRUE(post);
         post->IsPublic = false;
         ASSERT_TRUE(database::UpdateMicro(session(), *post));
       }},
      {"made public again",
       [&] {
         auto post = database::FindMicro(session(), first);
         ASSERT_TRUE(post);
         post->IsPublic = true;
         ASSERT_TRUE(database::UpdateMicro(session(), *post));
       }},
      {"deleted", [&] { ASSERT_TRUE(database::DeleteMicro(session(), first)); }},
      {"a like (another table)",
       [&] { ASSERT_TRUE(database::ToggleMicroLike(session(), 1, bob_, false)); }, false},
      {"another connection adds posts",
       [&] {
         Raw("INSERT INTO micro_posts (created_at, updated_at, user_id, content, is_public)"
             " VALUES ('2025-06-01 00:00:00+00:00', '2025-06-01 00:00:00+00:00', " +
             std::to_string(bob_) +
             ", 'x', 1), ('2025-06-02 00:00:00+00:00', "
             "'2025-06-02 00:00:00+00:00', " +
             std::to_string(bob_) + ", 'y', 1)");
       }},
      {"another connection hides one of alice's",
       [&] { Raw("UPDATE micro_posts SET is_public = 0 WHERE id = 1"); }},
      {"another connection renames an author",
       [&] { Raw("UPDATE users SET username = 'bobby' WHERE id = " + std::to_string(bob_)); }},
      {"another connection deletes them all",
       [&] { Raw("UPDATE micro_posts SET deleted_at = '2025-07-01 00:00:00+00:00'"); }},
  };
  ASSERT_EQ(Answers(), Fresh());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Answers();
    EXPECT_EQ(Answers(), before);  // kept, and unchanged while nothing was written
    c.change();
    const std::string after = Answers();
    if (c.changes_answers) {
      EXPECT_NE(after, before);
    }
    EXPECT_EQ(after, Fresh());
  }
}

// More distinct look-ups than a connection keeps: the oldest go, and every answer stays right.
TEST_F(ResultCacheTest, ManyDistinctLookUpsStayExact) {
  const auto countOf = [this](int author) {
    return database::CountPublicMicros(session(), std::to_string(author)).value_or(-1);
  };
  for (int round = 0; round < 2; ++round) {
    for (int author = 0; author < 100; ++author) {
      const int64_t want =
          author == static_cast<int>(alice_) ? 3 : author == static_cast<int>(bob_);
      ASSERT_EQ(countOf(author), want) << "author " << author << ", round " << round;
    }
  }
  Raw("UPDATE micro_posts SET is_public = 0 WHERE user_id = " + std::to_string(alice_));
  EXPECT_EQ(countOf(static_cast<int>(alice_)), 0);
  EXPECT_EQ(heatmap(session(), 0).size(), 1u);
}

// Readers race writers of this handle and of another connection: in every read transaction
// the kept answer equals the statement read afresh in the same transaction.
TEST_F(ResultCacheTest, UnderConcurrentWritesAKeptAnswerIsTheFreshOne) {
  const std::string sql = "SELECT count(*), max(id) FROM micro_posts WHERE is_public = ?";
  const auto insert =
      "INSERT INTO micro_posts (created_at, updated_at, user_id, content, "
      "is_public) VALUES ('2025-01-01 00:00:00+00:00', "
      "'2025-01-01 00:00:00+00:00', 1, 'x', 1)";
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // this handle's writes
    for (int i = 0; i < 150; ++i) EXPECT_TRUE(session().Exec(insert, {}));
  });
  threads.emplace_back([&] {  // another connection's
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    for (int i = 0; i < 150; ++i)
      EXPECT_EQ(sqlite3_exec(db, insert, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      database::Session session(*handle_);
      const auto read = [&](bool cached) {
        std::string out;
        const database::RowFunc row = [&](const database::Row& x) {
          out = x.Text(0) + "/" + x.Text(1);
        };
        auto n = cached ? session.QueryCached(sql, {true}, row) : session.Query(sql, {true}, row);
        EXPECT_TRUE(n) << n.error().message;
        return out;
      };
      for (int i = 0; i < 300; ++i) {
        const database::ReadTransaction tx(session);
        const std::string kept = read(true);
        if (kept != read(false)) ++mismatches;
        if (read(true) != kept) ++mismatches;
        ++reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0) << "of " << reads << " reads";
  EXPECT_EQ(RawScalar("SELECT count(*) FROM micro_posts"), "305");
}

// A kept row reads as the statement's row did, through every accessor, however often it is
// read again (SQLite converts a value's text form in place).
TEST_F(ResultCacheTest, KeptRowsReadAsTheStatementsRows) {
  const std::string sql =
      "SELECT 42, '7x', 1.5, NULL, x'41', '2024-01-02 03:04:05.5+02:00', -1, '', 9e30";
  const auto read = [&] {
    std::string out;
    auto n = session().QueryCached(sql, {}, [&](const database::Row& r) {
      for (int col = 0; col <= 9; ++col) {  // 9 is past the last column
        out += std::to_string(r.IsNull(col)) + "|" + std::to_string(r.Int(col)) + "|" +
               std::to_string(r.Uint(col)) + "|" + std::to_string(r.Bool(col)) + "|" + r.Text(col) +
               "|" + models::FormatStored(r.TimeAt(col)) + "|" +
               std::to_string(r.OptUint(col).has_value()) + "|" +
               std::to_string(r.OptTime(col).has_value()) + ";";
      }
    });
    EXPECT_EQ(n.value_or(-1), 1);
    return out;
  };
  const std::string fresh = read();
  EXPECT_EQ(read(), fresh);
  EXPECT_EQ(read(), fresh);
}

// The log has the same entry for a kept answer as for a read one: statement, values, rows and
// call site; only the time differs. The data_version read is no entry.
TEST_F(ResultCacheTest, AKeptAnswerIsLoggedAsTheStatement) {
  handle_->SetStatementLog(true);
  dbtest::StdoutCapture capture;
  const std::string author = std::to_string(alice_);
  for (int i = 0; i < 2; ++i) {
    const database::ReadTransaction read(session());
    EXPECT_EQ(database::CountPublicMicros(session(), author).value_or(-1), 3);
    EXPECT_EQ(heatmap(session(), 2025).size(), 1u);
  }
  const std::string log = capture.Take();
  std::vector<std::string> entries;
  for (size_t at = log.find("\r\n"); at != std::string::npos;) {
    const size_t next = log.find("\r\n", at + 2);
    std::string entry = log.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    entries.push_back(withoutTimes(entry));
    at = next;
  }
  ASSERT_EQ(entries.size(), 4u) << log;
  EXPECT_EQ(entries[2], entries[0]);
  EXPECT_EQ(entries[3], entries[1]);
  EXPECT_NE(entries[0].find("[rows:1]"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("SELECT count(*) FROM `micro_posts`"), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("user_id = \"" + author + "\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("SELECT created_at FROM micro_posts"), std::string::npos) << entries[1];
  EXPECT_EQ(log.find("data_version"), std::string::npos) << log;
}

}  // namespace
