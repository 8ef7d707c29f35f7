/*
 * Runs the data layer against a real SQLite file: typed store functions, plain statements on a
 * session, transactions, and the text of the statement log. A test writes through the fixture's
 * session and then compares what the store returns with what Raw or RawScalar read on a connection
 * of their own, which sees committed data only. Expected ids such as 1 and 2 rely on the tables
 * being empty when a test starts. The log tests create a StdoutCapture before the statement runs,
 * because entries go to standard output, and then match the captured text.
 */
#include "internal/database/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/store.h"
#include "internal/models/models.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using database::Args;
using database::DbError;
using database::Row;
using database::Where;
using models::Comment;
using models::Like;
using models::LikeCount;
using models::MicroPost;
using models::MicroPostLike;
using models::Time;
using models::User;

class StoreTest : public dbtest::DatabaseTest {
 protected:
  // A fixture member, so that its body can reach session() and RawScalar. The table for T must be
  // empty at the call, since the counts expect exactly the two rows made here. The table name is
  // needed as text because it is joined into the raw query that reads deleted_at.
  template <class T>
  void checkSoftDelete(const std::string& table, T a, T b);
};

// Name and email both derive from the argument, so users with different names do not collide on
// either. A test that wants a clash on one column alone has to change the other itself.
User newUser(const std::string& name) {
  User u;
  u.Username = name;
  u.Email = name + "@example.com";
  u.Password = "hash-of-" + name;
  return u;
}

// The record comes in by value and Create fills the copy, so callers must use the returned record
// to see the id, times and defaults. A failed Create marks the test as failed but does not stop
// it; the record then comes back with id 0.
template <class T>
T created(database::Session& session, T record) {
  auto ok = database::Create(session, record);
  EXPECT_TRUE(ok) << ok.error().message;
  return record;
}

TEST_F(StoreTest, CreateFillsIdTimesAndTextDefaults) {
  // Taken before the insert, so the creation time can be checked from below without knowing the
  // exact moment; its offset also shows which zone Create should use.
  const Time before = models::Now();
  User user = created(session(), newUser("alice"));
  EXPECT_EQ(user.ID, 1u);
  EXPECT_EQ(user.Role, "user");
  EXPECT_FALSE(user.CreatedAt.IsZero());
  EXPECT_EQ(user.CreatedAt, user.UpdatedAt);
  EXPECT_GE(user.CreatedAt.unix_seconds, before.unix_seconds);
  EXPECT_EQ(user.CreatedAt.offset_seconds, before.offset_seconds);
  // Compares the stored text as well as the loaded struct: a fault that writing and reading share
  // would cancel out in a round trip.
  EXPECT_EQ(Raw("SELECT created_at, updated_at, deleted_at, role, password FROM users"),
            (std::vector<std::vector<std::string>>{{models::FormatStored(user.CreatedAt),
                                                    models::FormatStored(user.CreatedAt), "NULL",
                                                    "user", "hash-of-alice"}}));
  auto loaded = database::FirstByID<User>(session(), user.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->CreatedAt, user.CreatedAt);
  EXPECT_EQ(loaded->Username, "alice");
  EXPECT_EQ(loaded->Password, "hash-of-alice");
  EXPECT_FALSE(loaded->DeletedAt);

  User admin = newUser("root");
  admin.Role = "admin";
  // A creation time set by the caller is kept, with its own offset of 0: 1700000000 is stored as
  // 2023-11-14 22:13:20+00:00. UpdatedAt was left zero, so Create fills it with the present time
  // and the two differ.
  admin.CreatedAt = models::FromUnix(1700000000, 0, 0);
  admin = created(session(), admin);
  EXPECT_EQ(admin.ID, 2u);
  EXPECT_EQ(admin.Role, "admin");
  EXPECT_EQ(RawScalar("SELECT created_at FROM users WHERE id = 2"), "2023-11-14 22:13:20+00:00");
  EXPECT_NE(admin.UpdatedAt, admin.CreatedAt);

  Comment comment;
  comment.PostID = "post";
  comment.UserID = user.ID;
  comment.Content = "hi";
  comment = created(session(), comment);
  EXPECT_EQ(comment.Status, "approved");
  // ifnull is needed because joining NULL with || makes the whole SQLite expression NULL, which
  // would hide the status too.
  EXPECT_EQ(RawScalar("SELECT status || '|' || ifnull(parent_id, 'NULL') FROM comments"),
            "approved|NULL");
}

