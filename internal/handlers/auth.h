#pragma once

#include "internal/http/context.h"
#include "internal/utils/jwt.h"

namespace handlers {

class AuthHandler {
 public:
  explicit AuthHandler(const utils::JWTManager& jwt) : jwtManager_(jwt) {}

  void Register(http::Context& ctx) const;
  void Login(http::Context& ctx) const;
  void GetCurrentUser(http::Context& ctx) const;
  void GetProfile(http::Context& ctx) const;
  void UpdateProfile(http::Context& ctx) const;

 private:
  const utils::JWTManager& jwtManager_;
};

inline AuthHandler NewAuthHandler(const utils::JWTManager& jwt) { return AuthHandler(jwt); }

}  // namespace handlers
