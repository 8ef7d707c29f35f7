#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/http/context.h"
#include "internal/utils/result.h"

namespace handlers {

class LikeHandler {
 public:
  // `salt` is appended to the client address before hashing (IP_HASH_SALT).
  explicit LikeHandler(std::string salt) : salt_(std::move(salt)) {}

  void ToggleLike(http::Context& ctx) const;
  void GetLikeStatus(http::Context& ctx) const;

  // SHA-256 of address + salt, 64 lowercase hex digits; Error::Other when OpenSSL fails.
  utils::Result<std::string> AddressHash(std::string_view address) const;

 private:
  int64_t getLikeCount(std::string_view post_id) const;

  std::string salt_;
};

}  // namespace handlers
