#include "internal/database/likes.h"

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/database/db_test_support.h"

namespace {

// Whether a toggle succeeded and left the like in place.
bool liked(const std::expected<database::LikeState, database::ToggleFailure>& toggled) {
  return toggled && toggled->Liked;
}

class LikeData : public dbtest::DatabaseTest {
 protected:
  std::string Counter(const std::string& post_id) {
    return RawScalar("SELECT count FROM like_counts WHERE post_id = '" + post_id + "'");
  }
  std::string LikeRows(const std::string& post_id) {
    return RawScalar("SELECT count(*) FROM likes WHERE post_id = '" + post_id + "'");
  }
};

TEST_F(LikeData, TogglesMoveTheCounterByOneEach) {
  dbtest::StdoutCapture quiet;
  auto first = database::ToggleLike(session(), "post-1", "hash-a", false);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->Liked);
  EXPECT_EQ(first->LikeCount, 1);
  EXPECT_EQ(database::LikeCountOf(session(), "post-1").value_or(-1), 1);
  EXPECT_TRUE(database::HasLiked(session(), "post-1", "hash-a").value_or(false));
  ASSERT_TRUE(
      database::FindLikeID(session(), "post-1", "hash-a").value_or(std::nullopt).has_value());

  ASSERT_TRUE(liked(database::ToggleLike(session(), "post-1", "hash-b", false)));
  EXPECT_EQ(database::LikeCountOf(session(), "post-1").value_or(-1), 2);

  auto second = database::ToggleLike(session(), "post-1", "hash-a", true);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->Liked);
  EXPECT_EQ(second->LikeCount, 1);
  EXPECT_EQ(database::LikeCountOf(session(), "post-1").value_or(-1), 1);
  EXPECT_FALSE(database::HasLiked(session(), "post-1", "hash-a").value_or(true));
  EXPECT_FALSE(database::FindLikeID(session(), "post-1", "hash-a").value_or(1).has_value());
  // Other articles are untouched.
  EXPECT_TRUE(database::LikeCountOf(session(), "post-2").error().IsNotFound());
}

// The look-up before the call only names the change a failure is reported as; the toggle
// decides by what it finds inside its transaction.
TEST_F(LikeData, StaleLookUpDoesNotChangeWhatTheToggleDoes) {
  dbtest::StdoutCapture quiet;
  EXPECT_TRUE(liked(database::ToggleLike(session(), "post-1", "hash-a", true)));
  EXPECT_FALSE(liked(database::ToggleLike(session(), "post-1", "hash-a", false)));
  EXPECT_EQ(Counter("post-1"), "0");
  EXPECT_EQ(LikeRows("post-1"), "0");
}

TEST_F(LikeData, CounterNeverGoesBelowZero) {
  // A like row without a counter, as a database from before the counter would have.
  Raw("INSERT INTO likes (created_at,post_id,user_id,ip_hash) "
      "VALUES ('2024-01-01 00:00:00+00:00','post-1',NULL,'hash-a')");
  dbtest::StdoutCapture quiet;
  auto unliked = database::ToggleLike(session(), "post-1", "hash-a", true);
  ASSERT_TRUE(unliked.has_value());
  EXPECT_FALSE(unliked->Liked);
  EXPECT_EQ(unliked->LikeCount, 0);
  EXPECT_EQ(Counter("post-1"), "0");
  EXPECT_EQ(LikeRows("post-1"), "0");
}

TEST_F(LikeData, FailedToggleNamesTheChangeItWasMaking) {
  ASSERT_TRUE(liked(database::ToggleLike(session(), "post-1", "hash-a", false)));
  ASSERT_TRUE(handle_->Close());
  dbtest::StdoutCapture quiet;
  auto like = database::ToggleLike(session(), "post-1", "hash-b", false);
  ASSERT_FALSE(like.has_value());
  EXPECT_FALSE(like.error().unliking);
  auto unlike = database::ToggleLike(session(), "post-1", "hash-a", true);
  ASSERT_FALSE(unlike.has_value());
  EXPECT_TRUE(unlike.error().unliking);
}

TEST_F(LikeData, EveryStatementOfAToggleNamesTheCaller) {
  dbtest::StdoutCapture capture;
  const auto here = std::source_location::current();
  ASSERT_TRUE(liked(database::ToggleLike(session(), "post-1", "hash-a", false, here)));
  ASSERT_FALSE(liked(database::ToggleLike(session(), "post-1", "hash-a", true, here)));
  const std::string log = capture.Take();
  const std::string at = std::string(here.file_name()) + ":" + std::to_string(here.line()) + "\n";
  size_t entries = 0;
  size_t named = 0;
  for (size_t pos = log.find("\r\n"); pos != std::string::npos; pos = log.find("\r\n", pos + 1)) {
    ++entries;
  }
  for (size_t pos = log.find(at); pos != std::string::npos; pos = log.find(at, pos + 1)) ++named;
  // Look-up, insert, counter and its read, then look-up, delete, counter and its read.
  EXPECT_EQ(entries, 8u) << log;
  EXPECT_EQ(named, entries) << log;
}

TEST_F(LikeData, ConcurrentTogglesKeepTheCounterEqualToTheRows) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  dbtest::StdoutCapture quiet;
  std::vector<std::thread> threads;
  // Each thread toggles its own address an odd number of times and a shared one once per round.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      database::Session session(*handle_);
      const std::string own = "hash-" + std::to_string(t);
      for (int i = 0; i < 2 * kRounds + 1; ++i)
        (void)database::ToggleLike(session, "post-1", own, false);
      for (int i = 0; i < kRounds; ++i)
        (void)database::ToggleLike(session, "post-1", "shared", false);
    });
  }
  for (auto& th : threads) th.join();
  const std::string rows = LikeRows("post-1");
  EXPECT_EQ(Counter("post-1"), rows);
  // 8 threads x 5 rounds = 40 toggles of the shared address: it ends unliked.
  EXPECT_EQ(rows, std::to_string(kThreads));
}

}  // namespace
