// One read transaction for the reads of a request: one shared lock held from the first read
// to the end, no log entries of its own, and a write through the same session never waits for
// it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <thread>

#include "tests/unit/database/db_test_support.h"

namespace {

class ReadTransactionTest : public dbtest::DatabaseTest {
 protected:
  int64_t countLikeCounts() {
    int64_t n = -1;
    auto ok = session().Query("SELECT count(*) FROM like_counts", {},
                              [&](const database::Row& r) { n = r.Int(0); });
    EXPECT_TRUE(ok) << ok.error().message;
    return n;
  }

  // Whether another connection could take the file for writing right now, without waiting.
  bool otherProcessCanCommit() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
  }
};

TEST_F(ReadTransactionTest, HoldsOneSharedLockFromTheFirstReadToTheEnd) {
  dbtest::StdoutCapture quiet;
  {
    const database::ReadTransaction read(session());
    EXPECT_TRUE(otherProcessCanCommit());  // deferred: nothing is locked before the first read
    EXPECT_EQ(countLikeCounts(), 0);
    EXPECT_FALSE(otherProcessCanCommit());
    EXPECT_EQ(countLikeCounts(), 0);
    EXPECT_FALSE(otherProcessCanCommit());
  }
  EXPECT_TRUE(otherProcessCanCommit());
  EXPECT_EQ(countLikeCounts(), 0);
  EXPECT_TRUE(otherProcessCanCommit());  // outside one, each read lets go at once
}

TEST_F(ReadTransactionTest, LogsEveryStatementButNotItsBeginAndCommit) {
  dbtest::StdoutCapture capture;
  {
    const database::ReadTransaction read(session());
    countLikeCounts();
    countLikeCounts();
  }
  const std::string log = capture.Take();
  size_t selects = 0;
  for (size_t at = log.find("SELECT count(*) FROM like_counts"); at != std::string::npos;
       at = log.find("SELECT count(*) FROM like_counts", at + 1)) {
    ++selects;
  }
  EXPECT_EQ(selects, 2u) << log;
  EXPECT_EQ(log.find("BEGIN"), std::string::npos) << log;
  EXPECT_EQ(log.find("COMMIT"), std::string::npos) << log;
}

TEST_F(ReadTransactionTest, AWriteThroughTheSessionEndsItInsteadOfWaitingForIt) {
  dbtest::StdoutCapture quiet;
  const database::ReadTransaction read(session());
  EXPECT_EQ(countLikeCounts(), 0);
  auto wrote =
      session().Exec("INSERT INTO like_counts (post_id, count) VALUES (?, 1)", {std::string("p")});
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(countLikeCounts(), 1);
  EXPECT_TRUE(otherProcessCanCommit());
}

TEST_F(ReadTransactionTest, ANestedOneDoesNothing) {
  dbtest::StdoutCapture quiet;
  {
    const database::ReadTransaction outer(session());
    {
      const database::ReadTransaction inner(session());
      EXPECT_EQ(countLikeCounts(), 0);
    }
    EXPECT_FALSE(otherProcessCanCommit());  // the inner one left the outer one open
  }
  EXPECT_TRUE(otherProcessCanCommit());
}

// The read transaction belongs to its session, not to the thread: another session on the same
// thread reads on a connection of its own. A TEMP table exists on one connection only, so it
// shows where a statement ran.
TEST_F(ReadTransactionTest, BelongsToItsSessionNotToTheThread) {
  dbtest::StdoutCapture quiet;
  database::Session other(*handle_);
  const database::ReadTransaction read(session());
  ASSERT_TRUE(session().Query("CREATE TEMP TABLE mine (x)", {}, nullptr));
  EXPECT_TRUE(session().Query("SELECT count(*) FROM temp.mine", {}, nullptr));
  auto elsewhere = other.Query("SELECT count(*) FROM temp.mine", {}, nullptr);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "no such table: temp.mine");
  {
    // The other session's own read transaction is a second one, not a nested no-op.
    const database::ReadTransaction its(other);
    EXPECT_FALSE(other.Query("SELECT count(*) FROM temp.mine", {}, nullptr));
  }
  EXPECT_TRUE(session().Query("SELECT count(*) FROM temp.mine", {}, nullptr));
}

// A session may move to another thread between statements (one thread at a time): its read
// transaction goes with it, and may end on a third thread.
TEST_F(ReadTransactionTest, FollowsItsSessionFromThreadToThread) {
  dbtest::StdoutCapture quiet;
  std::optional<database::ReadTransaction> read;
  std::thread([&] { read.emplace(session()); }).join();
  std::thread([&] {
    EXPECT_EQ(countLikeCounts(), 0);
    EXPECT_FALSE(otherProcessCanCommit());  // the read took the transaction's shared lock
    EXPECT_EQ(countLikeCounts(), 0);
  }).join();
  EXPECT_FALSE(otherProcessCanCommit());
  std::thread([&] { read.reset(); }).join();
  EXPECT_TRUE(otherProcessCanCommit());
  EXPECT_EQ(countLikeCounts(), 0);
  EXPECT_TRUE(otherProcessCanCommit());
}

}  // namespace
