#include "internal/database/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/unit/database/db_test_support.h"

namespace {

class TokenEpochs : public dbtest::DatabaseTest {
 protected:
  void end(uint64_t id, int64_t not_before) {
    auto ok = session().Transaction(
        [&](database::Tx& tx) { return database::EndTokensBefore(tx, id, not_before); });
    ASSERT_TRUE(ok) << ok.error().message;
  }
  std::optional<database::LiveAccount> live(uint64_t id) {
    auto found = database::FindLiveAccount(session(), id);
    EXPECT_TRUE(found.has_value());
    return found.value_or(std::nullopt);
  }

  dbtest::StdoutCapture quiet_;
};

// The look-up gives the stored role and the epoch together, nothing for a deleted or unknown
// account, and an epoch only ever moves forward.
TEST_F(TokenEpochs, LookUpAndEpochsThatNeverMoveBack) {
  const uint64_t alice = NewUser("alice");
  const uint64_t bob = NewUser("bob");
  ASSERT_TRUE(live(alice));
  EXPECT_EQ(live(alice)->Role, "user");
  EXPECT_EQ(live(alice)->TokensNotBefore, std::nullopt);
  EXPECT_EQ(database::FindTokenEpoch(session(), alice).value_or(-1), std::nullopt);

  end(alice, 2000);
  end(alice, 1500);  // an older change recorded late does not revive tokens
  EXPECT_EQ(live(alice)->TokensNotBefore, 2000);
  EXPECT_EQ(database::FindTokenEpoch(session(), alice).value_or(std::nullopt), 2000);
  end(alice, 2500);
  EXPECT_EQ(live(alice)->TokensNotBefore, 2500);
  EXPECT_EQ(live(bob)->TokensNotBefore, std::nullopt);

  Raw("UPDATE users SET role = 'admin' WHERE id = " + std::to_string(bob));
  EXPECT_EQ(live(bob)->Role, "admin");
  Raw("UPDATE users SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE id = " +
      std::to_string(bob));
  EXPECT_FALSE(live(bob));
  EXPECT_FALSE(live(999));
}

// A second migration finds the table and changes nothing.
TEST_F(TokenEpochs, MigrationCreatesTheTableOnce) {
  end(NewUser("carol"), 10);
  ASSERT_TRUE(database::MigrateTokenEpochs(session()));
  EXPECT_EQ(RawScalar("SELECT count(*) FROM user_token_epochs"), "1");
}

}  // namespace
