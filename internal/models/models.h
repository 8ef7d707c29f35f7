/*
 * Holds the rows of the tables as plain structs, each followed by a Descriptor that ties column
 * names and JSON keys to members. WriteColumns walks kColumns, and the type of each member picks
 * its JSON form, so a new column needs both a member and an entry at its place in the table.
 * Members without an entry, such as Author, Replies or ContentHTML, are not columns: the WriteJSON
 * and WriteFields methods add them by hand.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/json/writer.h"
#include "internal/models/columns.h"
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
  std::string Email;     // "" in the public form
  std::string Password;  // bcrypt hash; not written
  std::string Nickname;
  std::string Avatar;
  std::string Role;
  std::string Bio;

  // No password: a guest or an imported commenter, who can never log in with one.
  bool IsGuest() const { return ID != 0 && Password.empty(); }
  // The default is the owner's form, which shows the e-mail address; an answer for others must
  // pass Audience::Public itself.
  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

// Must follow the complete struct, because the table takes the addresses of its members.
template <>
struct Descriptor<User> {
  static constexpr std::string_view kTable = "users";
  // The order here is also the order of the JSON keys. Email and password name their initializers
  // because they set a flag behind the three usual values: owner_only blanks the text in the
  // public form but keeps the key, while an empty JSON key drops the column from both forms.
  static constexpr Column<User> kColumns[] = {
      {"id", "id", &User::ID},
      {"created_at", "created_at", &User::CreatedAt},
      {"updated_at", "updated_at", &User::UpdatedAt},
      {"deleted_at", "", &User::DeletedAt},
      {"username", "username", &User::Username},
      {.name = "email", .json = "email", .field = &User::Email, .owner_only = true},
      {.name = "password", .json = "", .field = &User::Password, .secret = true},
      {"nickname", "nickname", &User::Nickname},
      {"avatar", "avatar", &User::Avatar},
      {"role", "role", &User::Role},
      {"bio", "bio", &User::Bio},
  };
};

// Replies are held by value, so a comment owns its whole subtree and copying it copies every reply
// below.
struct Comment {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // not written
  std::string PostID;
  uint64_t UserID = 0;
  // Empty is written as null, not left out, unlike the optional members further down that are not
  // columns.
  std::optional<uint64_t> ParentID;
  std::string Content;
  std::string Status;
  // Filled separately from UserID; the JSON has both "user_id" and "user", and nothing here checks
  // that they agree.
  User Author;                   // JSON key "user"; zero when not loaded
  std::vector<Comment> Replies;  // JSON key "replies", left out when empty

  // The members of the JSON form without the braces, for answers that add keys of their own.
  void WriteFields(json::Writer& w, Audience audience = Audience::Owner) const;
  // Kept in tables of their own and written only when their setting loaded them.
  std::optional<std::string> ContentHTML;  // "content_html": the rendered Markdown
  // Empty means not loaded and leaves the key out, whereas a loaded 0 is written as "score":0.
  std::optional<int64_t> Score;            // "score": up-votes less down-votes
  std::optional<int64_t> MyVote;           // "my_vote": the caller's vote, 1, -1 or 0
  std::optional<bool> Pinned;              // "pinned"

  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<Comment> {
  static constexpr std::string_view kTable = "comments";
  // Covers only what the comments table stores. ContentHTML, Score, MyVote and Pinned must stay
  // out, since an entry here would name a column of this table.
  static constexpr Column<Comment> kColumns[] = {
      {"id", "id", &Comment::ID},
      {"created_at", "created_at", &Comment::CreatedAt},
      {"updated_at", "updated_at", &Comment::UpdatedAt},
      {"deleted_at", "", &Comment::DeletedAt},
      {"post_id", "post_id", &Comment::PostID},
      {"user_id", "user_id", &Comment::UserID},
      {"parent_id", "parent_id", &Comment::ParentID},
      {"content", "content", &Comment::Content},
      {"status", "status", &Comment::Status},
  };
};

// PostID is text, while MicroPostLike refers to its post by number, so the two kinds of like
// cannot share a key type.
struct Like {
  uint64_t ID = 0;
  Time CreatedAt;
  std::string PostID;
  // Without a user the JSON still has "user_id", with the value null.
  std::optional<uint64_t> UserID;
  // The empty JSON key in the descriptor keeps it out of the owner's form too.
  std::string IPHash;  // not written

  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<Like> {
  static constexpr std::string_view kTable = "likes";
  static constexpr Column<Like> kColumns[] = {
      {"id", "id", &Like::ID},
      {"created_at", "created_at", &Like::CreatedAt},
      {"post_id", "post_id", &Like::PostID},
      {"user_id", "user_id", &Like::UserID},
      {"ip_hash", "", &Like::IPHash},
  };
};

// Has no ID or times of its own: a row is just a post and its number.
struct LikeCount {
  std::string PostID;
  int64_t Count = 0;

  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<LikeCount> {
  static constexpr std::string_view kTable = "like_counts";
  static constexpr Column<LikeCount> kColumns[] = {
      {"post_id", "post_id", &LikeCount::PostID},
      {"count", "count", &LikeCount::Count},
  };
};

struct PostMeta {
  uint64_t ID = 0;
  std::string PostID;
  int64_t ViewCount = 0;
  // Inside this struct the name hides the type LikeCount, so the type would have to be written
  // models::LikeCount here. In the descriptor, &PostMeta::LikeCount is this member.
  int64_t LikeCount = 0;
  Time CreatedAt;
  Time UpdatedAt;

  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<PostMeta> {
  static constexpr std::string_view kTable = "post_meta";
  static constexpr Column<PostMeta> kColumns[] = {
      {"id", "id", &PostMeta::ID},
      {"post_id", "post_id", &PostMeta::PostID},
      {"view_count", "view_count", &PostMeta::ViewCount},
      {"like_count", "like_count", &PostMeta::LikeCount},
      {"created_at", "created_at", &PostMeta::CreatedAt},
      {"updated_at", "updated_at", &PostMeta::UpdatedAt},
  };
};

struct MicroPost {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // not written
  uint64_t UserID = 0;
  std::string Content;
  // Written as a JSON string, not as an array: the text ["a"] reaches the client as "[\"a\"]" and
  // has to be parsed once more there. Tags works the same way.
  std::string Images;  // JSON array text
  std::string Tags;    // JSON array text
  // A post is public unless the code that fills it says otherwise. WriteFields writes the flag but
  // does not filter by it.
  bool IsPublic = true;
  User Author;                             // JSON key "user"
  std::optional<std::string> ContentHTML;  // "content_html", with COMMENT_FORMAT=markdown

  // Writes the keys of the object without the braces, so MicroResponse can extend it.
  void WriteFields(json::Writer& w, Audience audience = Audience::Owner) const;
  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<MicroPost> {
  static constexpr std::string_view kTable = "micro_posts";
  static constexpr Column<MicroPost> kColumns[] = {
      {"id", "id", &MicroPost::ID},
      {"created_at", "created_at", &MicroPost::CreatedAt},
      {"updated_at", "updated_at", &MicroPost::UpdatedAt},
      {"deleted_at", "", &MicroPost::DeletedAt},
      {"user_id", "user_id", &MicroPost::UserID},
      {"content", "content", &MicroPost::Content},
      {"images", "images", &MicroPost::Images},
      {"tags", "tags", &MicroPost::Tags},
      {"is_public", "is_public", &MicroPost::IsPublic},
  };
};

struct MicroPostLike {
  uint64_t ID = 0;
  Time CreatedAt;
  uint64_t MicroPostID = 0;
  // Not optional, unlike the user of a Like, so the JSON has a number here and never null.
  uint64_t UserID = 0;

  void WriteJSON(json::Writer& w, Audience audience = Audience::Owner) const;
};

template <>
struct Descriptor<MicroPostLike> {
  static constexpr std::string_view kTable = "micro_post_likes";
  static constexpr Column<MicroPostLike> kColumns[] = {
      {"id", "id", &MicroPostLike::ID},
      {"created_at", "created_at", &MicroPostLike::CreatedAt},
      {"micro_post_id", "micro_post_id", &MicroPostLike::MicroPostID},
      {"user_id", "user_id", &MicroPostLike::UserID},
  };
};

}  // namespace models
