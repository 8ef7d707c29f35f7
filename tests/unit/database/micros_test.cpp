/*
 * Runs the micro post functions against a test database: editing and deleting, the public feed,
 * likes, the heatmap and the author ranking. A test sets up users and posts through the fixture,
 * calls the functions on session(), then checks the result by return value or with raw SQL that
 * reads the tables directly. Results are unwrapped with a fallback that differs from the expected
 * value, such as -1 for a count, so a failed query can't pass as a match. Log output is held back
 * by quiet_ from the fixture's construction on.
 */
#include "internal/database/micros.h"

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <vector>

#include "tests/unit/database/db_test_support.h"

namespace {

using models::MicroPost;

class MicroData : public dbtest::DatabaseTest {
 protected:
  // The returned post carries the ID that CreateMicro filled in, which the tests use to address
  // the row. A failed insert is recorded but doesn't stop the test, since ASSERT macros can't be
  // used in a function that returns a value.
  MicroPost NewMicro(uint64_t user_id, bool is_public = true) {
    MicroPost post;
    post.UserID = user_id;
    post.Content = "hello";
    post.Images = "[]";
    post.Tags = "[]";
    post.IsPublic = is_public;
    EXPECT_TRUE(database::CreateMicro(session(), post));
    return post;
  }

  dbtest::StdoutCapture quiet_;
};

TEST_F(MicroData, UpdateAfterDeleteChangesNoRow) {
  MicroPost post = NewMicro(NewUser("alice"));
  post.Content = "edited";
  ASSERT_EQ(database::UpdateMicro(session(), post).value_or(-1), 1);
  EXPECT_EQ(RawScalar("SELECT content FROM micro_posts"), "edited");

  // Deleting hides the row rather than removing it: the raw query below still reads "edited",
  // while FindMicro reports not found and UpdateMicro matches 0 rows.
  ASSERT_EQ(database::DeleteMicro(session(), post.ID).value_or(-1), 1);
  post.Content = "too late";
  EXPECT_EQ(database::UpdateMicro(session(), post).value_or(-1), 0);
  EXPECT_EQ(RawScalar("SELECT content FROM micro_posts"), "edited");
  EXPECT_TRUE(database::FindMicro(session(), post.ID).error().IsNotFound());
}

TEST_F(MicroData, FeedCountsAndPagesOnlyPublicPostsOfTheAuthorAsked) {
  const uint64_t alice = NewUser("alice");
  const uint64_t bob = NewUser("bob");
  const MicroPost first = NewMicro(alice);
  const MicroPost second = NewMicro(alice);
  NewMicro(alice, false);
  NewMicro(bob);

  // Alice has two public posts and one private, Bob one public: 2 + 1 = 3 for everyone, 2 for
  // Alice alone.
  EXPECT_EQ(database::CountPublicMicros(session(), "").value_or(-1), 3);
  EXPECT_EQ(database::CountPublicMicros(session(), std::to_string(alice)).value_or(-1), 2);
  // The author id is bound as text: one that is not a number selects nothing.
  EXPECT_EQ(database::CountPublicMicros(session(), "x").value_or(-1), 0);

  auto page = database::FindPublicMicros(session(), std::to_string(alice), 1, 1);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->front().ID, first.ID);  // newest first, so the second page holds the older
  EXPECT_NE(first.ID, second.ID);
}

TEST_F(MicroData, LikeCountsOfAPageLeaveOutPostsWithoutLikes) {
  const uint64_t alice = NewUser("alice");
  const uint64_t bob = NewUser("bob");
  const std::vector<MicroPost> posts = {NewMicro(alice), NewMicro(alice)};
  for (uint64_t user : {alice, bob}) {
    models::MicroPostLike like;
    like.MicroPostID = posts[0].ID;
    like.UserID = user;
    ASSERT_TRUE(database::CreateMicroLike(session(), like));
  }
  const auto counts = database::CountMicroLikes(session(), posts);
  ASSERT_TRUE(counts.has_value());
  // The second post has no key at all rather than a zero, so whoever reads the map must take a
  // missing ID as no likes.
  EXPECT_EQ(*counts, (database::LikeCounts{{posts[0].ID, 2}}));
  EXPECT_EQ(database::CountMicroLikes(session(), posts[0].ID).value_or(-1), 2);
  EXPECT_TRUE(database::CountMicroLikes(session(), std::vector<MicroPost>{})->empty());

  auto like = database::FindMicroLike(session(), posts[0].ID, bob);
  ASSERT_TRUE(like.has_value());
  EXPECT_EQ(database::DeleteMicroLike(session(), like->ID).value_or(-1), 1);
  EXPECT_TRUE(database::FindMicroLike(session(), posts[0].ID, bob).error().IsNotFound());
}

