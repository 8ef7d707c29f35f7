#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/json/writer.h"
#include "internal/models/time.h"

namespace models {

struct Comment;
struct Like;

struct User {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // not written
  std::string Username;
  std::string Email;
  std::string Password;  // bcrypt hash; not written
  std::string Nickname;
  std::string Avatar;
  std::string Role;
  std::string Bio;

  void WriteJSON(json::Writer& w) const;
};

struct Comment {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // not written
  std::string PostID;
  uint64_t UserID = 0;
  std::optional<uint64_t> ParentID;
  std::string Content;
  std::string Status;
  User Author;                   // JSON key "user"; zero when not loaded
  std::vector<Comment> Replies;  // JSON key "replies", left out when empty

  void WriteJSON(json::Writer& w) const;
};

struct Like {
  uint64_t ID = 0;
  Time CreatedAt;
  std::string PostID;
  std::optional<uint64_t> UserID;
  std::string IPHash;  // not written

  void WriteJSON(json::Writer& w) const;
};

struct LikeCount {
  std::string PostID;
  int64_t Count = 0;

  void WriteJSON(json::Writer& w) const;
};

struct PostMeta {
  uint64_t ID = 0;
  std::string PostID;
  int64_t ViewCount = 0;
  int64_t LikeCount = 0;
  Time CreatedAt;
  Time UpdatedAt;

  void WriteJSON(json::Writer& w) const;
};

struct MicroPost {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // not written
  uint64_t UserID = 0;
  std::string Content;
  std::string Images;  // JSON array text
  std::string Tags;    // JSON array text
  bool IsPublic = true;
  User Author;  // JSON key "user"

  // Writes the keys of the object without the braces, so MicroResponse can extend it.
  void WriteFields(json::Writer& w) const;
  void WriteJSON(json::Writer& w) const;
};

struct MicroPostLike {
  uint64_t ID = 0;
  Time CreatedAt;
  uint64_t MicroPostID = 0;
  uint64_t UserID = 0;

  void WriteJSON(json::Writer& w) const;
};

}  // namespace models
