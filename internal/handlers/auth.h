#pragma once

#include <utility>

#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/utils/jwt.h"

namespace handlers {

// Accounts and tokens. Refers to the database handle and the token service, which must outlive
// it; holds no state of its own, so one object serves every request thread (each request
// runs on a Session of its own).
class AuthHandler {
 public:
  // `images` limits the hosts an avatar link may point to.
  AuthHandler(database::Handle& db, const utils::JWTManager& jwt, config::ImageConfig images = {})
      : db_(db), jwtManager_(jwt), images_(std::move(images)) {}

  void Register(http::Context& ctx) const;
  void Login(http::Context& ctx) const;
  void GetCurrentUser(http::Context& ctx) const;
  void GetProfile(http::Context& ctx) const;
  void UpdateProfile(http::Context& ctx) const;

 private:
  database::Handle& db_;
  const utils::JWTManager& jwtManager_;
  config::ImageConfig images_;
};

inline AuthHandler NewAuthHandler(database::Handle& db, const utils::JWTManager& jwt,
                                  config::ImageConfig images = {}) {
  return AuthHandler(db, jwt, std::move(images));
}

}  // namespace handlers
