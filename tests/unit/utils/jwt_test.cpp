/*
 * Checks that signed tokens are written in a fixed form and that the parser accepts or refuses
 * them for the right reason. The helpers at the top encode, sign and split tokens without the code
 * under test, so a mistake there cannot cancel itself out. One group of tests takes generated
 * tokens apart; the other builds tokens by hand, including ones the generator would not write, and
 * feeds them to the parser. Both sides share one secret, and the outcome is either claims or one
 * of two error texts.
 */
#include "internal/utils/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/reader.h"

namespace {

constexpr char kSecret[] = "unit-test-secret";

// An independent encoder for building tokens by hand.
std::string b64url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Unread bits collect at the low end of acc. Older bits run off the top on later shifts, which
  // is harmless because acc is unsigned and fewer than 14 bits are pending at a time.
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Left-over bits are filled with zeros on the right and no padding sign follows. For "a",
  // 01100001 gives 011000, which is Y, and the remaining 01 becomes 010000, which is Q, so the
  // result is "YQ".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string unb64url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // There is no validation here: a character outside the alphabet counts as 63, like the
    // underscore. This is good enough for output whose form the tests check in other ways, but not
    // for judging malformed tokens.
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
                                   : 63;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is emitted once eight bits are there, and left-over bits are dropped. "YQ" holds 12
    // bits: the first eight give back "a" and the last four are filler.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf, &len);
  // The digest is raw binary and may contain NUL bytes, so the string is built with the length
  // HMAC reported: 32 bytes for SHA-256, 64 for SHA-512.
  return std::string(reinterpret_cast<char*>(buf), len);
}

// header.payload signed with the given digest (nullptr: the signature segment is `raw_sig`).
std::string sign(std::string_view header, std::string_view payload, const EVP_MD* md = EVP_sha256(),
                 std::string_view key = kSecret, std::string_view raw_sig = "") {
  // The signature covers the encoded text with its dot, not the JSON, so the exact encoding is
  // part of what is signed. The digest is chosen apart from the header's alg, which lets a test
  // make the two disagree.
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + (md ? b64url(mac(md, key, input)) : std::string(raw_sig));
}

int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Empty parts are kept, so a text with n dots gives n + 1 parts and a trailing dot shows up as
  // an empty last part.
  for (size_t dot; (dot = s.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(s.substr(start, dot - start));
  }
  parts.push_back(s.substr(start));
  return parts;
}

int64_t member(const json::Value& obj, std::string_view key) {
  // Takes the first member with this key and reads its number from the source text. A missing key
  // records a failure and returns 0, so the calling test runs on and reports its other mismatches
  // too.
  for (const auto& [k, v] : obj.members) {
    if (k == key) return std::stoll(v.text);
  }
  ADD_FAILURE() << "no member " << key;
  return 0;
}

// Lifetime is in hours, so generated tokens last a week. It plays no part in parsing, which goes
// by the exp in the token; tokens from managers with other lifetimes can therefore be parsed here
// as long as the secret is the same.
const utils::JWTManager kManager = utils::NewJWTManager(kSecret, 168);

constexpr char kHS256[] = R"({"alg":"HS256","typ":"JWT"})";

TEST(GenerateToken, WritesFixedHeaderOrderedPayloadAndHmacSignature) {
  // The clock is read on both sides of the call, so the claims can be checked against a range
  // without assuming that the call stays within one second.
  const int64_t before = now();
  auto token = kManager.GenerateToken(42, "ann \"q\" <b>", "admin");
  const int64_t after = now();
  ASSERT_TRUE(token.has_value()) << token.error();

  auto parts = split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(unb64url(parts[0]), kHS256);
  for (const auto& p : parts) EXPECT_EQ(p.find('='), std::string::npos);

  const std::string payload = unb64url(parts[1]);
  auto doc = json::ParseFirst(payload);
  ASSERT_TRUE(doc.has_value()) << payload;
  const int64_t exp = member(*doc, "exp");
  const int64_t nbf = member(*doc, "nbf");
  const int64_t iat = member(*doc, "iat");
  EXPECT_GE(iat, before);
  EXPECT_LE(iat, after);
  // The bounds allow three separate clock readings, for exp first, then iat, then nbf. If a second
  // ticks over between them, nbf may be one above iat, and exp less the lifetime one below it.
  EXPECT_GE(nbf, iat);
  EXPECT_LE(nbf, after);
  EXPECT_GE(exp - 168 * 3600, before);
  EXPECT_LE(exp - 168 * 3600, iat);
  EXPECT_EQ(payload, R"({"user_id":42,"username":"ann \"q\" \u003cb\u003e","role":"admin",)"
                     R"("iss":"wrenfold","exp":)" +
                         std::to_string(exp) + ",\"nbf\":" + std::to_string(nbf) +
                         ",\"iat\":" + std::to_string(iat) + "}");

  EXPECT_EQ(parts[2], b64url(mac(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));

  auto claims = kManager.ParseToken(*token);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->UserID, 42u);
  EXPECT_EQ(claims->Username, "ann \"q\" <b>");
  EXPECT_EQ(claims->Role, "admin");
  EXPECT_EQ(claims->GetIssuer(), "wrenfold");
  EXPECT_EQ(claims->GetExpirationTime(), exp);
  EXPECT_EQ(claims->GetNotBefore(), nbf);
  EXPECT_EQ(claims->GetIssuedAt(), iat);
}

