/*
 * Issues and checks signed tokens in the JWT form, three base64url segments joined by dots.
 * GenerateToken writes the claims as JSON, encodes them behind a fixed header and signs both with
 * the secret. ParseToken goes the other way: it splits, decodes the header and claims, recomputes
 * the signature over the received text, and looks at the times last. The helpers in between
 * convert base64url, JSON members and numeric dates, and report failure as an empty optional or
 * false, which ParseToken turns into an invalid token.
 */
#include "internal/utils/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/text/text.h"

namespace utils {

namespace {

constexpr std::string_view kIssuer = "wrenfold";
// Must name the digest GenerateToken signs with, because ParseToken picks its digest from this
// text.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
// The position of a character is its value; base64URLValue is the reverse and has to agree with
// it.
constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int64_t kSecondsPerHour = 3600;

// Every name a token header may carry; only the HMAC ones can verify with our key.
constexpr std::array<std::string_view, 14> kRegisteredAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "EdDSA", "none"};

using Kind = json::Value::Kind;

// A sum overflows only when both operands have the same sign, so the sign of `b` alone tells which
// limit was passed.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    // An overflowing product has no zero operand, so its direction follows from the two signs:
    // different signs go to the lower limit.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return out;
}

int64_t unixSecondsNow() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string base64URLEncode(std::string_view in) {
  std::string out;
  // The exact length without padding: 1 byte gives 2 characters, 2 give 3, and 3 give 4.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(in[i]) << 16) |
                       (static_cast<uint8_t>(in[i + 1]) << 8) | static_cast<uint8_t>(in[i + 2]);
    out.push_back(kBase64URLAlphabet[(n >> 18) & 63]);
    out.push_back(kBase64URLAlphabet[(n >> 12) & 63]);
    out.push_back(kBase64URLAlphabet[(n >> 6) & 63]);
    out.push_back(kBase64URLAlphabet[n & 63]);
  }
  // One or two bytes are left over. They are placed at the top of the 24 bits, and only the
  // characters that carry their bits are written. For "M" (0x4D) the groups are 19 and 16, giving
  // "TQ".
  const size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    out.push_back(kBase64URLAlphabet[(n >> 18) & 63]);
    out.push_back(kBase64URLAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64URLAlphabet[(n >> 6) & 63]);
  }
  return out;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// URL-safe alphabet without padding: '=' or any other character outside the alphabet fails,
// as does a length that no byte sequence encodes to. Unused low bits of the last character
// are ignored.
std::optional<std::string> base64URLDecode(std::string_view in) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  // The shift may push old bits out at the top. That does no harm, as the type is unsigned and at
  // most the lowest 12 bits are still wanted. For "TQ" it holds 19 * 64 + 16 = 1232 with 12 bits;
  // shifted right by 4 this is 77, or "M", and 4 bits remain unused.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Null for any other name, "none" and the public-key algorithms included; ParseToken rejects the
// token then.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw digest bytes, not hex, so the length depends on the digest: 32 bytes for
// SHA-256, 48 for SHA-384 and 64 for SHA-512.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  // A non-null key pointer even for an empty secret: HMAC() treats null as "reuse the last key".
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(),
           &len) == nullptr) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// Reads U+017F (long s) as 's' and U+212A (Kelvin sign) as 'k', the two non-ASCII
// characters that fold onto ASCII letters; everything else by ASCII case.
bool equalFoldKey(std::string_view a, std::string_view b) {
  auto next = [](std::string_view s, size_t& i) -> int {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xC5 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF) {
      i += 2;
      return 's';
    }
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
        static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      i += 3;
      return 'k';
    }
    i += 1;
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  };
  // Two indexes are needed because equal letters can differ in length: the long s takes two bytes
  // against one for 's'.
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (next(a, i) != next(b, j)) return false;
  }
  // Both texts must be used up, or a key that is only the beginning of the other would match.
  return i == a.size() && j == b.size();
}

enum class Field { None, UserID, Username, Role, Issuer, Subject, Audience, Exp, Nbf, Iat, ID };

constexpr std::array<std::pair<std::string_view, Field>, 10> kClaimKeys = {{
    {"user_id", Field::UserID},
    {"username", Field::Username},
    {"role", Field::Role},
    {"iss", Field::Issuer},
    {"sub", Field::Subject},
    {"aud", Field::Audience},
    {"exp", Field::Exp},
    {"nbf", Field::Nbf},
    {"iat", Field::Iat},
    {"jti", Field::ID},
}};

