/*
 * Checks the hash that the like handler makes from an address and its salt against fixed digests.
 * The salt is given at construction, so each case builds a handler of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/handlers/like.h"
#include "tests/unit/database/db_test_support.h"

namespace {

// The handler refers to a database handle; the hash itself reads nothing.
class LikeAddressHash : public dbtest::DatabaseTest {};

// Expected digests were computed independently (sha256sum of address followed by salt).
TEST_F(LikeAddressHash, IsLowercaseHexSha256OfAddressThenSalt) {
  struct Case {
    const char* name;
    std::string salt;
    std::string address;
    std::string want;
  };
  const Case cases[] = {
      {"ipv4 with default salt", "quartz-pepper", "127.0.0.1",
       "a267897dffd479a4e2732887352358567ad72155f2d53a6225150650e6b2c30a"},
      {"ipv6 with default salt", "quartz-pepper", "::1",
       "8e14d923033d54e2f3bb735dae56b4722f0ecd25956432a6c0b79a91c88ef526"},
      {"empty address hashes the salt alone", "quartz-pepper", "",
       "7a9a1692ec34cb1f5b132f82c8592fa4953ad2da468da7ab7b6a98e4ef062e24"},
      {"configured salt", "other-salt", "10.0.0.7",
       "6cb0a2fc29ebee9a8864b506d950a3afc7428f6c19c9fcae8cbf202bdbc2d2d6"},
      {"empty salt hashes the address alone", "", "10.0.0.7",
       "130e4daba9786013f48dc2fccf39f91a0b3ec2cfba74ff0b645acf95229df69e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const handlers::LikeHandler handler(*handle_, c.salt);
    EXPECT_EQ(handler.AddressHash(c.address), c.want);
  }
}

}  // namespace
