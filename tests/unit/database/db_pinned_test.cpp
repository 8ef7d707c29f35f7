// A pinned connection keeps a session's TEMP tables from one transaction to the next, and a
// transaction on TEMP tables alone leaves the database file free for other writers.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "tests/unit/database/db_test_support.h"

namespace {

class PinnedConnectionTest : public dbtest::DatabaseTest {
 protected:
  // Whether another connection could write to the file and commit right now, without
  // waiting.
  bool otherProcessCanCommit() {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    const bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE; DELETE FROM like_counts WHERE 0; COMMIT",
                                 nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return ok;
  }

  int64_t stagedRows(database::Tx& tx) {
    int64_t n = -1;
    auto ok = tx.Query("SELECT count(*) FROM temp.staged", {},
                       [&](const database::Row& r) { n = r.Int(0); });
    EXPECT_TRUE(ok) << ok.error().message;
    return n;
  }
};

TEST_F(PinnedConnectionTest, TempTablesLastFromOneTransactionToTheNext) {
  dbtest::StdoutCapture quiet;
  const database::PinnedConnection pinned(session());
  ASSERT_TRUE(pinned.held());
  auto staged = session().TempTransaction([&](database::Tx& tx) -> utils::Result<void> {
    if (auto ok = tx.Exec("CREATE TEMP TABLE staged (v text)", {}); !ok)
      return std::unexpected(ok.error());
    if (auto ok = tx.Exec("INSERT INTO temp.staged (v) VALUES ('a'), ('b')", {}); !ok)
      return std::unexpected(ok.error());
    // Writing TEMP tables alone takes no lock on the file.
    EXPECT_TRUE(otherProcessCanCommit());
    return {};
  });
  ASSERT_TRUE(staged) << staged.error().message;

  // A write transaction of the same session runs on the same connection and sees them.
  auto written = session().BulkTransaction(
      [&](database::Tx& tx) -> utils::Result<void> {
        EXPECT_EQ(stagedRows(tx), 2);
        EXPECT_FALSE(otherProcessCanCommit());  // this one holds the file
        auto ok =
            tx.Exec("INSERT INTO like_counts (post_id, count) SELECT v, 1 FROM temp.staged", {});
        if (!ok) return std::unexpected(ok.error());
        return {};
      },
      true);
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_TRUE(otherProcessCanCommit());
  EXPECT_EQ(Raw("SELECT post_id FROM like_counts ORDER BY post_id"),
            (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));

  // A rolled-back TEMP transaction leaves them as they were.
  auto rolled_back = session().TempTransaction(
      [&](database::Tx& tx) -> utils::Result<void> {
        auto ok = tx.Exec("DELETE FROM temp.staged", {});
        if (!ok) return std::unexpected(ok.error());
        return {};
      },
      false);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message;
  auto read = session().TempTransaction([&](database::Tx& tx) -> utils::Result<void> {
    EXPECT_EQ(stagedRows(tx), 2);
    return {};
  });
  ASSERT_TRUE(read) << read.error().message;
}

TEST_F(PinnedConnectionTest, TempTransactionNeedsAPinAndRefusesANestedWrite) {
  dbtest::StdoutCapture quiet;
  auto unpinned = session().TempTransaction([](database::Tx&) -> utils::Result<void> {
    ADD_FAILURE() << "ran without a pinned connection";
    return {};
  });
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().message,
            "a transaction on TEMP tables needs a session with a pinned connection");

  const database::PinnedConnection pinned(session());
  {
    const database::PinnedConnection inner(session());  // the outer one keeps the connection
    EXPECT_TRUE(inner.held());
  }
  EXPECT_TRUE(pinned.held());
  auto nested = session().TempTransaction([&](database::Tx&) -> utils::Result<void> {
    auto inner = session().Exec("DELETE FROM like_counts", {});
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_EQ(inner.error().message,
                "a write was started inside a transaction of the same session");
    }
    return {};
  });
  EXPECT_TRUE(nested) << nested.error().message;
  // Reads of the session run on the pinned connection too, and the session writes as usual.
  EXPECT_TRUE(session().Exec("INSERT INTO like_counts (post_id, count) VALUES ('x', 1)", {}));
  int64_t n = -1;
  EXPECT_TRUE(session().Query("SELECT count(*) FROM like_counts", {},
                              [&](const database::Row& r) { n = r.Int(0); }));
  EXPECT_EQ(n, 1);
}

}  // namespace
