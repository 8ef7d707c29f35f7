// The comment section's reader features: Markdown, votes and pins, each switched on by its own
// setting (config::CommentConfig) and kept in tables of its own (database/comment_features.h).
#include "internal/database/comment_features.h"

#include <string>
#include <string_view>

#include "internal/binding/params.h"
#include "internal/database/comments.h"
#include "internal/database/db.h"
#include "internal/database/guests.h"
#include "internal/handlers/answers.h"
#include "internal/handlers/comment.h"
#include "internal/json/reader.h"
#include "internal/json/writer.h"
#include "internal/text/markdown.h"
#include "internal/text/text.h"

namespace handlers {
namespace {

using Votes = config::CommentConfig::Votes;

constexpr std::string_view kApproved = "approved";
constexpr std::string_view kBadVote = "value must be 1, -1 or 0";
constexpr std::string_view kUpOnly = "only up-votes are taken";
constexpr std::string_view kBadPin = "pinned must be true or false";

// The member `key` of a JSON object body, when the body is one.
const json::Value* member(const json::Value& body, std::string_view key) {
  // A body that is an array or a bare value gives nullptr, the same as an absent member, so
  // callers answer both with one 400 and need no check of the body's kind.
  if (body.kind != json::Value::Kind::Object) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [name, value] : body.members) {
    if (name == key) found = &value;  // the last of duplicates, as the binder takes it
  }
  return found;
}

// Matches the number's text instead of converting it, so a number whose text is 1.0 or -0 is
// refused with everything else but the three spellings. The 0 that takes a vote back is a valid
// result: callers must test whether a value is present, not whether it is non-zero.
std::optional<int64_t> voteValue(const json::Value* v) {
  if (v == nullptr || v->kind != json::Value::Kind::Number) return std::nullopt;
  if (v->text == "1") return 1;
  if (v->text == "-1") return -1;
  if (v->text == "0") return 0;
  return std::nullopt;
}

}  // namespace

void CommentHandler::storeRendered(database::Session& session, models::Comment& comment) const {
  if (!settings_.Markdown) return;
  std::string html = text::RenderMarkdown(comment.Content);
  // ContentHTML is set only once the write has succeeded, so the answer does not show a rendered
  // form that a later read would not find. The text is moved from only after the store has used
  // it.
  if (database::StoreCommentHTML(session, comment.ID, html)) comment.ContentHTML = std::move(html);
}

void CommentHandler::loadRendered(database::Session& session, models::Comment& comment) const {
  if (!settings_.Markdown) return;
  // The loader works on a list, so the comment is copied into a list of one. Only ContentHTML is
  // taken back, which leaves the caller's other fields as they were.
  std::vector<models::Comment> one{comment};
  if (database::LoadCommentHTML(session, one)) comment.ContentHTML = one.front().ContentHTML;
}

utils::Result<void> CommentHandler::decorate(database::Session& session,
                                             std::vector<models::Comment>& comments,
                                             uint64_t voter) const {
  // The initialisers are positional and the first three are all switches, so a swapped pair would
  // still compile: keep them in the field order of FeatureLoad.
  const database::FeatureLoad load{settings_.Markdown, settings_.Voting != Votes::Off,
                                   settings_.Pins, voter};
  return database::LoadCommentFeatures(session, comments, load);
}

uint64_t CommentHandler::readerOf(const http::Context& ctx, database::Session& session) const {
  if (settings_.Voting == Votes::Off) return 0;
  // A bearer token, or "Guest <key>", as for the author's own held comments.
  if (const uint64_t caller = listCaller(ctx, session); caller != 0) return caller;
  // The form is checked before hashing, so a malformed key costs no statement. The look-up goes by
  // hash because the key itself is not stored. An unknown key or a failed look-up falls through to
  // 0, and the list is then shown as to an anonymous reader instead of failing.
  if (auto key = ctx.Header("X-Guest-Key"); key && IsGuestKeyForm(*key)) {
    if (auto guest = database::FindGuestByKey(session, HashGuestKey(*key))) return guest->ID;
  }
  return 0;
}

// Has three outcomes: nullopt refuses the value, an empty string keeps the list's own order, and
// other text replaces it. With votes on and pins off, "best" gives the kBest order, "" gives the
// empty string and "top" gives nullopt. With votes off the value is ignored, so "top" gives the
// empty string, or newest first with pins when those are on.
std::optional<std::string> CommentHandler::listOrder(std::string_view sort) const {
  const bool votes = settings_.Voting != Votes::Off;
  database::CommentSort by = database::CommentSort::kNewest;
  if (votes && sort == "oldest") {
    by = database::CommentSort::kOldest;
  } else if (votes && sort == "best") {
    by = database::CommentSort::kBest;
  } else if (votes && !sort.empty() && sort != "newest") {
    return std::nullopt;
  } else if (!settings_.Pins && (!votes || sort.empty())) {
    return std::string();  // the list's own order
  }
  return database::CommentListOrder(by, settings_.Pins);
}