TEST_F(StoreTest, BooleanAndOptionalValuesAreStoredAsHeld) {
  // Both values matter: false has to reach the table as 0 and not be taken for a field left unset.
  for (bool is_public : {false, true}) {
    SCOPED_TRACE(is_public);
    MicroPost post;
    post.UserID = 1;
    post.Content = "c";
    post.Images = "[]";
    post.Tags = "[]";
    post.IsPublic = is_public;
    post = created(session(), post);
    EXPECT_EQ(RawScalar("SELECT is_public FROM micro_posts WHERE id = " + std::to_string(post.ID)),
              is_public ? "1" : "0");
    auto loaded = database::FirstByID<MicroPost>(session(), post.ID);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->IsPublic, is_public);
  }

  Like anonymous;
  anonymous.PostID = "p";
  anonymous.IPHash = "h1";
  anonymous = created(session(), anonymous);
  Like second = anonymous;
  // The copy still carries the first row's id; zero makes Create assign a new one.
  second.ID = 0;
  second.IPHash = "h2";
  second = created(session(), second);  // NULL user ids do not collide in idx_post_user
  EXPECT_EQ(Raw("SELECT ifnull(user_id, 'NULL'), ip_hash FROM likes ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"NULL", "h1"}, {"NULL", "h2"}}));
  // First takes a condition with its values in placeholder order. The NULL user id must come back
  // as an empty optional, not as user 0.
  auto found = database::First<Like>(session(), {"ip_hash = ?", {std::string("h2")}});
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->UserID);
}

TEST_F(StoreTest, IdsAreNeverReusedAfterDeletingTheHighest) {
  Like like;
  like.PostID = "p";
  like.IPHash = "a";
  like = created(session(), like);
  // The result is the number of rows removed. The raw count that follows shows that a like is
  // really deleted, not just marked, so the same post and hash can be inserted again.
  ASSERT_EQ(database::Delete<Like>(session(), like.ID).value_or(-1), 1);
  EXPECT_EQ(RawScalar("SELECT count(*) FROM likes"), "0");  // removed for good
  Like next;
  next.PostID = "p";
  next.IPHash = "a";
  next = created(session(), next);
  // An SQLite integer key without AUTOINCREMENT takes the highest present id plus one, so in the
  // emptied table it would hand out 1 again. A greater id shows that deleted ids are remembered.
  EXPECT_GT(next.ID, like.ID);
}

