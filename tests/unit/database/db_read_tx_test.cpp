// One read transaction for the reads of a request: one shared lock held from the first read
// to the end, no log entries of its own, and a write on the same thread never waits for it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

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

TEST_F(ReadTransactionTest, AWriteOnTheSameThreadEndsItInsteadOfWaitingForIt) {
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

}  // namespace
