#include "internal/models/models.h"

namespace models {
namespace {

void writeTime(json::Writer& w, std::string_view key, const Time& t) {
  w.Key(key).String(FormatRFC3339(t));
}

}  // namespace

void User::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  writeTime(w, "created_at", CreatedAt);
  writeTime(w, "updated_at", UpdatedAt);
  w.Key("username").String(Username);
  w.Key("email").String(Email);
  w.Key("nickname").String(Nickname);
  w.Key("avatar").String(Avatar);
  w.Key("role").String(Role);
  w.Key("bio").String(Bio);
  w.EndObject();
}

void Comment::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  writeTime(w, "created_at", CreatedAt);
  writeTime(w, "updated_at", UpdatedAt);
  w.Key("post_id").String(PostID);
  w.Key("user_id").Uint(UserID);
  w.Key("parent_id");
  if (ParentID) {
    w.Uint(*ParentID);
  } else {
    w.Null();
  }
  w.Key("content").String(Content);
  w.Key("status").String(Status);
  w.Key("user");
  Author.WriteJSON(w);
  if (!Replies.empty()) {
    w.Key("replies").BeginArray();
    for (const Comment& reply : Replies) reply.WriteJSON(w);
    w.EndArray();
  }
  w.EndObject();
}

void Like::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  writeTime(w, "created_at", CreatedAt);
  w.Key("post_id").String(PostID);
  w.Key("user_id");
  if (UserID) {
    w.Uint(*UserID);
  } else {
    w.Null();
  }
  w.EndObject();
}

void LikeCount::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("post_id").String(PostID);
  w.Key("count").Int(Count);
  w.EndObject();
}

void PostMeta::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  w.Key("post_id").String(PostID);
  w.Key("view_count").Int(ViewCount);
  w.Key("like_count").Int(LikeCount);
  writeTime(w, "created_at", CreatedAt);
  writeTime(w, "updated_at", UpdatedAt);
  w.EndObject();
}

void MicroPost::WriteFields(json::Writer& w) const {
  w.Key("id").Uint(ID);
  writeTime(w, "created_at", CreatedAt);
  writeTime(w, "updated_at", UpdatedAt);
  w.Key("user_id").Uint(UserID);
  w.Key("content").String(Content);
  w.Key("images").String(Images);
  w.Key("tags").String(Tags);
  w.Key("is_public").Bool(IsPublic);
  w.Key("user");
  Author.WriteJSON(w);
}

void MicroPost::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  WriteFields(w);
  w.EndObject();
}

void MicroPostLike::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("id").Uint(ID);
  writeTime(w, "created_at", CreatedAt);
  w.Key("micro_post_id").Uint(MicroPostID);
  w.Key("user_id").Uint(UserID);
  w.EndObject();
}

}  // namespace models
