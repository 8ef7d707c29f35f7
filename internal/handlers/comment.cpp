#include "internal/handlers/comment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/binding/names.h"
#include "internal/binding/params.h"
#include "internal/binding/requests.h"
#include "internal/database/blocks.h"
#include "internal/database/comments.h"
#include "internal/database/db.h"
#include "internal/database/guests.h"
#include "internal/database/holds.h"
#include "internal/database/users.h"
#include "internal/handlers/answers.h"
#include "internal/json/writer.h"
#include "internal/middleware/client_ip.h"
#include "internal/models/columns.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/notify/message.h"
#include "internal/text/text.h"

namespace handlers {

namespace {

constexpr int64_t kMaxCommentPageSize = 100;
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kPending = "pending";
constexpr std::string_view kSpam = "spam";
constexpr std::string_view kBadStatus = "status must be approved, pending or spam";
constexpr std::string_view kBadSeen = "updated_at must be an RFC 3339 time";
constexpr std::string_view kChangedSince = "comment changed since it was read";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// No guest may show as the blogger, whatever the administrator's user name is.
constexpr std::string_view kReservedNickname = "admin";
constexpr size_t kGuestKeyBytes = 32;
constexpr std::string_view kBase64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The match is exact, letter case included: "Approved" and the empty text are both unknown, so
// ListComments tests for an empty filter first.
bool knownStatus(std::string_view status) {
  return status == kApproved || status == kPending || status == kSpam;
}

// More than `minutes` since `created`, to the nanosecond.
bool windowClosed(const models::Time& created, const models::Time& now, int64_t minutes) {
  // Whole seconds settle it except on the boundary. With 15 minutes and a comment made at second
  // 1000, second 1899 is open, 1901 is closed, and at 1900 the nanoseconds decide; the exact same
  // fraction is still open. A clock set back gives a negative difference, which counts as open.
  const int64_t seconds = now.unix_seconds - created.unix_seconds;
  if (seconds != minutes * 60) return seconds > minutes * 60;
  return now.nanos > created.nanos;
}

// The list's form of a comment, as Comment::WriteJSON writes it publicly, with the marks of the
// caller's own waiting comments: "pending" true and "held_for" their reason.
void writeListed(json::Writer& w, const models::Comment& c,
                 const std::map<uint64_t, std::string>& held) {
  w.BeginObject();
  models::Comment own = c;
  own.Replies.clear();
  own.WriteFields(w, models::Audience::Public);
  if (!c.Replies.empty()) {
    w.Key("replies").BeginArray();
    for (const models::Comment& reply : c.Replies) writeListed(w, reply, held);
    w.EndArray();
  }
  if (auto it = held.find(c.ID); it != held.end()) {
    w.Key("pending").Bool(true);
    w.Key("held_for").String(it->second);
  }
  w.EndObject();
}

}  // namespace

// A guest key is made and kept as the mailed links' tokens are: 32 random bytes in base64url
// without padding, stored as their SHA-256.
std::optional<std::string> NewGuestKey() {
  std::string key = notify::NewLinkToken();
  if (key.empty()) return std::nullopt;
  return key;
}

bool IsGuestKeyForm(std::string_view key) {
  constexpr size_t kChars = (kGuestKeyBytes * 8 + 5) / 6;
  return key.size() == kChars && key.find_first_not_of(kBase64Url) == std::string_view::npos;
}

std::string HashGuestKey(std::string_view key) { return notify::LinkTokenHash(key); }

size_t CountLinks(std::string_view text) {
  size_t n = 0;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  // Only the text is folded to lower case, so `word` must be given in lower case. The length check
  // comes first so that a match near the end never reads past the text.
  auto at = [&](size_t i, std::string_view word) {
    if (i + word.size() > text.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (lower(text[i + k]) != word[k]) return false;
    }
    return true;
  };
  for (size_t i = 0; i + 7 <= text.size(); ++i) {
    if (at(i, "http://") || at(i, "https://")) ++n;
  }
  return n;
}

CommentHandler::CommentHandler(database::Handle& db, config::CommentConfig settings,
                               notify::CommentSink* sink, const utils::JWTManager* jwt,
                               std::optional<text::LinkTemplate> page)
    : db_(db), settings_(settings), sink_(sink), jwt_(jwt), page_(std::move(page)) {}

// Administrators are never held. A held comment waits as "pending" until an administrator
// approves it; under `first` an author is trusted once one of their comments is approved.
utils::Result<std::string> CommentHandler::statusFor(database::Session& session, uint64_t user_id,
                                                     bool admin, const std::string& content) const {
  if (admin) return std::string(kApproved);
  // Links are tested before the mode, so too many of them hold a comment even with moderation off
  // or from an author who already has approved comments.
  if (tooManyLinks(content)) return std::string(kPending);
  switch (settings_.Mode) {
    case config::Moderation::Off:
      break;
    case config::Moderation::All:
      return std::string(kPending);
    case config::Moderation::First: {
      auto approved = database::CountApprovedCommentsBy(session, user_id);
      // Passed on instead of guessing a status: both callers answer 500 and store nothing.
      if (!approved) return std::unexpected(approved.error());
      if (*approved == 0) return std::string(kPending);
      break;
    }
  }
  return std::string(kApproved);
}

// An edit is held when the edited text, written by this author as a new comment, would wait;
// under `first` the trust must rest on another approved comment than this one, or else
// approving a clean first comment would let its author turn it into anything.
utils::Result<bool> CommentHandler::editHeld(database::Session& session,
                                             const models::Comment& comment, bool admin,
                                             std::string_view content) const {
  if (admin) return false;
  if (tooManyLinks(content)) return true;
  switch (settings_.Mode) {
    case config::Moderation::Off:
      return false;
    case config::Moderation::All:
      return true;
    case config::Moderation::First: {
      auto others = database::CountOtherApprovedCommentsBy(session, comment.UserID, comment.ID);
      if (!others) return std::unexpected(others.error());
      return *others == 0;
    }
  }
  return false;
}

// A reply is announced only under a parent the public list shows; a failed check announces
// nothing, as a hidden reply would be.
bool CommentHandler::announced(database::Session& session, const models::Comment& comment) const {
  if (!comment.ParentID) return true;
  auto listed = database::ParentListed(session, comment, settings_.Blocking);
  return listed && *listed;
}

std::string CommentHandler::heldFor(std::string_view content) const {
  return std::string(tooManyLinks(content) ? database::kHeldForLinks : database::kHeldForReview);
}

uint64_t CommentHandler::listCaller(const http::Context& ctx, database::Session& session) const {
  auto header = ctx.Header("Authorization");
  if (!header) return 0;
  constexpr std::string_view kGuestScheme = "Guest ";
  if (header->starts_with(kGuestScheme)) {
    const std::string_view key = header->substr(kGuestScheme.size());
    if (!settings_.Guests || !IsGuestKeyForm(key)) return 0;
    auto guest = database::FindGuestByKey(session, HashGuestKey(key));
    return guest ? guest->ID : 0;
  }
  if (jwt_ == nullptr) return 0;
  auto token = text::BearerToken(*header);
  if (!token) return 0;
  auto claims = jwt_->ParseToken(*token);
  return claims ? claims->UserID : 0;
}

utils::Result<std::map<uint64_t, std::string>> CommentHandler::mergeOwnPending(
    database::Session& session, uint64_t caller, const std::string& post_id, bool first_page,
    std::vector<models::Comment>& comments) const {
  std::map<uint64_t, std::string> held;
  auto own = database::FindOwnPendingComments(session, post_id, caller);
  if (!own) return std::unexpected(own.error());
  std::vector<models::Comment> top;
  // Newest first, as the list: the top-level ones in this order, replies (listed oldest
  // first) from the end, each after the listed replies of its parent.
  for (models::Comment& c : *own) {
    if (c.ParentID || !first_page) continue;
    held[c.ID];
    top.push_back(std::move(c));
  }
  for (auto it = own->rbegin(); it != own->rend(); ++it) {
    if (!it->ParentID) continue;
    for (models::Comment& parent : comments) {
      if (parent.ID != *it->ParentID) continue;
      held[it->ID];
      parent.Replies.push_back(std::move(*it));
      break;
    }
  }
  if (held.empty()) return held;
  comments.insert(comments.begin(), std::make_move_iterator(top.begin()),
                  std::make_move_iterator(top.end()));
  std::vector<uint64_t> ids;
  for (const auto& [id, reason] : held) ids.push_back(id);
  auto reasons = reasonsOf(session, ids);
  if (!reasons) return std::unexpected(reasons.error());
  held = std::move(*reasons);
  return held;
}

utils::Result<std::map<uint64_t, std::string>> CommentHandler::reasonsOf(
    database::Session& session, const std::vector<uint64_t>& ids) const {
  auto reasons = database::HoldReasons(session, ids);
  if (!reasons) return std::unexpected(reasons.error());
  // Held before reasons were kept: the setting that can hold it says why.
  const std::string fallback(settings_.Mode != config::Moderation::Off ? database::kHeldForReview
                                                                       : database::kHeldForLinks);
  for (uint64_t id : ids) reasons->try_emplace(id, fallback);
  return reasons;
}

utils::Result<std::map<uint64_t, std::string>> CommentHandler::heldReasons(
    database::Session& session, const std::vector<models::Comment>& comments) const {
  std::vector<uint64_t> ids;
  if (settings_.Holds()) {
    for (const auto& c : comments) {
      if (c.Status == kPending) ids.push_back(c.ID);
    }
  }
  if (ids.empty()) return std::map<uint64_t, std::string>{};
  return reasonsOf(session, ids);
}

bool CommentHandler::tooManyLinks(std::string_view content) const {
  // A negative setting switches the limit off and is ruled out before the cast to unsigned. A
  // limit of 2 lets two links through and holds at three; 0 holds at the first link.
  return settings_.HoldLinks >= 0 &&
         CountLinks(content) > static_cast<uint64_t>(settings_.HoldLinks);
}

void CommentHandler::storeAndAnswer(http::Context& ctx, database::Session& session,
                                    models::Comment& comment, std::string_view guest_key) const {
  if (!database::CreateComment(session, comment)) {
    ctx.Error(500, "failed to create comment");
    return;
  }

  // Why it waits, for its author's later lists; a failed write leaves the setting's reason.
  std::string held_for;
  if (comment.Status == kPending && settings_.Holds()) {
    held_for = heldFor(comment.Content);
    if (!database::RecordHold(session, comment.ID, held_for)) held_for.clear();
  }
  // The reload is not reported: when it fails, the record as inserted is answered.
  (void)database::ReloadComment(session, comment);
  storeRendered(session, comment);
  if (sink_ != nullptr && announced(session, comment)) {
    sink_->CommentCreated({comment, comment.Status == kPending, middleware::ClientIP(ctx)});
  }

  json::Writer w;
  comment.WriteJSON(w);
  std::string body = w.Take();
  if (!held_for.empty() && body.ends_with('}')) {
    body.pop_back();
    body += ",\"pending\":true,\"held_for\":\"" + held_for + "\"}";
  }
  if (!guest_key.empty() && body.ends_with('}')) {
    // The key is base64url: nothing in it needs escaping.
    body.pop_back();
    body += ",\"guest_key\":\"";
    body += guest_key;
    body += "\"}";
  }
  ctx.JSON(201, std::move(body));
}

void CommentHandler::CreateComment(http::Context& ctx) const {
  database::Session session(db_);
  auto bound = binding::Bind<binding::CreateCommentRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::CreateCommentRequest& req = *bound;
  const http::Principal& caller = CallerOf(ctx);
  const uint64_t user_id = caller.ID;
  // Id 0 is what CallerOf gives when there is no caller; stopping here keeps a comment from being
  // stored under no account.
  if (user_id == 0) {
    ctx.Error(401, "请登录后再评论");
    return;
  }

  // Decided while req.Content is still whole; the text is moved into the record below.
  auto status = statusFor(session, user_id, caller.IsAdmin(), req.Content);
  if (!status) {
    ctx.Error(500, "failed to create comment");
    return;
  }

  // The parent id is stored as sent, unchecked: it may name no comment, a reply, or a
  // comment of another article.
  models::Comment comment;
  comment.PostID = std::move(req.PostID);
  comment.UserID = user_id;
  comment.ParentID = req.ParentID;
  comment.Content = std::move(req.Content);
  comment.Status = std::move(*status);
  storeAndAnswer(ctx, session, comment);
}

void CommentHandler::GetComments(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  const std::string post_id = query.Query("post_id");
  if (post_id.empty()) {
    ctx.Error(400, "post_id is required");
    return;
  }
  binding::Pagination page = binding::ReadPagination(query, kMaxCommentPageSize);
  const std::string status(kApproved);
  const auto order = listOrder(query.Query("sort"));
  if (!order) {
    ctx.Error(400, "sort must be newest, oldest or best");
    return;
  }

  auto total = database::CountTopLevelComments(session, post_id, status, settings_.Blocking);
  if (!total) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  // Once anything can hold a comment, a reply waiting or marked as spam is not listed either.
  auto comments = order->empty() ? database::FindTopLevelComments(
                                       session, post_id, status, page.page_size, PageOffset(page),
                                       settings_.Moderated(), settings_.Blocking)
                                 : database::FindTopLevelCommentsOrdered(
                                       session, post_id, status, page.page_size, PageOffset(page),
                                       settings_.Moderated(), settings_.Blocking, *order);
  if (!comments || !decorate(session, *comments, readerOf(ctx, session))) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  page.total = *total;

  // Once a setting can hold comments, their author sees their own waiting ones, marked.
  std::map<uint64_t, std::string> held;
  if (settings_.Holds()) {
    if (const uint64_t caller = listCaller(ctx, session); caller != 0) {
      auto merged = mergeOwnPending(session, caller, post_id, page.page <= 1, *comments);
      if (!merged) {
        ctx.Error(500, "failed to get comments");
        return;
      }
      held = std::move(*merged);
    }
  }

  AnswerList(ctx, page, [&](json::Writer& w) {
    // The list is public: no author's "email" is shown in it, replies' authors included.
    for (const auto& comment : *comments) {
      if (held.empty()) {
        comment.WriteJSON(w, models::Audience::Public);
      } else {
        writeListed(w, comment, held);
      }
    }
  });
}

// The author may always delete; anyone else needs the role "admin" exactly. Replies of a
// deleted comment stay stored but are no longer listed.
void CommentHandler::DeleteComment(http::Context& ctx) const {
  database::Session session(db_);
  const http::Principal& caller = CallerOf(ctx);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  // Loaded first because ownership is judged by the stored UserID; an unknown id therefore answers
  // 404 before any permission check.
  auto comment = database::FindComment(session, *id);
  if (!comment) {
    AnswerLookupFailure(ctx, comment.error(), 404, "comment not found");
    return;
  }
  if (comment->UserID != caller.ID && !caller.IsAdmin()) {
    ctx.Error(403, "permission denied");
    return;
  }
  if (!database::DeleteComment(session, comment->ID)) {
    ctx.Error(500, "failed to delete comment");
    return;
  }
  ctx.JSON(200, json::MessageEnvelope("comment deleted"));
}

// A guest is whoever holds the guest key of an earlier answer: the e-mail address is contact
// data only, so it never finds, renames or trusts an account. Without a key, or with one that
// no guest holds (its account was deleted, the database restored), the comment starts a new
// guest, and the answer carries the new key under "guest_key".
void CommentHandler::CreateGuestComment(http::Context& ctx) const {
  database::Session session(db_);
  auto bound = binding::Bind<binding::GuestCommentRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::GuestCommentRequest& req = *bound;
  if (auto problem = binding::NameProblem("nickname", req.Nickname, binding::NameKind::kNickname)) {
    ctx.Error(400, *problem);
    return;
  }
  const std::string folded = binding::FoldName(req.Nickname);
  if (folded == kReservedNickname) {
    ctx.Error(400, "nickname \"admin\" is reserved");
    return;
  }
  if (auto taken = database::FindUserByFoldedUsername(session, folded); taken) {
    ctx.Error(400, "nickname is the user name of an account");
    return;
  } else if (!taken.error().IsNotFound()) {
    ctx.Error(500, "failed to create comment");
    return;
  }
  if (!req.GuestKey.empty() && !IsGuestKeyForm(req.GuestKey)) {
    ctx.Error(400, "guest_key is not a key this server gave");
    return;
  }

  std::string new_key;
  const std::string email_key = binding::FoldName(req.Email);
  utils::Result<models::User> account = std::unexpected(database::DbError::NotFound());
  if (!req.GuestKey.empty())
    account = database::FindGuestByKey(session, HashGuestKey(req.GuestKey));
  if (account && settings_.Blocking) {
    // A blocked guest's key writes nothing, as a blocked account's token does not.
    auto block = database::FindUserBlock(session, account->ID);
    if (!block) {
      ctx.Error(500, "failed to create comment");
      return;
    }
    if (block->blocked) {
      ctx.Error(403, "account blocked");
      return;
    }
  }
  if (account) {
    if (account->Nickname != req.Nickname || account->Email != req.Email) {
      if (!database::UpdateGuest(session, account->ID, req.Nickname, req.Email, email_key)) {
        ctx.Error(500, "failed to create comment");
        return;
      }
    }
  } else if (account.error().IsNotFound()) {
    auto key = NewGuestKey();
    if (!key) {
      ctx.Error(500, "failed to create comment");
      return;
    }
    new_key = std::move(*key);
    account =
        database::CreateGuest(session, {req.Nickname, req.Email, email_key, HashGuestKey(new_key)});
  }
  if (!account) {
    ctx.Error(500, "failed to create comment");
    return;
  }
  auto status = statusFor(session, account->ID, false, req.Content);
  if (!status) {
    ctx.Error(500, "failed to create comment");
    return;
  }
  models::Comment comment;
  comment.PostID = std::move(req.PostID);
  comment.UserID = account->ID;
  comment.ParentID = req.ParentID;
  comment.Content = std::move(req.Content);
  comment.Status = std::move(*status);
  storeAndAnswer(ctx, session, comment, new_key);
}

// Only the author edits, within the window. The status is kept, except that an approved
// comment waits again when the edited text would be held as a new comment (editHeld): any
// edit under `all`, more links than COMMENT_HOLD_LINKS, an author not trusted otherwise under
// `first`.
void CommentHandler::UpdateComment(http::Context& ctx) const {
  database::Session session(db_);
  const http::Principal& caller = CallerOf(ctx);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  auto bound = binding::Bind<binding::UpdateCommentRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::UpdateCommentRequest& req = *bound;
  auto comment = database::FindComment(session, *id);
  if (!comment) {
    AnswerLookupFailure(ctx, comment.error(), 404, "comment not found");
    return;
  }
  if (comment->UserID != caller.ID) {
    ctx.Error(403, "permission denied");
    return;
  }
  if (windowClosed(comment->CreatedAt, models::Now(), settings_.EditMinutes)) {
    ctx.Error(409, "edit window closed");
    return;
  }
  auto held = editHeld(session, *comment, caller.IsAdmin(), req.Content);
  if (!held) {
    ctx.Error(500, "failed to update comment");
    return;
  }
  auto updated = database::UpdateCommentContent(session, comment->ID, req.Content, *held);
  if (!updated) {
    ctx.Error(500, "failed to update comment");
    return;
  }
  if (*updated == 0) {
    ctx.Error(404, "comment not found");
    return;
  }
  if (*held && settings_.Holds()) {
    // Why it waits now; a failed write leaves the earlier reason.
    (void)database::RecordHold(session, comment->ID, heldFor(req.Content));
  }
  (void)database::ReloadComment(session, *comment);
  storeRendered(session, *comment);
  json::Writer w;
  comment->WriteJSON(w);
  ctx.JSON(200, w.Take());
}

// Every article, newest first, each comment flat and with its author's e-mail: the
// administrators moderate.
void CommentHandler::ListComments(http::Context& ctx) const {
  database::Session session(db_);
  const database::ReadTransaction read(session);
  const binding::QueryValues query(ctx.RawQuery());
  database::CommentFilter filter{query.Query("status"), query.Query("post_id")};
  if (!filter.status.empty() && !knownStatus(filter.status)) {
    ctx.Error(400, kBadStatus);
    return;
  }
  binding::Pagination page = binding::ReadPagination(query, kMaxCommentPageSize);
  auto total = database::CountCommentsFiltered(session, filter);
  if (!total) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  auto comments = database::FindCommentsFiltered(session, filter, page.page_size, PageOffset(page));
  if (!comments) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  page.total = *total;
  // Why each waiting comment is held, for the moderators.
  auto held = heldReasons(session, *comments);
  if (!held || !decorate(session, *comments, 0)) {
    ctx.Error(500, "failed to get comments");
    return;
  }
  AnswerList(ctx, page, [&](json::Writer& w) {
    for (const auto& comment : *comments) {
      const auto it = held->find(comment.ID);
      if (it == held->end() && !page_) {
        comment.WriteJSON(w);
        continue;
      }
      w.BeginObject();
      comment.WriteFields(w);
      if (it != held->end()) w.Key("held_for").String(it->second);
      if (page_) w.Key("page_url").String(page_->Expand(comment.PostID));
      w.EndObject();
    }
  });
}

void CommentHandler::SetCommentStatus(http::Context& ctx) const {
  database::Session session(db_);
  const auto id = binding::ParsePathID(ctx.Param("id"));
  if (!id) {
    ctx.Error(400, "invalid comment id");
    return;
  }
  auto bound = binding::Bind<binding::CommentStatusRequest>(ctx.Body());
  if (!bound) {
    ctx.Error(400, bound.error().message);
    return;
  }
  binding::CommentStatusRequest& req = *bound;
  if (!knownStatus(req.Status)) {
    ctx.Error(400, kBadStatus);
    return;
  }
  // The "updated_at" the administrator read binds the decision to that text; without it the
  // status is set whatever the comment holds now, as before the field existed.
  std::optional<models::Time> seen;
  if (!req.UpdatedAt.empty()) {
    seen = models::ParseStored(req.UpdatedAt);
    if (seen->IsZero() && req.UpdatedAt != kZeroTime) {
      ctx.Error(400, kBadSeen);
      return;
    }
  }
  auto change = database::SetCommentStatusIfUnchanged(session, *id, req.Status, seen);
  if (!change) {
    if (change.error().IsNotFound()) {
      ctx.Error(404, "comment not found");
    } else {
      ctx.Error(500, "failed to update comment");
    }
    return;
  }
  if (change->changed_since) {
    ctx.Error(409, kChangedSince);
    return;
  }
  models::Comment comment;
  comment.ID = *id;
  comment.Status = req.Status;
  (void)database::ReloadComment(session, comment);
  loadRendered(session, comment);
  if (sink_ != nullptr && change->before != kApproved && req.Status == kApproved &&
      announced(session, comment)) {
    sink_->CommentApproved({comment, false, ""});
  }
  json::Writer w;
  comment.WriteJSON(w);
  ctx.JSON(200, w.Take());
}

}  // namespace handlers