// The stale look-up passed in only names the change a failure would be reported as; the
// toggle decides by what it finds inside its transaction.
TEST_F(MicroData, ToggleFlipsByWhatItFindsAndAFailureNamesTheChange) {
  const uint64_t alice = NewUser("alice");
  const MicroPost post = NewMicro(alice);
  EXPECT_EQ(database::ToggleMicroLike(session(), post.ID, alice, true).value_or(false), true);
  EXPECT_EQ(RawScalar("SELECT COUNT(*) FROM micro_post_likes"), "1");
  EXPECT_EQ(database::ToggleMicroLike(session(), post.ID, alice, false).value_or(true), false);
  EXPECT_EQ(RawScalar("SELECT COUNT(*) FROM micro_post_likes"), "0");

  ASSERT_TRUE(handle_->Close());
  // With the handle closed the toggle can't look up the like, so the reported change can come only
  // from was_liked. Both values are tried to show it is passed through.
  for (bool was_liked : {false, true}) {
    auto failed = database::ToggleMicroLike(session(), post.ID, alice, was_liked);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().unliking, was_liked);
  }
}

TEST_F(MicroData, HeatmapYearRunsFromJanuaryFirstUTCToTheNext) {
  const uint64_t alice = NewUser("alice");
  const struct {
    const char* created_at;
    int is_public;
  } rows[] = {{"2023-12-31 23:59:59+00:00", 1}, {"2024-01-01 00:00:00+00:00", 1},
              {"2024-12-31 23:00:00+00:00", 1}, {"2024-12-31 23:00:00+00:00", 1},
              {"2024-06-01 10:00:00+00:00", 0}, {"2025-01-01 00:00:00+00:00", 1}};
  for (const auto& row : rows) {
    Raw("INSERT INTO micro_posts (created_at,user_id,content,is_public) VALUES ('" +
        std::string(row.created_at) + "'," + std::to_string(alice) + ",'x'," +
        std::to_string(row.is_public) + ")");
  }
  // Of the six rows, 2024 keeps three: the first second of January 1st and the two on December
  // 31st, which share one entry with count 2. The private June post is left out, as are the rows
  // one second before the year and exactly at its end.
  auto year = database::MicroHeatmap(session(), "", 2024);
  ASSERT_TRUE(year.has_value());
  ASSERT_EQ(year->size(), 2u);
  EXPECT_EQ((*year)[0].Date, "2024-01-01");
  EXPECT_EQ((*year)[0].Count, 1);
  EXPECT_EQ((*year)[1].Date, "2024-12-31");
  EXPECT_EQ((*year)[1].Count, 2);
  // Year 0 sets no bounds: the five public rows fall on four different dates.
  auto all_years = database::MicroHeatmap(session(), "", 0);
  ASSERT_TRUE(all_years.has_value());
  EXPECT_EQ(all_years->size(), 4u);
  auto nobody = database::MicroHeatmap(session(), "x", 0);
  ASSERT_TRUE(nobody.has_value());
  EXPECT_TRUE(nobody->empty());
}

TEST_F(MicroData, TopAuthorsLooksUpEachAuthorAtTheCallersLine) {
  const uint64_t alice = NewUser("alice");
  const uint64_t bob = NewUser("bob");
  NewMicro(bob);
  NewMicro(bob);
  NewMicro(alice);
  NewMicro(alice, false);
  (void)quiet_.Take();

  // Started after the inserts, so their log entries don't enter the count below.
  dbtest::StdoutCapture capture;
  const auto here = std::source_location::current();
  auto top = database::TopMicroAuthors(session(), here);
  const std::string log = capture.Take();
  ASSERT_TRUE(top.has_value());
  ASSERT_EQ(top->size(), 2u);
  // Bob comes first by post count although Alice has the lower ID; her private post isn't counted.
  EXPECT_EQ((*top)[0].UserID, bob);
  EXPECT_EQ((*top)[0].Username, "bob");
  EXPECT_EQ((*top)[0].PostCount, 2);
  EXPECT_EQ((*top)[1].Username, "alice");
  EXPECT_EQ((*top)[1].PostCount, 1);

  // The grouped query and one look-up per author, each logged with the caller's line.
  const std::string at = std::string(here.file_name()) + ":" + std::to_string(here.line()) + "\n";
  size_t entries = 0;
  for (size_t pos = log.find(at); pos != std::string::npos; pos = log.find(at, pos + 1)) ++entries;
  EXPECT_EQ(entries, 3u) << log;
}

}  // namespace