TEST_F(StoreTest, LookupErrorsAreToldApart) {
  auto missing = database::FirstByID<User>(session(), 42);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotFound());
  EXPECT_EQ(missing.error().message, "record not found");

  created(session(), newUser("alice"));
  User dup = newUser("alice");
  // A different email leaves the username as the only clash, so the error message can be compared
  // in full.
  dup.Email = "other@example.com";
  auto taken = database::Create(session(), dup);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, DbError::Code::Constraint);
  EXPECT_EQ(taken.error().message, "UNIQUE constraint failed: users.username");
  EXPECT_EQ(dup.ID, 0u);  // the record is left as it was

  created(session(), LikeCount{"p", 1});
  // LikeCount is keyed by post_id and not by a generated id, so a second row for "p" fails even
  // with another count.
  LikeCount same_key{"p", 2};
  auto key = database::Create(session(), same_key);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "UNIQUE constraint failed: like_counts.post_id");

  // The missing table makes the statement fail to prepare. That is reported as Other, so callers
  // can tell it from a missing record or a violated constraint.
  auto broken = session().Query("SELECT id FROM nowhere", {}, nullptr);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, DbError::Code::Other);
  EXPECT_EQ(broken.error().message, "no such table: nowhere");

  // An empty result of Find or Count is not an error.
  auto none = database::Find<Comment>(session(), {"post_id = ?", {std::string("nope")}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(database::Count<Comment>(session(), {}).value_or(-1), 0);
}

// Every operation skips a soft-deleted row, which stays in the table.
template <class T>
void StoreTest::checkSoftDelete(const std::string& table, T a, T b) {
  a = created(session(), a);
  b = created(session(), b);
  // A soft delete also reports one affected row, just as a real one does.
  ASSERT_EQ(database::Delete<T>(session(), a.ID).value_or(-1), 1);

  auto by_id = database::FirstByID<T>(session(), a.ID);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(by_id.error().IsNotFound());
  // The OR is deliberate. AND binds tighter in SQL, so if the caller's condition were joined to
  // the deleted_at test without parentheses, one side of the OR would escape the test and return
  // the deleted row.
  EXPECT_FALSE(database::First<T>(session(), {"id = ? OR id = ?", {a.ID, a.ID}}));
  auto all = database::Find<T>(session(), {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().ID, b.ID);
  EXPECT_EQ(database::Count<T>(session(), {}).value_or(-1), 1);
  // The same trap with two different ids: "id = a OR id = b AND deleted_at IS NULL" would count 2,
  // while the grouped condition counts only the live row.
  EXPECT_EQ(database::Count<T>(session(), {"id = ? OR id = ?", {a.ID, b.ID}}).value_or(-1), 1);
  // Even the bare change of updated_at, which an empty column list stands for, must not touch a
  // deleted row.
  EXPECT_EQ(database::Updates<T>(session(), {"id = ?", {a.ID}}, {}).value_or(-1), 0);
  // A second delete affects no row, so the first deletion time is not overwritten.
  EXPECT_EQ(database::Delete<T>(session(), a.ID).value_or(-1), 0);

  const std::string stored =
      RawScalar("SELECT deleted_at FROM " + table + " WHERE id = " + std::to_string(a.ID));
  // The mark must be a time that parses; text that does not parse reads as the zero time.
  EXPECT_FALSE(models::ParseStored(stored).IsZero()) << stored;
}

TEST_F(StoreTest, SoftDeleteAppliesToEveryOperation) {
  {
    SCOPED_TRACE("users");
    // Users need two names because usernames are unique; the comments and posts below can pass the
    // same record twice and differ only by the id they are given.
    checkSoftDelete<User>("users", newUser("a"), newUser("b"));
  }
  {
    SCOPED_TRACE("comments");
    Comment c;
    c.PostID = "p";
    c.UserID = 1;
    c.Content = "x";
    checkSoftDelete<Comment>("comments", c, c);
  }
  {
    SCOPED_TRACE("micro_posts");
    MicroPost m;
    m.UserID = 1;
    m.Content = "x";
    checkSoftDelete<MicroPost>("micro_posts", m, m);
  }
  // The name of a deleted user stays taken.
  User same_name = newUser("a");
  auto again = database::Create(session(), same_name);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, DbError::Code::Constraint);
}

TEST_F(StoreTest, UpdatesWriteOnlyTheNamedColumnsAndTheUpdateTime) {
  User user = newUser("alice");
  // A start well in the past makes the later comparison in whole seconds reliable. With the
  // present time, insert and update could fall in the same second and look equal.
  user.CreatedAt = models::FromUnix(1700000000, 0, 0);
  user.UpdatedAt = user.CreatedAt;
  user.Bio = "old";
  user = created(session(), user);
  // Avatar is set to an empty string to show that an empty value is accepted as a change, next to
  // a column that gets real text.
  auto n = database::Updates<User>(session(), {"id = ?", {user.ID}},
                                   {{"nickname", std::string("Al")}, {"avatar", std::string("")}});
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1);
  auto loaded = database::FirstByID<User>(session(), user.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Nickname, "Al");
  // Bio had a value before and was not named, so it shows that unnamed columns are left out of the
  // update and not rewritten from an empty record.
  EXPECT_EQ(loaded->Bio, "old");
  EXPECT_EQ(loaded->CreatedAt, user.CreatedAt);
  EXPECT_GT(loaded->UpdatedAt.unix_seconds, user.UpdatedAt.unix_seconds);

  // No columns still moves updated_at.
  ASSERT_TRUE(database::Updates<User>(session(), {"id = ?", {user.ID}}, {}));
  EXPECT_NE(database::FirstByID<User>(session(), user.ID)->UpdatedAt, user.UpdatedAt);

  // Column names cannot be bound as values, so a name that is no column of the table has to be
  // refused with an error. The message gives the table and the name as passed.
  auto bad =
      database::Updates<User>(session(), {"id = ?", {user.ID}}, {{"nick; DROP", std::string("x")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "no such column: users.nick; DROP");

  // A table without updated_at gets only the named column.
  created(session(), LikeCount{"p", 1});
  ASSERT_EQ(database::Updates<LikeCount>(session(), {"post_id = ?", {std::string("p")}},
                                         {{"count", int64_t{5}}})
                .value_or(-1),
            1);
  EXPECT_EQ(database::First<LikeCount>(session(), {"post_id = ?", {std::string("p")}})->Count, 5);
}

TEST_F(StoreTest, FindHonoursOrderLimitAndOffset) {
  for (int i = 0; i < 5; ++i) {
    MicroPostLike like;
    // Ids 1 to 5 get the post ids 10, 11, 10, 11, 10, so post 11 has the rows 2 and 4.
    like.MicroPostID = static_cast<uint64_t>(10 + i % 2);
    like.UserID = static_cast<uint64_t>(i);
    created(session(), like);
  }
  struct Case {
    const char* name;
    database::FindOptions options;
    std::vector<uint64_t> want_ids;
  };
  // In the options -1 means no limit or no offset, while a limit of 0 is a real one and gives no
  // rows. SQLite accepts OFFSET only after a LIMIT, which is why an offset without a limit has its
  // own case.
  const Case cases[] = {
      {"all, id order", {"id", -1, -1}, {1, 2, 3, 4, 5}},
      {"newest first, limit", {"id DESC", 2, -1}, {5, 4}},
      {"limit and offset", {"id", 2, 1}, {2, 3}},
      {"offset alone", {"id", -1, 3}, {4, 5}},
      {"limit zero", {"id", 0, -1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = database::Find<MicroPostLike>(session(), {}, c.options);
    ASSERT_TRUE(rows);
    std::vector<uint64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.ID);
    EXPECT_EQ(ids, c.want_ids);
  }
  auto first = database::First<MicroPostLike>(session(), {"micro_post_id = ?", {uint64_t{11}}});
  ASSERT_TRUE(first);
  // Rows 2 and 4 both match; First returns the one with the lowest id.
  EXPECT_EQ(first->ID, 2u);
}

TEST_F(StoreTest, RelationsAttachAuthorsAndRepliesSkippingDeletedRows) {
  User alice = created(session(), newUser("alice"));
  User bob = created(session(), newUser("bob"));
  auto comment = [this](uint64_t user, std::optional<uint64_t> parent, const char* text) {
    Comment c;
    c.PostID = "p";
    c.UserID = user;
    c.ParentID = parent;
    c.Content = text;
    return created(session(), c);
  };
  Comment top1 = comment(alice.ID, std::nullopt, "top1");
  Comment top2 = comment(bob.ID, std::nullopt, "top2");
  comment(bob.ID, top1.ID, "r1");
  // Placed between r1 and r2, so that leaving it out must close the gap without disturbing the
  // order of the other replies.
  Comment gone = comment(alice.ID, top1.ID, "deleted reply");
  comment(alice.ID, top1.ID, "r2");
  comment(999, top2.ID, "orphan author");
  ASSERT_TRUE(database::Delete<Comment>(session(), gone.ID));
  // Both deletions come after all the inserts, so the remaining comments still refer to bob.
  // Together with user 999, who was never created, this covers an author who was deleted and one
  // who never existed.
  ASSERT_TRUE(database::Delete<User>(session(), bob.ID));

  auto tops = database::Find<Comment>(session(), {"parent_id IS NULL", {}}, {"id", -1, -1});
  ASSERT_TRUE(tops);
  // Replies and authors are filled into the vector in place. The checks below expect authors on
  // the replies too, not only on the top-level comments.
  ASSERT_TRUE(database::LoadReplies(session(), *tops));
  (void)database::LoadAuthors(session(), *tops);
  ASSERT_EQ(tops->size(), 2u);
  const Comment& first = (*tops)[0];
  EXPECT_EQ(first.Author.Username, "alice");
  ASSERT_EQ(first.Replies.size(), 2u);
  EXPECT_EQ(first.Replies[0].Content, "r1");
  EXPECT_EQ(first.Replies[0].Author.ID, 0u);  // bob is deleted: zero user
  EXPECT_EQ(first.Replies[1].Content, "r2");
  EXPECT_EQ(first.Replies[1].Author.Username, "alice");
  const Comment& second = (*tops)[1];
  // A missing author leaves a zero user in place and does not drop the comment or its replies.
  EXPECT_EQ(second.Author.ID, 0u);
  EXPECT_EQ(second.Author.Username, "");
  ASSERT_EQ(second.Replies.size(), 1u);
  EXPECT_EQ(second.Replies[0].Author.ID, 0u);
}

TEST_F(StoreTest, FailedTransactionLeavesNothingBehind) {
  // The function decides the outcome by its return value: an error rolls back, an empty result
  // commits. The first insert succeeds and the second repeats its key, so a count of 0 afterwards
  // proves that finished work was undone too.
  auto ok = session().Transaction([](database::Tx& tx) -> utils::Result<void> {
    auto first = tx.Exec("INSERT INTO like_counts (post_id, count) VALUES (?, ?)",
                         {std::string("p"), int64_t{1}});
    if (!first) return std::unexpected(first.error());
    auto second = tx.Exec("INSERT INTO like_counts (post_id, count) VALUES (?, ?)",
                          {std::string("p"), int64_t{2}});
    if (!second) return std::unexpected(second.error());
    return {};
  });
  ASSERT_FALSE(ok);
  // The error returned from inside reaches the caller with its code intact.
  EXPECT_EQ(ok.error().code, DbError::Code::Constraint);
  EXPECT_EQ(RawScalar("SELECT count(*) FROM like_counts"), "0");
  // The connection is usable again afterwards.
  LikeCount count{"p", 1};
  EXPECT_TRUE(database::Create(session(), count));
}

// A write through the session inside its own transaction would wait for itself: it fails at
// once instead, and the transaction it was nested in still commits what it wrote.
TEST_F(StoreTest, AWriteNestedInATransactionOfTheSameSessionFailsAtOnce) {
  dbtest::StdoutCapture capture;
  // The optional tells a nested write that was refused from one that was never reached.
  std::optional<utils::Result<database::ExecResult>> nested;
  auto ok = session().Transaction([&](database::Tx& tx) -> utils::Result<void> {
    if (auto first = tx.Exec("INSERT INTO like_counts (post_id, count) VALUES ('p', 1)", {});
        !first) {
      return std::unexpected(first.error());
    }
    // The result is kept and not returned: passing its error on would roll back the outer
    // transaction, and the test needs that one to commit.
    nested = session().Exec("INSERT INTO like_counts (post_id, count) VALUES ('q', 1)", {});
    return {};
  });
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(nested.has_value());
  ASSERT_FALSE(*nested);
  EXPECT_EQ(nested->error().message,
            "a write was started inside a transaction of the same session");
  EXPECT_EQ(RawScalar("SELECT group_concat(post_id) FROM like_counts"), "p");
  // The refusal is also written to the log as an error entry, since no SQL statement ran that
  // could have shown it.
  EXPECT_NE(capture.Take().find("[error] \x1b[0ma write was started"), std::string::npos);
}

TEST_F(StoreTest, ConcurrentWritersQueueInsteadOfFailing) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 15;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  {
    dbtest::StdoutCapture quiet;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t, &failures] {
        // A session serves one thread at a time, so each thread makes its own on the shared
        // handle. The writers then compete for the file and not for a session.
        database::Session session(*handle_);
        for (int i = 0; i < kPerThread; ++i) {
          MicroPostLike like;
          like.MicroPostID = static_cast<uint64_t>(t);
          like.UserID = static_cast<uint64_t>(i);
          if (!database::Create(session, like)) ++failures;
          // A read after each write mixes both kinds of access, so readers meet other threads'
          // commits as well.
          if (!database::Count<MicroPostLike>(session, {})) ++failures;
        }
      });
    }
    // The threads must be joined inside the block: they log while they run, and the capture ends
    // with it. The checks come after it, so that their own output is not swallowed.
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(RawScalar("SELECT count(*) FROM micro_post_likes"),
            std::to_string(kThreads * kPerThread));
}

