#include "internal/database/mail_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/users.h"
#include "tests/unit/database/db_test_support.h"

namespace {

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kHour = 3'600'000;

class MailLinkData : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    dbtest::DatabaseTest::SetUp();
    ASSERT_TRUE(database::migrateMailLinkTables(session()));
  }

  dbtest::StdoutCapture quiet_;
};

// Eight requests race for one link: exactly one signs in, and the address counts as confirmed.
TEST_F(MailLinkData, ConcurrentRedeemsOfOneLinkSignInOnce) {
  const uint64_t alice = NewUser("alice");
  ASSERT_TRUE(*database::StartEmailLink(session(), alice, "alice@example.com", "h1", kNow,
                                        kNow - kHour, 3, kNow + 1000));
  std::atomic<int> signed_in{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      database::Session s(*handle_);
      auto got = database::RedeemEmailLink(s, "h1", kNow + 1);
      ASSERT_TRUE(got) << got.error();
      if (*got) {
        EXPECT_EQ(**got, alice);
        ++signed_in;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(signed_in.load(), 1);
  EXPECT_TRUE(*database::IsAddressConfirmed(session(), alice, "alice@example.com"));
}

TEST_F(MailLinkData, ExpiredOrUnknownLinksSignNobodyIn) {
  const uint64_t alice = NewUser("alice");
  ASSERT_TRUE(*database::StartEmailLink(session(), alice, "alice@example.com", "h1", kNow,
                                        kNow - kHour, 3, kNow + 1000));
  EXPECT_FALSE(*database::RedeemEmailLink(session(), "h1", kNow + 1000));  // at the instant
  EXPECT_FALSE(*database::RedeemEmailLink(session(), "other", kNow));
  EXPECT_FALSE(*database::IsAddressConfirmed(session(), alice, "alice@example.com"));
}

// Three links per address in the window; used and expired links still count inside it, and
// are removed once they are outside it.
TEST_F(MailLinkData, LinksPerAddressAreCountedInTheirWindow) {
  const uint64_t alice = NewUser("alice");
  auto start = [&](const std::string& hash, int64_t at) {
    return *database::StartEmailLink(session(), alice, "alice@example.com", hash, at, at - kHour, 3,
                                     at + 1000);
  };
  EXPECT_TRUE(start("a", kNow));
  EXPECT_TRUE(*database::RedeemEmailLink(session(), "a", kNow + 1));
  EXPECT_TRUE(start("b", kNow + 10));
  EXPECT_TRUE(start("c", kNow + 20));
  EXPECT_FALSE(start("d", kNow + 30));
  EXPECT_TRUE(*database::StartEmailLink(session(), alice, "bob@example.com", "e", kNow + 30,
                                        kNow + 30 - kHour, 3, kNow + 1030));
  EXPECT_TRUE(start("f", kNow + kHour + 1));  // "a" left the window
  EXPECT_EQ(RawScalar("SELECT count(*) FROM email_link_tokens WHERE token_hash = 'a'"), "0");
}

// An address is asked once per interval and no more once confirmed; a confirmation works
// once, within its lifetime, and ends the address's other waiting confirmations.
TEST_F(MailLinkData, ConfirmationAsksOnceAndConfirmsOnce) {
  const std::string addr = "carol@example.com";
  const uint64_t carol = NewUser("carol");
  auto start = [&](const std::string& hash, int64_t at, int64_t lifetime) {
    return *database::StartAddressConfirmation(session(), carol, addr, hash, at, at - kHour,
                                               at + lifetime);
  };
  EXPECT_TRUE(start("old", kNow, 10));
  EXPECT_FALSE(*database::RedeemAddressConfirmation(session(), "old", kNow + 10));
  EXPECT_TRUE(*database::AddressAskedSince(session(), addr, kNow - 1));
  EXPECT_FALSE(start("again", kNow + 100, kHour * 24));  // asked within the interval
  EXPECT_TRUE(start("next", kNow + kHour + 1, kHour * 24));
  EXPECT_EQ(RawScalar("SELECT count(*) FROM address_confirmations"), "1");  // "old" purged

  auto confirmed = database::RedeemAddressConfirmation(session(), "next", kNow + kHour + 2);
  ASSERT_TRUE(confirmed && *confirmed);
  EXPECT_EQ(**confirmed, addr);
  EXPECT_TRUE(*database::IsAddressConfirmed(session(), carol, addr));
  EXPECT_FALSE(*database::RedeemAddressConfirmation(session(), "next", kNow + kHour + 3));
  EXPECT_FALSE(start("later", kNow + 3 * kHour, kHour));  // confirmed: never asked again
  // The confirmation is carol's: another account with the address is not confirmed by it.
  const uint64_t mallory = NewUser("mallory");
  EXPECT_FALSE(*database::IsAddressConfirmed(session(), mallory, addr));
  EXPECT_TRUE(*database::StartAddressConfirmation(session(), mallory, addr, "m", kNow + 5 * kHour,
                                                  kNow + 4 * kHour, kNow + 6 * kHour));
}

TEST_F(MailLinkData, AccountsByAddressIgnoreCaseAndDeletedOnesOldestFirst) {
  const uint64_t older = NewUser("Case.Twin");
  const uint64_t newer = NewUser("case.twin");
  const uint64_t gone = NewUser("CASE.TWIN");
  NewUser("other");
  Raw("UPDATE users SET deleted_at = '2026-01-01 00:00:00' WHERE id = " + std::to_string(gone));
  auto ids = database::FindAccountsByContactAddress(session(), "CASE.twin@EXAMPLE.com");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{older, newer}));
  EXPECT_EQ(database::FindAccountsByContactAddress(session(), "case.twin@example.com", 1)->size(),
            1u);
  EXPECT_TRUE(database::FindAccountsByContactAddress(session(), "nobody@example.com")->empty());
}

}  // namespace