TEST(GenerateToken, LifetimeOfZeroOrLessIsAlreadyExpiredAndHugeLifetimesSaturate) {
  struct Case {
    const char* name;
    int64_t hours;
    std::optional<std::string_view> want_error;
  };
  // 2562048 hours are about 9.2233728e18 nanoseconds, just above the int64_t limit of about
  // 9.2233720e18; one hour less would still fit. A wrapped product could turn a long lifetime into
  // a past expiry, so large values must saturate. The most negative value must likewise stay in
  // the past and not wrap into the future.
  const Case cases[] = {
      {"zero hours", 0, utils::ErrExpiredToken},
      {"minus one hour", -1, utils::ErrExpiredToken},
      {"most negative", std::numeric_limits<int64_t>::min(), utils::ErrExpiredToken},
      {"beyond nanosecond range", 2562048, std::nullopt},
      {"largest", std::numeric_limits<int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = utils::NewJWTManager(kSecret, c.hours).GenerateToken(1, "u", "user");
    ASSERT_TRUE(token.has_value());
    auto claims = kManager.ParseToken(*token);
    if (c.want_error) {
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error(), *c.want_error);
    } else {
      ASSERT_TRUE(claims.has_value()) << claims.error();
      EXPECT_GT(*claims->GetExpirationTime(), now());
    }
  }
}