// Looks for the exact spelling first and only then without regard to case, so "EXP" also fills the
// expiry. Keys that match nothing give None, which decodeClaims passes over.
Field claimField(std::string_view key) {
  for (const auto& [name, field] : kClaimKeys) {
    if (name == key) return field;
  }
  for (const auto& [name, field] : kClaimKeys) {
    if (equalFoldKey(name, key)) return field;
  }
  return Field::None;
}

// Whole seconds of a JSON number; a fraction is cut off, values beyond 64 bits saturate.
int64_t numericDate(std::string_view text) {
  const bool plain_int = text.find_first_of(".eE") == std::string_view::npos;
  if (plain_int) {
    // Integers skip the route through double, which would lose digits above 2^53.
    if (auto v = text::ParseInt64Clamped(text)) return *v;
  }
  // Fractions and exponents come here: "1.5e3" gives 1500 and "12.9" gives 12. The copy supplies
  // the terminating null that strtod needs.
  const double d = std::trunc(std::strtod(std::string(text).c_str(), nullptr));
  // As a double this constant is 2^63, the first value int64 cannot hold. The limits are tested
  // before the cast, since converting a value out of range is undefined; "1e400" reads as infinity
  // and ends here.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool setText(const json::Value& v, std::string& out) {
  // Null leaves `out` as it is, so it does not erase a value from an earlier member with the same
  // key. setTime and setAudience, by contrast, clear theirs.
  if (v.kind == Kind::Null) return true;
  if (v.kind != Kind::String) return false;
  out = v.text;
  return true;
}

bool setTime(const json::Value& v, std::optional<int64_t>& out) {
  if (v.kind == Kind::Null) {
    // A cleared time counts as absent, and ParseToken then skips the check that belongs to it.
    out.reset();
    return true;
  }
  if (v.kind != Kind::Number) return false;
  out = numericDate(v.text);
  return true;
}

bool setAudience(const json::Value& v, std::vector<std::string>& out) {
  switch (v.kind) {
    case Kind::Null:
      out.clear();
      return true;
    case Kind::String:
      // A single audience may be given as plain text; it is stored as a list of one.
      out = {v.text};
      return true;
    case Kind::Array: {
      std::vector<std::string> list;
      for (const auto& item : v.items) {
        if (item.kind != Kind::String) return false;
        list.push_back(item.text);
      }
      out = std::move(list);
      return true;
    }
    default:
      return false;
  }
}

// Decodes the payload into Claims; a member of the wrong type fails the whole token.
std::optional<Claims> decodeClaims(std::string_view payload) {
  auto doc = json::ParseFirst(payload);
  if (!doc) return std::nullopt;
  Claims claims;
  // A payload of JSON null gives the default claims instead of an error.
  if (doc->kind == Kind::Null) return claims;
  if (doc->kind != Kind::Object) return std::nullopt;
  RegisteredClaims& reg = claims.Registered;
  // Several members may lead to the same field, such as "exp" and "EXP"; each is applied in turn,
  // so the later one decides.
  for (const auto& [key, v] : doc->members) {
    bool ok = true;
    switch (claimField(key)) {
      case Field::None:
        break;
      case Field::UserID:
        if (v.kind == Kind::Number) {
          // Only plain digits pass. A negative id, "1.0", "1e3" or a value beyond 64 bits fails
          // the token instead of being rounded or cut.
          auto id = text::ParseDigits(v.text);
          ok = id.has_value();
          if (ok) claims.UserID = *id;
        } else {
          ok = v.kind == Kind::Null;
        }
        break;
      case Field::Username:
        ok = setText(v, claims.Username);
        break;
      case Field::Role:
        ok = setText(v, claims.Role);
        break;
      case Field::Issuer:
        ok = setText(v, reg.Issuer);
        break;
      case Field::Subject:
        ok = setText(v, reg.Subject);
        break;
      case Field::ID:
        ok = setText(v, reg.ID);
        break;
      case Field::Audience:
        ok = setAudience(v, reg.Audience);
        break;
      case Field::Exp:
        ok = setTime(v, reg.ExpiresAt);
        break;
      case Field::Nbf:
        ok = setTime(v, reg.NotBefore);
        break;
      case Field::Iat:
        ok = setTime(v, reg.IssuedAt);
        break;
    }
    // Stops at the first bad member, and the claims filled so far are discarded.
    if (!ok) return std::nullopt;
  }
  return claims;
}

// The header's "alg" when it is a text naming a registered algorithm.
std::optional<std::string> headerAlgorithm(const json::Value& header) {
  const json::Value* alg = nullptr;
  for (const auto& [key, v] : header.members) {
    // Points into `header`, which outlives the loop. Unlike the claim names, this key has to match
    // exactly.
    if (key == "alg") alg = &v;  // a repeated key: the later value wins
  }
  if (alg == nullptr || alg->kind != Kind::String) return std::nullopt;
  for (std::string_view name : kRegisteredAlgorithms) {
    if (alg->text == name) return alg->text;
  }
  return std::nullopt;
}

}  // namespace

