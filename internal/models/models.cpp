/*
 * Turns records into JSON objects. Records made of columns alone go through writeRecord, while
 * User, Comment and MicroPost put keys that no column holds after the column keys. The audience
 * travels down to nested authors and replies, so a public answer blanks owner-only fields at every
 * depth.
 */
#include "internal/models/models.h"

namespace models {
namespace {

template <class T>
void writeRecord(json::Writer& w, const T& record, Audience audience) {
  w.BeginObject();
  WriteColumns(w, record, audience);
  w.EndObject();
}

}  // namespace

// An account without a password (a guest, an imported commenter) proved nothing but a guest
// key: "guest" marks it, so that no client shows its nickname as a registered user's.
void User::WriteJSON(json::Writer& w, Audience audience) const {
  w.BeginObject();
  WriteColumns(w, *this, audience);
  // Derived from Password, which is never written itself, so a user read without its hash would be
  // marked as well.
  if (IsGuest()) w.Key("guest").Bool(true);
  w.EndObject();
}

void Comment::WriteFields(json::Writer& w, Audience audience) const {
  WriteColumns(w, *this, audience);
  // A set value is written even when it is 0 or false; only an empty optional leaves its key out.
  if (ContentHTML) w.Key("content_html").String(*ContentHTML);
  if (Score) w.Key("score").Int(*Score);
  if (MyVote) w.Key("my_vote").Int(*MyVote);
  if (Pinned) w.Key("pinned").Bool(*Pinned);
  // Written even when no author was loaded: its ID of 0 keeps the "guest" key out.
  w.Key("user");
  Author.WriteJSON(w, audience);
  if (!Replies.empty()) {
    w.Key("replies").BeginArray();
    for (const Comment& reply : Replies) reply.WriteJSON(w, audience);
    w.EndArray();
  }
}

void Comment::WriteJSON(json::Writer& w, Audience audience) const {
  w.BeginObject();
  WriteFields(w, audience);
  w.EndObject();
}

void Like::WriteJSON(json::Writer& w, Audience audience) const { writeRecord(w, *this, audience); }

void LikeCount::WriteJSON(json::Writer& w, Audience audience) const {
  writeRecord(w, *this, audience);
}

void PostMeta::WriteJSON(json::Writer& w, Audience audience) const {
  writeRecord(w, *this, audience);
}

void MicroPost::WriteFields(json::Writer& w, Audience audience) const {
  WriteColumns(w, *this, audience);
  if (ContentHTML) w.Key("content_html").String(*ContentHTML);
  w.Key("user");
  Author.WriteJSON(w, audience);
}

void MicroPost::WriteJSON(json::Writer& w, Audience audience) const {
  w.BeginObject();
  WriteFields(w, audience);
  w.EndObject();
}

void MicroPostLike::WriteJSON(json::Writer& w, Audience audience) const {
  writeRecord(w, *this, audience);
}

}  // namespace models
