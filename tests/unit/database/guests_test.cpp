#include "internal/database/guests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "internal/database/comments.h"
#include "internal/database/store.h"
#include "internal/database/users.h"
#include "tests/unit/database/db_test_support.h"

namespace {

class GuestData : public dbtest::DatabaseTest {
 protected:
  database::NewGuest guest(const std::string& nickname, const std::string& email,
                           const std::string& hash) {
    return {nickname, email, email, std::string(64 - hash.size(), '0') + hash};
  }
  dbtest::StdoutCapture quiet_;
};

TEST(GuestPlaceholders, AreUnderInvalidAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string email = database::GuestPlaceholderEmail();
    EXPECT_TRUE(email.starts_with("guest-") && email.ends_with("@guest.invalid")) << email;
    EXPECT_TRUE(database::IsPlaceholderEmail(email));
    EXPECT_TRUE(seen.insert(email).second) << email;
    const std::string name = database::GuestPlaceholderUsername();
    EXPECT_EQ(name.size(), 22u) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  for (const char* real : {"a@example.com", "guest.invalid", "@guest.invalid", "x@notguest.invalid",
                           "x@guest.invalid.example"}) {
    EXPECT_FALSE(database::IsPlaceholderEmail(real)) << real;
  }
  EXPECT_TRUE(database::IsPlaceholderEmail("0123@import.invalid"));
}

// A guest is found by its key alone, with its contact address; a key of nobody, of a deleted
// account or of one that was given a password finds nothing.
TEST_F(GuestData, KeyFindsTheGuestWithItsContact) {
  auto dana = database::CreateGuest(session(), guest("Dana", "dana@example.com", "1"));
  ASSERT_TRUE(dana) << dana.error().message;
  EXPECT_EQ(dana->Email, "dana@example.com");
  EXPECT_TRUE(dana->IsGuest());
  EXPECT_TRUE(RawScalar("SELECT email FROM users WHERE id = " + std::to_string(dana->ID))
                  .ends_with("@guest.invalid"));
  auto again = database::FindGuestByKey(session(), guest("", "", "1").key_hash);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->ID, dana->ID);
  EXPECT_EQ(again->Email, "dana@example.com");
  EXPECT_TRUE(
      database::FindGuestByKey(session(), guest("", "", "2").key_hash).error().IsNotFound());

  ASSERT_TRUE(
      database::UpdateGuest(session(), dana->ID, "Dana B.", "b@example.com", "b@example.com"));
  again = database::FindGuestByKey(session(), guest("", "", "1").key_hash);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Nickname, "Dana B.");
  EXPECT_EQ(again->Email, "b@example.com");

  auto eve = database::CreateGuest(session(), guest("Eve", "e@example.com", "3"));
  ASSERT_TRUE(eve);
  Raw("UPDATE users SET password = 'hash' WHERE id = " + std::to_string(eve->ID));
  EXPECT_TRUE(
      database::FindGuestByKey(session(), guest("", "", "3").key_hash).error().IsNotFound());
  ASSERT_TRUE(database::Delete<models::User>(session(), dana->ID));
  EXPECT_TRUE(
      database::FindGuestByKey(session(), guest("", "", "1").key_hash).error().IsNotFound());
}

// Authors loaded with comments carry the contact address when they have no password, and the
// stored address otherwise.
TEST_F(GuestData, AuthorsOfCommentsCarryTheContactAddress) {
  auto g = database::CreateGuest(session(), guest("Gil", "gil@example.com", "4"));
  ASSERT_TRUE(g);
  const uint64_t reg = NewUser("reg");
  std::vector<models::Comment> comments(3);
  comments[0].UserID = g->ID;
  comments[1].UserID = reg;
  comments[2].UserID = g->ID;
  (void)database::LoadAuthors(session(), comments);
  EXPECT_EQ(comments[0].Author.Email, "gil@example.com");
  EXPECT_EQ(comments[1].Author.Email, "reg@example.com");
  EXPECT_EQ(comments[2].Author.Email, "gil@example.com");

  // Given a password later (wrenfold-admin user set-password), the account keeps its
  // placeholder in users.email: the contact still stands in for it.
  Raw("UPDATE users SET password = 'hash' WHERE id = " + std::to_string(g->ID));
  (void)database::LoadAuthors(session(), comments);
  EXPECT_EQ(comments[0].Author.Email, "gil@example.com");
  EXPECT_FALSE(comments[0].Author.IsGuest());
}

// The migration's move: every password-less account (deleted ones too) gets a placeholder,
// its address goes to the contacts once, an existing contact is kept, and accounts with a
// password are untouched.
TEST_F(GuestData, MoveGuestAddressesLeavesNoRealAddressInPasswordlessAccounts) {
  Raw("INSERT INTO users (username, email, password) VALUES ('g1', 'G1@example.com', ''), "
      "('g2', 'g2@example.com', ''), ('reg', 'reg@example.com', 'hash'), "
      "('imp', 'abc@import.invalid', '')");
  Raw("UPDATE users SET deleted_at = '2020-01-01 00:00:00+00:00' WHERE username = 'g2'");
  auto moved = database::MoveGuestAddresses(session());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(Raw("SELECT u.username, c.email, c.email_key FROM guest_contacts c JOIN users u ON "
                "u.id = c.user_id ORDER BY u.id"),
            (std::vector<std::vector<std::string>>{{"g1", "G1@example.com", "g1@example.com"},
                                                   {"g2", "g2@example.com", "g2@example.com"}}));
  EXPECT_EQ(RawScalar("SELECT count(*) FROM users WHERE email LIKE '%@guest.invalid'"), "2");
  EXPECT_EQ(RawScalar("SELECT email FROM users WHERE username = 'reg'"), "reg@example.com");
  EXPECT_EQ(RawScalar("SELECT email FROM users WHERE username = 'imp'"), "abc@import.invalid");
  EXPECT_EQ(*database::MoveGuestAddresses(session()), 0);
  // The address is free for a registration now, in any case.
  EXPECT_TRUE(database::FindUserByFoldedEmail(session(), "g1@example.com").error().IsNotFound());
}

}  // namespace
