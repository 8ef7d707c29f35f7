/*
 * Tests account look-up, counting and profile updates against a test database, with log output
 * held back by quiet_. Accounts are made through NewAccount, and raw SQL is used to preset or read
 * columns where the functions' own results wouldn't show the effect.
 */
#include "internal/database/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/database/db_test_support.h"

namespace {

using models::User;

class UserData : public dbtest::DatabaseTest {
 protected:
  // Returns the user with the ID CreateUser filled in. Avatar is left unset, which the profile
  // test relies on when it expects an empty one.
  User NewAccount(const std::string& name, const std::string& email) {
    User user;
    user.Username = name;
    user.Email = email;
    user.Password = "hash";
    user.Nickname = "nick";
    user.Bio = "bio";
    EXPECT_TRUE(database::CreateUser(session(), user));
    return user;
  }

  dbtest::StdoutCapture quiet_;
};

TEST_F(UserData, LoginNameMatchesUserNameOrEmailAndTheOlderAccountWins) {
  const User older = NewAccount("carol", "dave@example.com");
  const User newer = NewAccount("dave@example.com", "other@example.com");
  NewAccount("erin", "erin@example.com");

  struct Case {
    const char* name;
    std::string login;
    uint64_t want;
  };
  const Case cases[] = {
      {"by user name", "erin", 3},
      {"by e-mail address", "erin@example.com", 3},
      {"both match: older account", "dave@example.com", older.ID},
      {"newer account by its e-mail", "other@example.com", newer.ID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = database::FindUserByLogin(session(), c.login);
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->ID, c.want);
  }
  EXPECT_TRUE(database::FindUserByLogin(session(), "nobody").error().IsNotFound());
  EXPECT_EQ(database::FindUserByUsername(session(), "carol").value_or(User{}).ID, older.ID);
  EXPECT_EQ(database::FindUserByEmail(session(), "other@example.com").value_or(User{}).ID,
            newer.ID);
  EXPECT_EQ(database::CountUsers(session()).value_or(-1), 3);
  EXPECT_EQ(database::CountUsersNamed(session(), "erin").value_or(-1), 1);
}

TEST_F(UserData, ProfileUpdateWritesOnlyThePresentFieldsAndAlwaysTheUpdateTime) {
  const User user = NewAccount("alice", "alice@example.com");
  Raw("UPDATE users SET updated_at = '2000-01-01 00:00:00+00:00'");

  // Only Bio is set: the nickname must stay "nick" and the avatar empty.
  database::ProfileChanges changes;
  changes.Bio = "new bio";
  ASSERT_EQ(database::UpdateProfile(session(), user.ID, changes).value_or(-1), 1);
  EXPECT_EQ(Raw("SELECT nickname, bio, avatar FROM users"),
            (std::vector<std::vector<std::string>>{{"nick", "new bio", ""}}));

  // The update above may have moved the time, so it is set back before trying an empty change set,
  // which still counts as one changed row.
  Raw("UPDATE users SET updated_at = '2000-01-01 00:00:00+00:00'");
  ASSERT_EQ(database::UpdateProfile(session(), user.ID, {}).value_or(-1), 1);
  EXPECT_NE(RawScalar("SELECT updated_at FROM users"), "2000-01-01 00:00:00+00:00");
  EXPECT_EQ(RawScalar("SELECT bio FROM users"), "new bio");
  // Nobody to update: no row changes.
  EXPECT_EQ(database::UpdateProfile(session(), 99, changes).value_or(-1), 0);
}

}  // namespace
