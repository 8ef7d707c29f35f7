/*
 * Exercises the comment queries against a test database: creating, listing by page, deleting,
 * reloading and changing status. The fixture's NewComment puts rows in through CreateComment, and
 * the tests then read them back through the functions under test. Raw SQL is used beside them
 * where a test must see what is stored, since the queries hide deleted rows.
 */
#include "internal/database/comments.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/database/store.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using models::Comment;

class CommentData : public dbtest::DatabaseTest {
 protected:
  // Returns the record as CreateComment left it, with its ID set but the Author not loaded; the
  // reload test below depends on that. Without a parent the comment is a top-level one.
  Comment NewComment(uint64_t user_id, const std::string& post_id,
                     std::optional<uint64_t> parent = std::nullopt,
                     const std::string& status = "approved") {
    Comment c;
    c.PostID = post_id;
    c.UserID = user_id;
    c.ParentID = parent;
    c.Content = "text";
    c.Status = status;
    EXPECT_TRUE(database::CreateComment(session(), c));
    return c;
  }

  dbtest::StdoutCapture quiet_;
};

TEST_F(CommentData, TopLevelPageHoldsOnlyTheArticlesApprovedCommentsWithReplies) {
  const uint64_t alice = NewUser("alice");
  const uint64_t bob = NewUser("bob");
  const Comment older = NewComment(alice, "p1");
  const Comment newer = NewComment(bob, "p1");
  NewComment(bob, "p1", older.ID);                // a reply: listed under its parent only
  NewComment(alice, "p1", std::nullopt, "spam");  // another status
  NewComment(alice, "p2");                        // another article

  // Two of the five rows count. The fallback of -1 turns a failed query into a mismatch instead of
  // a read of a missing value.
  EXPECT_EQ(database::CountTopLevelComments(session(), "p1", "approved").value_or(-1), 2);
  auto page = database::FindTopLevelComments(session(), "p1", "approved", 10, 0);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 2u);
  // The page runs from newest to oldest, so the comment created second comes first.
  EXPECT_EQ((*page)[0].ID, newer.ID);
  EXPECT_EQ((*page)[0].Author.Username, "bob");
  EXPECT_TRUE((*page)[0].Replies.empty());
  EXPECT_EQ((*page)[1].ID, older.ID);
  EXPECT_EQ((*page)[1].Author.Username, "alice");
  ASSERT_EQ((*page)[1].Replies.size(), 1u);
  EXPECT_EQ((*page)[1].Replies[0].Author.Username, "bob");

  // A limit of 1 and an offset of 1 skip the newer comment and leave the older one.
  auto second = database::FindTopLevelComments(session(), "p1", "approved", 1, 1);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().ID, older.ID);
}

TEST_F(CommentData, DeletedCommentIsNotFoundAndItsRepliesAreNoLongerListed) {
  const uint64_t alice = NewUser("alice");
  const Comment top = NewComment(alice, "p1");
  NewComment(alice, "p1", top.ID);
  // The answer is the number of rows affected: 1 now, and 0 for the repeat below, which is not an
  // error.
  ASSERT_EQ(database::DeleteComment(session(), top.ID).value_or(-1), 1);
  EXPECT_TRUE(database::FindComment(session(), top.ID).error().IsNotFound());
  EXPECT_EQ(database::DeleteComment(session(), top.ID).value_or(-1), 0);
  EXPECT_EQ(database::CountTopLevelComments(session(), "p1", "approved").value_or(-1), 0);
  // Deleting only marks the row, so both the comment and its reply are still in the table. The
  // reply keeps its parent and does not move up to the top level, which is why the count above is
  // 0.
  EXPECT_EQ(RawScalar("SELECT count(*) FROM comments"), "2");
}

TEST_F(CommentData, ReloadFillsTheAuthorAndKeepsTheRecordWhenTheRowIsGone) {
  const uint64_t alice = NewUser("alice");
  Comment c = NewComment(alice, "p1");
  (void)database::ReloadComment(session(), c);
  EXPECT_EQ(c.Author.Username, "alice");

  Comment gone = NewComment(alice, "p1");
  ASSERT_TRUE(database::DeleteComment(session(), gone.ID));
  // Differs from the stored "text", so a reload that did copy the deleted row would show.
  gone.Content = "as inserted";
  (void)database::ReloadComment(session(), gone);
  EXPECT_EQ(gone.Content, "as inserted");
  EXPECT_EQ(gone.Author.ID, 0u);
}

TEST_F(CommentData, SetStatusAnswersThePreviousStatusAndKeepsUpdatedAt) {
  const uint64_t alice = NewUser("alice");
  const Comment c = NewComment(alice, "p1", std::nullopt, "pending");
  // Taken before any change, to be compared with the value after two status changes.
  const std::string updated =
      RawScalar("SELECT updated_at FROM comments WHERE id = " + std::to_string(c.ID));
  EXPECT_EQ(database::SetCommentStatus(session(), c.ID, "approved").value_or("?"), "pending");
  EXPECT_EQ(database::SetCommentStatus(session(), c.ID, "spam").value_or("?"), "approved");
  EXPECT_EQ(RawScalar("SELECT status || ' ' || updated_at FROM comments WHERE id = " +
                      std::to_string(c.ID)),
            "spam " + updated);

  // A deleted comment and an ID that was never given out get the same not-found answer.
  ASSERT_TRUE(database::DeleteComment(session(), c.ID));
  EXPECT_TRUE(database::SetCommentStatus(session(), c.ID, "approved").error().IsNotFound());
  EXPECT_TRUE(database::SetCommentStatus(session(), 12345, "approved").error().IsNotFound());
}

}  // namespace
