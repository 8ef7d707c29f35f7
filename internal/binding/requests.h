#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.h"

namespace binding {

struct RegisterRequest {
  std::string Username;  // required,min=3,max=50
  std::string Email;     // required,email
  std::string Password;  // required,min=6,max=50
  std::string Nickname;
};

struct LoginRequest {
  std::string Username;  // required
  std::string Password;  // required
};

struct UpdateProfileRequest {
  std::string Nickname;  // max=1000
  std::string Avatar;    // max=2000
  std::string Bio;       // max=10000
};

struct CreateCommentRequest {
  std::string PostID;                // required,max=500
  std::optional<uint64_t> ParentID;  // at most 9223372036854775807, the largest stored id
  std::string Content;               // required,min=1,max=2000
};

// A comment by a visitor without an account (GUEST_COMMENTS=on).
struct GuestCommentRequest {
  std::string PostID;  // required
  std::optional<uint64_t> ParentID;
  std::string Content;   // required,min=1,max=2000
  std::string Nickname;  // required,min=1,max=50
  std::string Email;     // required,email
  // The key an earlier guest answer gave; empty for a first comment.
  std::string GuestKey;
};

// A new text for a comment (COMMENT_EDIT_MINUTES above 0).
struct UpdateCommentRequest {
  std::string Content;  // required,min=1,max=2000
};

// The address a sign-in link is asked for (EMAIL_LOGIN=on).
struct EmailLinkRequest {
  std::string Email;  // required,email
};

// The token of a mailed sign-in link.
struct EmailLinkRedeemRequest {
  std::string Token;  // required,max=100
};

// An administrator's decision on a comment; the handler checks the value.
struct CommentStatusRequest {
  std::string Status;  // no rule: the handler names the values it takes
  // The comment's "updated_at" as the administrator read it (RFC 3339); empty when not sent.
  std::string UpdatedAt;
};

struct LikeRequest {
  std::string PostID;  // required,max=500
};

struct CreateMicroRequest {
  std::string Content;              // required,max=2000
  std::vector<std::string> Images;  // max=20,dive,max=2000; absent and null leave it empty
  std::vector<std::string> Tags;    // max=20,dive,max=100
  bool IsPublic = false;
};

struct UpdateMicroRequest {
  std::string Content;              // required,max=2000
  std::vector<std::string> Images;  // max=20,dive,max=2000
  std::vector<std::string> Tags;    // max=20,dive,max=100
  bool IsPublic = false;
};

// Decodes the first JSON value of `body` into the record and validates it.
// Returns the text of the 400 answer on failure, nothing on success.
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, RegisterRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, LoginRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, UpdateProfileRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, CreateCommentRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, GuestCommentRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, UpdateCommentRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, CommentStatusRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, EmailLinkRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, EmailLinkRedeemRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, LikeRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, CreateMicroRequest& out);
[[nodiscard]] std::optional<std::string> Bind(std::string_view body, UpdateMicroRequest& out);

// The same as a new record: Error::Invalid with the text of the 400 answer on failure.
template <class Request>
utils::Result<Request> Bind(std::string_view body) {
  Request out;
  if (auto message = Bind(body, out)) return std::unexpected(utils::Error::Invalid(*message));
  return out;
}

// The e-mail form accepted by the `email` rule.
bool IsEmail(std::string_view text);

}  // namespace binding