TEST_F(StoreTest, DateOfAStoredTimeIsTheUTCDay) {
  MicroPost post;
  post.UserID = 1;
  post.Content = "late";
  // 2024-03-01 00:30 at +08:00.
  post.CreatedAt = models::FromUnix(1709224200, 0, 8 * 3600);
  post = created(session(), post);
  // SQLite's DATE turns the offset into UTC first: 00:30 at +08:00 is 16:30 UTC on the day before,
  // and 2024 is a leap year, hence 29 February. Grouping by DATE therefore gives UTC days, not the
  // days the text shows.
  EXPECT_EQ(RawScalar("SELECT created_at || '|' || DATE(created_at) FROM micro_posts"),
            "2024-03-01 00:30:00+08:00|2024-02-29");

  // Text written by another tool without an offset reads as UTC.
  Raw("UPDATE micro_posts SET created_at = '2024-01-01 10:00:00'");
  auto loaded = database::FirstByID<MicroPost>(session(), post.ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(models::FormatRFC3339(loaded->CreatedAt), "2024-01-01T10:00:00Z");
  Raw("UPDATE micro_posts SET created_at = 'garbage'");
  // Text that is no time at all does not make the look-up fail; the record loads with a zero time.
  EXPECT_TRUE(database::FirstByID<MicroPost>(session(), post.ID)->CreatedAt.IsZero());
}

// ---- statement log ----

// Matches `text` against `layout`, where {DATE} ("YYYY/MM/DD HH:MM:SS") and {MS} (digits, a
// point, three digits) stand for the variable parts.
bool layoutMatch(std::string_view text, std::string_view layout) {
  // Takes n digits off the front of the text, or takes nothing and returns false. The loop for
  // {MS} depends on a failed call leaving the text as it was.
  auto digits = [&](size_t n) {
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    text.remove_prefix(n);
    return true;
  };
  auto lit = [&](char c) {
    if (text.empty() || text[0] != c) return false;
    text.remove_prefix(1);
    return true;
  };
  while (!layout.empty()) {
    if (layout.starts_with("{DATE}")) {
      layout.remove_prefix(6);
      // Only the shape is checked, so a month of 99 would pass.
      if (!(digits(4) && lit('/') && digits(2) && lit('/') && digits(2) && lit(' ') && digits(2) &&
            lit(':') && digits(2) && lit(':') && digits(2))) {
        return false;
      }
    } else if (layout.starts_with("{MS}")) {
      layout.remove_prefix(4);
      if (!digits(1)) return false;
      // Eats the rest of the whole part and stops at the point. For "12.345ms]" it takes the 2
      // after the 1 above, then the point and 345 follow, and "ms]" is left for the literal part
      // of the layout.
      while (digits(1)) {
      }
      if (!(lit('.') && digits(3))) return false;
    } else {
      if (!lit(layout[0])) return false;
      layout.remove_prefix(1);
    }
  }
  // Leftover text is a mismatch, so a second log entry or a stray byte at the end fails too.
  return text.empty();
}

::testing::AssertionResult matchesLayout(const std::string& text, const std::string& layout) {
  if (layoutMatch(text, layout)) return ::testing::AssertionSuccess();
  // PrintToString writes control bytes as escapes, so differences in colour codes or line ends can
  // be seen in the failure message.
  return ::testing::AssertionFailure() << "log:\n"
                                       << ::testing::PrintToString(text) << "\nlayout:\n"
                                       << ::testing::PrintToString(layout);
}

// The "file:line" form in which a log entry names its call site.
std::string where(const std::source_location& loc) {
  return std::string(loc.file_name()) + ":" + std::to_string(loc.line());
}

TEST_F(StoreTest, StatementLogLayouts) {
  // One location is passed to every call below, so the expected entries can be built from it even
  // though the calls stand on other lines.
  const auto loc = std::source_location::current();
  const std::string at = where(loc);
  struct Case {
    const char* name;
    std::function<void()> run;
    std::string layout;
  };
  // A statement that ran shows its row count, which is 0 for a record not found; one that could
  // not be prepared has no count and shows "-". The colour of the call site sets failures apart
  // from successes.
  const Case cases[] = {
      {"statement",
       [&] {
         (void)session().Query("SELECT id FROM users WHERE username = ?", {std::string("al")},
                               nullptr, loc);
       },
       "\r\n{DATE} \x1b[32m" + at + "\n\x1b[0m\x1b[33m[{MS}ms] \x1b[34;1m[rows:0]\x1b[0m " +
           "SELECT id FROM users WHERE username = \"al\"\n"},
      {"write shows rows affected",
       [&] {
         (void)session().Exec("INSERT INTO like_counts (post_id, count) VALUES (?, ?)",
                              {std::string("p"), int64_t{3}}, loc);
       },
       "\r\n{DATE} \x1b[32m" + at + "\n\x1b[0m\x1b[33m[{MS}ms] \x1b[34;1m[rows:1]\x1b[0m " +
           "INSERT INTO like_counts (post_id, count) VALUES (\"p\", 3)\n"},
      {"record not found is a failed statement",
       [&] {
         (void)session().QueryFirst("SELECT id FROM users WHERE id = ?", {uint64_t{5}}, nullptr,
                                    loc);
       },
       "\r\n{DATE} \x1b[31;1m" + at + " \x1b[35;1mrecord not found\n\x1b[0m\x1b[33m[{MS}ms] " +
           "\x1b[34;1m[rows:0]\x1b[0m SELECT id FROM users WHERE id = 5\n"},
      {"failed statement",
       [&] { (void)session().Query("SELECT * FROM nowhere", {}, nullptr, loc); },
       "\r\n{DATE} \x1b[31;1m" + at +
           " \x1b[35;1mno such table: nowhere\n\x1b[0m\x1b[33m[{MS}ms] " +
           "\x1b[34;1m[rows:-]\x1b[0m SELECT * FROM nowhere\n"},
      {"slow statement",
       [&] {
         // No elapsed time is below -1 ns, so even SELECT 1 counts as slow and the test needs no
         // real delay.
         handle_->SetSlowThreshold(std::chrono::nanoseconds(-1));
         (void)session().Query("SELECT 1", {}, nullptr, loc);
         // The handle is shared by the cases, so the threshold must not stay at the value that
         // makes everything slow.
         handle_->SetSlowThreshold(std::chrono::milliseconds(200));
       },
       "\r\n{DATE} \x1b[32m" + at + " \x1b[33mSLOW SQL >= 200ms\n\x1b[0m\x1b[31;1m[{MS}ms] " +
           "\x1b[33m[rows:1]\x1b[35m SELECT 1\x1b[0m\n"},
      {"error message", [&] { session().LogError("something broke", loc); },
       "\r\n{DATE} \x1b[35m" + at + "\n\x1b[0m\x1b[31m[error] \x1b[0msomething broke\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbtest::StdoutCapture capture;
    c.run();
    EXPECT_TRUE(matchesLayout(capture.Take(), c.layout));
  }
}

TEST_F(StoreTest, StatementLogShowsArgumentsInPlaceOfPlaceholders) {
  // Nine values for nine real placeholders; the quoted '?' in the statement takes none. The
  // largest unsigned value must not turn negative, the time is cut to milliseconds (.123456789
  // becomes .123), and the zero time has a form of its own.
  const Args args = {std::string("say \"hi\""),
                     nullptr,
                     true,
                     false,
                     int64_t{-7},
                     uint64_t{18446744073709551615u},
                     models::FromUnix(1714527015, 123456789, 0),
                     Time{},
                     std::string("a?b")};
  dbtest::StdoutCapture capture;
  auto n = session().Query("SELECT ?, ?, ?, ?, ?, ?, ?, ?, '?', ?", args, nullptr);
  const std::string log = capture.Take();
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_NE(log.find("SELECT \"say \"\"hi\"\"\", NULL, true, false, -7, 18446744073709551615, "
                     "\"2024-05-01 01:30:15.123\", \"0000-00-00 00:00:00\", '?', \"a?b\"\n"),
            std::string::npos)
      << log;
}

// Quotes of every kind hide a '?'; a quote left open hides the rest; a '?' beyond the values
// stays. Statements that fail to prepare or bind are logged the same way.
TEST_F(StoreTest, StatementLogPlacesValuesOnlyOutsideQuotes) {
  struct Case {
    const char* name;
    std::string sql;
    Args args;
    std::string shown;
  };
  // In the first case four '?' are skipped or filled by position: the ones in the text, the
  // backquoted name and the double-quoted name stay, and the one before x takes the value 2. That
  // statement is not valid SQL, yet its entry is still complete.
  const Case cases[] = {
      {"quoted names and texts",
       "SELECT ?, 'it''s ?', `a?b`, \"c?\" AS ?x, ?",
       {int64_t{1}, int64_t{2}, int64_t{3}},
       "SELECT 1, 'it''s ?', `a?b`, \"c?\" AS 2x, 3"},
      {"a quote left open",
       "SELECT ?, 'x ? ?",
       {int64_t{1}, int64_t{2}, int64_t{3}},
       "SELECT 1, 'x ? ?"},
      {"fewer values than placeholders", "SELECT ?, ?", {std::string("v")}, "SELECT \"v\", ?"},
      {"extreme integers",
       "SELECT ?, ?",
       {int64_t{INT64_MIN}, uint64_t{0}},
       "SELECT -9223372036854775808, 0"},
      {"no placeholder", "SELECT `?`", {}, "SELECT `?`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbtest::StdoutCapture capture;
    (void)session().Query(c.sql, c.args, nullptr);
    const std::string log = capture.Take();
    // The colour reset before the statement ends in "m", so this prefix and the line end pin the
    // statement at both sides; a partly replaced one would not match.
    EXPECT_NE(log.find("m " + c.shown + "\n"), std::string::npos) << log;
  }
}

// Long bound texts are cut after 1,000 characters, counted in UTF-8, with the bytes left out
// named; the stored value stays whole.
TEST_F(StoreTest, StatementLogCutsLongValues) {
  std::string accents;
  // Two bytes each, so the value has 1,200 characters in 2,400 bytes. The cut keeps 1,000
  // characters, which are 2,000 bytes, and reports the other 400.
  for (int i = 0; i < 1200; ++i) accents += "\xc3\xa9";  // é
  struct Case {
    const char* name;
    std::string value;
    std::string shown;  // between the quotes
  };
  // The limit counts characters of the value before escaping. In the last case the quote, the line
  // break and 998 letters make 1,000; escaping then lengthens the shown text, and the control byte
  // with "tail" makes the 5 bytes left out.
  const Case cases[] = {
      {"exactly 1000 characters stay whole", std::string(1000, 'a'), std::string(1000, 'a')},
      {"one more is cut", std::string(1001, 'a'), std::string(1000, 'a') + "…(+1 bytes)"},
      {"multi-byte characters are not split", accents, accents.substr(0, 2000) + "…(+400 bytes)"},
      {"the kept part is still escaped and quoted", "\"\n" + std::string(998, 'b') + "\x01tail",
       "\"\"\\n" + std::string(998, 'b') + "…(+5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dbtest::StdoutCapture capture;
    ASSERT_TRUE(
        session().Exec("INSERT INTO like_counts (post_id, count) VALUES (?, 1)", {c.value}));
    const std::string log = capture.Take();
    EXPECT_NE(log.find("VALUES (\"" + c.shown + "\", 1)\n"), std::string::npos) << log;
    // The cases add rows to the same table, so the highest rowid picks the one just written.
    EXPECT_EQ(RawScalar("SELECT post_id FROM like_counts ORDER BY rowid DESC LIMIT 1"), c.value);
  }
}

TEST_F(StoreTest, StatementLogSwitchedOffWritesNothing) {
  handle_->SetStatementLog(false);
  dbtest::StdoutCapture capture;
  (void)session().Query("SELECT 1", {}, nullptr);
  (void)session().Query("SELECT * FROM nowhere", {}, nullptr);
  (void)session().QueryFirst("SELECT id FROM users WHERE id = ?", {uint64_t{5}}, nullptr);
  ASSERT_TRUE(session().Exec("INSERT INTO like_counts (post_id, count) VALUES (?, 1)", {"p"}));
  session().LogError("something broke");
  // The switch also silences failed statements and messages passed to LogError, not only
  // successful statements.
  EXPECT_EQ(capture.Take(), "");
  // Switching back on takes effect for the session already in use; no new one is needed.
  handle_->SetStatementLog(true);
  dbtest::StdoutCapture again;
  (void)session().Query("SELECT 1", {}, nullptr);
  EXPECT_NE(again.Take().find("SELECT 1\n"), std::string::npos);
}

TEST_F(StoreTest, StatementLogNamesTheCallerOfTheStoreFunction) {
  dbtest::StdoutCapture capture;
  // Count has to hand the given location on to the statement it runs; otherwise the entry would
  // name a line inside the store code.
  const auto here = std::source_location::current();
  (void)database::Count<User>(session(), {}, here);
  EXPECT_NE(capture.Take().find(where(here) + "\n"), std::string::npos);
}

TEST_F(StoreTest, PasswordsNeverReachTheLog) {
  dbtest::StdoutCapture capture;
  User user = newUser("alice");
  user.Password = "$2a$10$secretsecret";
  user = created(session(), user);
  // Covers the second way a password becomes a statement value: Create binds it as part of a whole
  // record, Updates as a single named column.
  ASSERT_TRUE(database::Updates<User>(session(), {"id = ?", {user.ID}},
                                      {{"password", std::string("$2a$10$othersecret")}}));
  const std::string log = capture.Take();
  EXPECT_EQ(log.find("secretsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("othersecret"), std::string::npos) << log;
  // The mask stands right after the email, in the password's own position, so the entry still
  // shows that a value was bound there.
  EXPECT_NE(log.find("\"alice@example.com\",\"***\","), std::string::npos) << log;
  EXPECT_NE(log.find("`password`=\"***\""), std::string::npos) << log;
  // The real value is what was stored.
  EXPECT_EQ(RawScalar("SELECT password FROM users"), "$2a$10$othersecret");
}

TEST_F(StoreTest, ClosedHandleFailsEveryStatement) {
  // The fixture's session outlives the close, so its next read and write both have to come back as
  // errors.
  ASSERT_TRUE(handle_->Close());
  dbtest::StdoutCapture quiet;
  auto n = database::Count<User>(session(), {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "database is closed");
  EXPECT_FALSE(session().Exec("DELETE FROM users", {}));
}

}  // namespace
