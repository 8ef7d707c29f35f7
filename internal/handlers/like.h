#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/utils/result.h"

namespace handlers {

// Article likes. Refers to the database handle, which must outlive it; one object serves every
// request thread (each request runs on a Session of its own).
class LikeHandler {
 public:
  // `salt` is appended to the client address before hashing (IP_HASH_SALT).
  LikeHandler(database::Handle& db, std::string salt) : db_(db), salt_(std::move(salt)) {}

  void ToggleLike(http::Context& ctx) const;
  void GetLikeStatus(http::Context& ctx) const;

  // SHA-256 of address + salt, 64 lowercase hex digits; Error::Other when OpenSSL fails.
  utils::Result<std::string> AddressHash(std::string_view address) const;

 private:
  int64_t getLikeCount(database::Session& session, std::string_view post_id) const;

  database::Handle& db_;
  std::string salt_;
};

}  // namespace handlers