// One vote per account and comment, changed by voting again; 0 takes it back. Only approved
// comments that are listed take votes.
void CommentHandler::VoteComment(http::Context& ctx) const {
  database::Session session(db_);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  auto body = json::ParseFirst(ctx.Body());
  if (!body) {
    ctx.Error(400, body.error());
    return;
  }
  const auto value = voteValue(member(*body, "value"));
  if (!value) {
    ctx.Error(400, kBadVote);
    return;
  }
  // Only -1 is refused here. In up-only mode 0 still passes, so a reader can withdraw a vote.
  if (*value < 0 && settings_.Voting == Votes::UpOnly) {
    ctx.Error(400, kUpOnly);
    return;
  }
  // An ID of 0 means that no account was read from a token, and only then is guest_key looked at.
  // A signed-in caller's guest_key is therefore ignored, and the vote counts for the account.
  uint64_t voter = CallerOf(ctx).ID;
  if (voter == 0) {
    const json::Value* key = member(*body, "guest_key");
    if (key == nullptr || key->kind != json::Value::Kind::String || !IsGuestKeyForm(key->text)) {
      ctx.Error(401, "sign in or give a guest key to vote");
      return;
    }
    auto guest = database::FindGuestByKey(session, HashGuestKey(key->text));
    if (!guest) {
      AnswerLookupFailure(ctx, guest.error(), 401, "guest_key is not a key this server gave");
      return;
    }
    voter = guest->ID;
  }
  auto comment = database::FindComment(session, *id);
  // A comment that is not approved is turned into the not-found error, so its answer is the same
  // 404 as for an unknown id and does not reveal that a held comment exists.
  if (comment && comment->Status != kApproved) {
    comment = std::unexpected(database::DbError::NotFound());
  }
  if (!comment) {
    AnswerLookupFailure(ctx, comment.error(), 404, "comment not found");
    return;
  }
  // The score and my_vote in the answer come from this call's tally, so no separate count is read
  // afterwards.
  auto tally = database::CastCommentVote(session, comment->ID, voter, *value);
  if (!tally) {
    ctx.Error(500, "failed to vote");
    return;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("comment_id").Uint(comment->ID);
  w.Key("score").Int(tally->score);
  w.Key("my_vote").Int(tally->vote);
  w.EndObject();
  ctx.JSON(200, w.Take());
}

// Only an approved top-level comment is pinned; a fourth pin on one article is refused with 409
// until another is unpinned. Unpinning works whatever the comment's state.
void CommentHandler::PinComment(http::Context& ctx) const {
  database::Session session(db_);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  auto body = json::ParseFirst(ctx.Body());
  if (!body) {
    ctx.Error(400, body.error());
    return;
  }
  const json::Value* pinned = member(*body, "pinned");
  // Only a JSON boolean is taken: 1 or the string "true" gets the 400, as does a missing member.
  if (pinned == nullptr || pinned->kind != json::Value::Kind::Bool) {
    ctx.Error(400, kBadPin);
    return;
  }
  auto comment = database::FindComment(session, *id);
  if (!comment) {
    AnswerLookupFailure(ctx, comment.error(), 404, "comment not found");
    return;
  }
  // Checked only when pinning, so a comment that lost its approval after being pinned can still
  // give up its place.
  if (pinned->boolean && (comment->ParentID || comment->Status != kApproved)) {
    ctx.Error(400, "only approved top-level comments can be pinned");
    return;
  }
  auto outcome = database::SetCommentPin(session, comment->ID, comment->PostID, pinned->boolean);
  if (!outcome) {
    ctx.Error(500, "failed to update comment");
    return;
  }
  // The limit is reported as an outcome and not as an error, which keeps this 409 apart from the
  // 500 of a failed statement. The article's id is passed along because pins are limited per
  // article.
  if (*outcome == database::PinOutcome::kTooMany) {
    ctx.Error(409, "an article has at most 3 pinned comments");
    return;
  }
  (void)database::ReloadComment(session, *comment);
  // The reload's result is ignored, so the comment found earlier is answered if it fails. The pin
  // is taken from the request, so the answer shows the requested state either way.
  comment->Pinned = pinned->boolean;
  json::Writer w;
  comment->WriteJSON(w);
  ctx.JSON(200, w.Take());
}

}  // namespace handlers