TEST(ParseToken, VerificationTable) {
  // One reading serves the whole table. The row with exp equal to t relies on expiry starting at
  // that very second, and it stays expired as the clock moves on.
  const int64_t t = now();
  const std::string future = std::to_string(t + 3600);
  const std::string past = std::to_string(t - 3600);
  const std::string good_payload =
      R"({"user_id":7,"username":"bob","role":"user","exp":)" + future + "}";
  const std::string expired_payload = R"({"user_id":7,"exp":)" + past + "}";
  const std::string good = sign(kHS256, good_payload);
  auto parts = split(good);

  std::string changed_payload = good;
  // Index parts[0].size() is the dot, so adding 3 hits the third character of the payload.
  // Choosing between A and B guarantees a real change whatever stood there.
  changed_payload[parts[0].size() + 3] = changed_payload[parts[0].size() + 3] == 'A' ? 'B' : 'A';
  // Header and signature come from a valid token and only the payload is new, so the text is well
  // formed and must fail on the signature check.
  const std::string forged_payload =
      parts[0] + "." + b64url(R"({"user_id":1,"role":"admin","exp":)" + future + "}") + "." +
      parts[2];
  // Two faults at once show the order of the checks: the signature comes first, so the answer is
  // the invalid error and does not reveal that the token has expired.
  std::string wrong_sig_expired = sign(kHS256, expired_payload, EVP_sha256(), "other-secret");

  struct Case {
    std::string name;
    std::string token;
    std::optional<std::string_view> want_error;  // nullopt: accepted
  };
  const std::string kInvalid(utils::ErrInvalidToken);
  // The rows with a foreign alg carry an otherwise usable payload, so the header alone decides.
  // Expiry is checked before nbf, which is why a token failing both reports expired. The truncated
  // signature still decodes, but to 29 bytes where SHA-256 needs 32. Absent time claims are not
  // checked, and a claim of the wrong type makes the token invalid even when it is correctly
  // signed.
  const Case cases[] = {
      {"HS256", good, std::nullopt},
      {"HS384", sign(R"({"alg":"HS384","typ":"JWT"})", good_payload, EVP_sha384()), std::nullopt},
      {"HS512", sign(R"({"alg":"HS512"})", good_payload, EVP_sha512()), std::nullopt},
      {"alg none, empty signature", sign(R"({"alg":"none"})", good_payload, nullptr),
       utils::ErrInvalidToken},
      {"alg RS256 with an HMAC signature", sign(R"({"alg":"RS256"})", good_payload),
       utils::ErrInvalidToken},
      {"alg EdDSA", sign(R"({"alg":"EdDSA"})", good_payload), utils::ErrInvalidToken},
      {"unregistered alg", sign(R"({"alg":"HS257"})", good_payload), utils::ErrInvalidToken},
      {"alg in lower case", sign(R"({"alg":"hs256"})", good_payload), utils::ErrInvalidToken},
      {"alg missing", sign(R"({"typ":"JWT"})", good_payload), utils::ErrInvalidToken},
      {"alg not text", sign(R"({"alg":256})", good_payload), utils::ErrInvalidToken},
      {"header not an object", sign(R"(["HS256"])", good_payload), utils::ErrInvalidToken},
      {"header not JSON", sign("HS256", good_payload), utils::ErrInvalidToken},
      {"signed with another secret", sign(kHS256, good_payload, EVP_sha256(), "nope"),
       utils::ErrInvalidToken},
      {"HS256 header, HS512 signature", sign(kHS256, good_payload, EVP_sha512()),
       utils::ErrInvalidToken},
      {"two segments", parts[0] + "." + parts[1], utils::ErrInvalidToken},
      {"four segments", good + ".", utils::ErrInvalidToken},
      {"empty text", "", utils::ErrInvalidToken},
      {"padding on the signature", good + "=", utils::ErrInvalidToken},
      {"character outside the alphabet", parts[0] + "." + parts[1] + "+" + "." + parts[2],
       utils::ErrInvalidToken},
      {"changed payload byte", changed_payload, utils::ErrInvalidToken},
      {"other payload under the old signature", forged_payload, utils::ErrInvalidToken},
      {"truncated signature", good.substr(0, good.size() - 4), utils::ErrInvalidToken},
      {"leading space", " " + good, utils::ErrInvalidToken},
      {"expired", sign(kHS256, expired_payload), utils::ErrExpiredToken},
      {"expired with a wrong signature", wrong_sig_expired, utils::ErrInvalidToken},
      {"exp equal to now", sign(kHS256, R"({"exp":)" + std::to_string(t) + "}"),
       utils::ErrExpiredToken},
      {"exp fraction is cut", sign(kHS256, R"({"exp":)" + future + ".9}"), std::nullopt},
      {"no exp at all", sign(kHS256, R"({"user_id":1})"), std::nullopt},
      {"nbf in the future", sign(kHS256, R"({"nbf":)" + future + "}"), utils::ErrInvalidToken},
      {"nbf in the past", sign(kHS256, R"({"nbf":)" + past + "}"), std::nullopt},
      {"expired and not yet valid", sign(kHS256, R"({"exp":)" + past + R"(,"nbf":)" + future + "}"),
       utils::ErrExpiredToken},
      {"another issuer", sign(kHS256, R"({"iss":"someone-else","aud":"x"})"), std::nullopt},
      {"audience as array", sign(kHS256, R"({"aud":["a","b"]})"), std::nullopt},
      {"audience array with a number", sign(kHS256, R"({"aud":["a",1]})"), utils::ErrInvalidToken},
      {"negative user_id", sign(kHS256, R"({"user_id":-1})"), utils::ErrInvalidToken},
      {"fractional user_id", sign(kHS256, R"({"user_id":1.5})"), utils::ErrInvalidToken},
      {"exponent user_id", sign(kHS256, R"({"user_id":1e3})"), utils::ErrInvalidToken},
      {"user_id beyond 64 bits", sign(kHS256, R"({"user_id":18446744073709551616})"),
       utils::ErrInvalidToken},
      {"user_id as text", sign(kHS256, R"({"user_id":"7"})"), utils::ErrInvalidToken},
      {"exp as text", sign(kHS256, R"({"exp":"soon"})"), utils::ErrInvalidToken},
      {"username as number", sign(kHS256, R"({"username":5})"), utils::ErrInvalidToken},
      {"payload an array", sign(kHS256, "[]"), utils::ErrInvalidToken},
      {"payload not JSON", sign(kHS256, "{"), utils::ErrInvalidToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto claims = kManager.ParseToken(c.token);
    if (c.want_error) {
      // This must stop the test when claims hold a value, because calling error() on a successful
      // result is not allowed.
      ASSERT_FALSE(claims.has_value());
      EXPECT_EQ(claims.error(), *c.want_error);
    } else {
      EXPECT_TRUE(claims.has_value()) << claims.error();
    }
  }
}

TEST(ParseToken, DecodesClaimKeysExactlyThenWithoutCase) {
  // Keys match without regard to case, and members apply in the order of the text, so a later
  // spelling overwrites an earlier one. null leaves a field as it was, which keeps exp unset. The
  // fraction of iat is cut to 12, a single audience text becomes a list of one, and the unknown
  // nested object is skipped.
  const std::string token =
      sign(kHS256, R"({"USER_ID":18446744073709551615,"Username":"a","username":"b",)"
                   R"("ROLE":"admin","role":null,"unknown":{"x":[1]},"exp":null,)"
                   R"("iat":12.7,"aud":"solo"})");
  auto claims = kManager.ParseToken(token);
  ASSERT_TRUE(claims.has_value()) << claims.error();
  EXPECT_EQ(claims->UserID, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(claims->Username, "b");  // the later key wins
  EXPECT_EQ(claims->Role, "admin");  // null leaves the earlier value
  EXPECT_FALSE(claims->GetExpirationTime().has_value());
  EXPECT_EQ(claims->GetIssuedAt(), 12);
  EXPECT_EQ(claims->GetAudience(), std::vector<std::string>{"solo"});
}

}  // namespace