JWTManager NewJWTManager(std::string secret, int64_t expire_hours) {
  // The lifetime is taken unchecked. With zero or a negative number of hours, each token is
  // already expired when it is issued.
  return JWTManager(std::move(secret), expire_hours);
}

Result<std::string> JWTManager::GenerateToken(uint64_t user_id, std::string_view username,
                                              std::string_view role) const {
  // A lifetime beyond the 64-bit range of seconds saturates: practically never (or always)
  // expired, instead of wrapping around.
  const int64_t expires_at =
      saturatingAdd(unixSecondsNow(), saturatingMul(expire_hours_, kSecondsPerHour));
  const int64_t issued_at = unixSecondsNow();
  const int64_t not_before = unixSecondsNow();

  // The writer is filled completely, through EndObject, before its text is taken for encoding
  // below.
  json::Writer w;
  w.BeginObject();
  w.Key("user_id").Uint(user_id);
  w.Key("username").String(username);
  w.Key("role").String(role);
  w.Key("iss").String(kIssuer);
  w.Key("exp").Int(expires_at);
  w.Key("nbf").Int(not_before);
  w.Key("iat").Int(issued_at);
  w.EndObject();

  // The signature covers both encoded segments and the dot between them, the same bytes ParseToken
  // takes up to its second dot.
  std::string signing_input = base64URLEncode(kHeader);
  signing_input.push_back('.');
  signing_input += base64URLEncode(w.str());

  auto mac = hmac(EVP_sha256(), secret_, signing_input);
  if (!mac) return std::unexpected(Error{Error::Code::Other, "failed to sign token"});
  signing_input.push_back('.');
  signing_input += base64URLEncode(*mac);
  return signing_input;
}

// Steps in a fixed order, first failure wins: shape, header, claims, algorithm, signature,
// then times. Only the time check can yield ErrExpiredToken, so a token with a bad
// signature is invalid even when it is also expired.
Result<Claims> JWTManager::ParseToken(std::string_view token) const {
  // Built once and returned by every failure except expiry, so the caller cannot tell from the
  // error which step refused the token.
  const std::unexpected<Error> invalid(Error::Invalid(std::string(ErrInvalidToken)));

  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return invalid;
  const size_t dot2 = token.find('.', dot1 + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused before any decoding.
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return invalid;
  }
  const std::string_view header_seg = token.substr(0, dot1);
  const std::string_view payload_seg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view signature_seg = token.substr(dot2 + 1);

  auto header = base64URLDecode(header_seg);
  if (!header) return invalid;
  auto header_doc = json::ParseFirst(*header);
  if (!header_doc || header_doc->kind != Kind::Object) return invalid;

  auto payload = base64URLDecode(payload_seg);
  if (!payload) return invalid;
  auto claims = decodeClaims(*payload);
  if (!claims) return invalid;

  auto alg = headerAlgorithm(*header_doc);
  if (!alg) return invalid;

  auto signature = base64URLDecode(signature_seg);
  if (!signature) return invalid;

  // Our key is a shared secret, so only the HMAC algorithms can verify; "none" never does.
  const EVP_MD* md = hmacDigest(*alg);
  if (md == nullptr) return invalid;
  // Computed over the text as received, not over claims encoded again, so the spacing and member
  // order of the JSON do not matter.
  auto want = hmac(md, secret_, token.substr(0, dot2));
  // The lengths are compared first because CRYPTO_memcmp reads the given number of bytes from both
  // sides. Its running time does not depend on where they differ, so timing does not show how much
  // of a signature was right.
  if (!want || want->size() != signature->size() ||
      CRYPTO_memcmp(want->data(), signature->data(), want->size()) != 0) {
    return invalid;
  }

  const int64_t now = unixSecondsNow();
  // The expiry second itself is already too late: with exp 1000 the token passes at 999 and is
  // expired at 1000. Without the claim this check is skipped.
  if (auto exp = claims->GetExpirationTime(); exp && now >= *exp) {
    return std::unexpected(Error::Invalid(std::string(ErrExpiredToken)));
  }
  // The start second is included, so a token can be used in the second it was issued. One that is
  // too early is reported as invalid, not as expired.
  if (auto nbf = claims->GetNotBefore(); nbf && now < *nbf) return invalid;
  return std::move(*claims);
}

}  // namespace utils
