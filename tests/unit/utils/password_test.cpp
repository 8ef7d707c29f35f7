/*
 * Checks the making and checking of bcrypt hashes. Fixed hashes made elsewhere test the checker on
 * its own; hashes made here are then passed to that checker, so both halves have to agree. The
 * remaining tests cover the edges where bcrypt implementations tend to differ: the version letter,
 * 8-bit characters, the 72-byte limit, NUL bytes and malformed stored text. Making a hash can fail
 * with an error text, while a check answers just true or false.
 */
#include "internal/utils/password.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Published bcrypt vectors (cost 6), computed by other bcrypt implementations.
struct Vector {
  std::string password;
  std::string hash;
};
const Vector kVectors[] = {
    {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
    {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
    {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
    {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
};

TEST(CheckPassword, AcceptsPublishedHashesWhateverTheMinorLetter) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.password);
    EXPECT_TRUE(utils::CheckPassword(v.password, v.hash));
    EXPECT_FALSE(utils::CheckPassword(v.password + "x", v.hash));
    // Only the letter at index 2 changes; salt and digest stay, so the result must stay the same.
    for (char minor : {'b', 'y'}) {
      std::string relabelled = v.hash;
      relabelled[2] = minor;
      EXPECT_TRUE(utils::CheckPassword(v.password, relabelled)) << relabelled;
    }
    // Drops the letter altogether: "$2a$06$" becomes "$2$06$", which makes a stored hash 59
    // characters long instead of 60.
    EXPECT_TRUE(utils::CheckPassword(v.password, "$2" + v.hash.substr(3)));
  }
}

// The minor letter is a label only: every variant is checked as plain bcrypt, including
// 8-bit passwords for which some libraries alter "$2a$" hashes.
TEST(CheckPassword, EightBitPasswordsCheckAsPlainBcrypt) {
  EXPECT_TRUE(
      utils::CheckPassword("\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"));
  EXPECT_TRUE(utils::CheckPassword("\xff\xff\xa3",
                                   "$2a$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"));
  EXPECT_TRUE(utils::CheckPassword("\xff\xff\xa3",
                                   "$2y$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e"));
  // Salt and password are those of the accepted rows above and only the digest differs, so a
  // checker that treated 8-bit characters in another way for this letter would be caught.
  EXPECT_FALSE(utils::CheckPassword(
      "\xff\xff\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85."));
}

TEST(HashPassword, MakesSaltedCost10HashesThatCheck) {
  const std::string password = "pässwörd with spaces";
  auto first = utils::HashPassword(password);
  auto second = utils::HashPassword(password);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // The 60 characters are 7 for version and cost, 22 for the salt and 31 for the digest.
  EXPECT_EQ(first->size(), 60u);
  EXPECT_EQ(first->substr(0, 7), "$2a$10$");
  EXPECT_NE(*first, *second);  // a fresh salt each time
  EXPECT_TRUE(utils::CheckPassword(password, *first));
  EXPECT_TRUE(utils::CheckPassword(password, *second));
  // Differs from the password in the case of its last letter, well past the first bytes.
  EXPECT_FALSE(utils::CheckPassword("pässwörd with spaceS", *first));
  EXPECT_FALSE(utils::CheckPassword("", *first));
}

TEST(HashPassword, RefusesMoreThan72Bytes) {
  const std::string at_limit(72, 'p');
  auto ok = utils::HashPassword(at_limit);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_TRUE(utils::CheckPassword(at_limit, *ok));
  // bcrypt reads 72 key bytes, so longer input checks like its first 72 bytes.
  EXPECT_TRUE(utils::CheckPassword(at_limit + "tail", *ok));
  // With one byte less the check fails, so the 72nd byte does count.
  EXPECT_FALSE(utils::CheckPassword(std::string(71, 'p'), *ok));

  // Making a hash is stricter than checking one: byte 73 would have no effect on the digest, so
  // the password is refused and not silently shortened.
  auto too_long = utils::HashPassword(std::string(73, 'p'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), "bcrypt: password length exceeds 72 bytes");

  // 24 three-byte characters are 72 bytes, 25 are 75.
  std::string han;
  for (int i = 0; i < 24; ++i) han += "\xe4\xb8\xad";
  EXPECT_TRUE(utils::HashPassword(han).has_value());
  EXPECT_FALSE(utils::HashPassword(han + "\xe4\xb8\xad").has_value());
}

TEST(HashPassword, RefusesEmbeddedNulInsteadOfTruncating) {
  auto hash = utils::HashPassword(std::string("abc\0def", 7));
  ASSERT_FALSE(hash.has_value());
  const auto& v = kVectors[2];  // "abc"
  // An implementation that stops at the NUL would see "abc" here and accept the password, so the
  // check has to refuse it as well.
  EXPECT_FALSE(utils::CheckPassword(std::string("abc\0def", 7), v.hash));
}

TEST(CheckPassword, MalformedStoredTextIsFalse) {
  const std::string good = kVectors[2].hash;  // "abc"
  struct Case {
    std::string name;
    std::string hash;
  };
  // Several rows keep the length at 60 so that a length check alone cannot refuse them; the
  // one-digit cost, for example, gets an extra x at the end. Costs 03 and 32 lie just outside
  // bcrypt's range of 4 to 31. Index 10 falls in the salt and index 40 in the digest, and the last
  // row picks a or b so that the character really changes.
  const Case cases[] = {
      {"empty", ""},
      {"plain text", "abc"},
      {"58 characters", good.substr(0, 58)},
      {"one character short", good.substr(0, 59)},
      {"one character more", good + "a"},
      {"no leading dollar", "x" + good.substr(1)},
      {"major version 3", "$3" + good.substr(2)},
      {"minor not a letter", "$21" + good.substr(3)},
      {"cost 03", "$2a$03" + good.substr(6)},
      {"cost 32", "$2a$32" + good.substr(6)},
      {"cost one digit", "$2a$6$" + good.substr(7) + "x"},
      {"cost not digits", "$2a$0x" + good.substr(6)},
      {"no dollar after cost", "$2a$06x" + good.substr(7)},
      {"salt outside the alphabet", good.substr(0, 10) + "!" + good.substr(11)},
      {"changed hash character",
       good.substr(0, 40) + (good[40] == 'a' ? "b" : "a") + good.substr(41)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password is the right one for the unaltered hash, so a true result would mean that the
    // damage went unnoticed.
    EXPECT_FALSE(utils::CheckPassword("abc", c.hash));
  }
}

}  // namespace
