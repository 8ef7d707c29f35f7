#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/utils/result.h"

namespace utils {

// Names fixed by the token service's contract, hence not kName.
// NOLINTBEGIN(readability-identifier-naming)
inline constexpr std::string_view ErrInvalidToken = "invalid token";
inline constexpr std::string_view ErrExpiredToken = "token has expired";
// NOLINTEND(readability-identifier-naming)

struct RegisteredClaims {
  std::string Issuer;                 // "iss"
  std::string Subject;                // "sub"
  std::vector<std::string> Audience;  // "aud"
  std::optional<int64_t> ExpiresAt;   // "exp", unix seconds
  std::optional<int64_t> NotBefore;   // "nbf"
  std::optional<int64_t> IssuedAt;    // "iat"
  std::string ID;                     // "jti"
};

struct Claims {
  uint64_t UserID = 0;
  std::string Username;
  std::string Role;
  RegisteredClaims Registered;

  std::optional<int64_t> GetExpirationTime() const { return Registered.ExpiresAt; }
  std::optional<int64_t> GetIssuedAt() const { return Registered.IssuedAt; }
  std::optional<int64_t> GetNotBefore() const { return Registered.NotBefore; }
  const std::string& GetIssuer() const { return Registered.Issuer; }
  const std::string& GetSubject() const { return Registered.Subject; }
  const std::vector<std::string>& GetAudience() const { return Registered.Audience; }
};

// Whether a token issued at `issued_at` (its "iat"; a token without one counts as older than
// anything) was issued before `not_before`, an account's token epoch in unix seconds.
inline bool IssuedBefore(const std::optional<int64_t>& issued_at, int64_t not_before) {
  return !issued_at || *issued_at < not_before;
}

class JWTManager {
 public:
  // Tokens signed with `secret`, valid for `expire_hours` from their issue.
  JWTManager(std::string secret, int64_t expire_hours)
      : secret_(std::move(secret)), expire_hours_(expire_hours) {}

  // The signed token; Error::Other "failed to sign token" when signing fails.
  Result<std::string> GenerateToken(uint64_t user_id, std::string_view username,
                                    std::string_view role) const;
  // Verified claims, or Error::Invalid with the message exactly ErrExpiredToken or
  // ErrInvalidToken.
  Result<Claims> ParseToken(std::string_view token) const;

 private:
  std::string secret_;
  int64_t expire_hours_;
};

JWTManager NewJWTManager(std::string secret, int64_t expire_hours);

}  // namespace utils
