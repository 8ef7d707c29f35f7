#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/database/session.h"
#include "internal/http/context.h"
#include "internal/models/models.h"
#include "internal/notify/events.h"
#include "internal/utils/jwt.h"

namespace handlers {

// Article comments. Built once at start-up and only read afterwards, so one object serves
// every request thread (each request runs on a Session of its own); the database handle and
// the sink, when given, must outlive it, and the sink must be thread-safe itself.
class CommentHandler {
 public:
  // `jwt`, when given, lets the public list know a signed-in author (ownPending). With `page`,
  // the moderation list gives each comment's article address as "page_url".
  explicit CommentHandler(database::Handle& db, config::CommentConfig settings = {},
                          notify::CommentSink* sink = nullptr,
                          const utils::JWTManager* jwt = nullptr,
                          std::optional<text::LinkTemplate> page = std::nullopt);

  void CreateComment(http::Context& ctx) const;
  void GetComments(http::Context& ctx) const;
  void DeleteComment(http::Context& ctx) const;

  // POST /api/comments/guest, registered only with GUEST_COMMENTS=on.
  void CreateGuestComment(http::Context& ctx) const;
  // PUT /api/comments/:id, registered only with COMMENT_EDIT_MINUTES above 0.
  void UpdateComment(http::Context& ctx) const;
  // The administrator group, registered only when config::CommentConfig::Moderated(): the
  // moderation list and the status of one comment.
  void ListComments(http::Context& ctx) const;
  void SetCommentStatus(http::Context& ctx) const;

  // Reader features (comment_features.cpp), each registered only with its setting.
  // POST /api/comments/:id/vote (COMMENT_VOTES): by the account of the token the route's
  // optional auth step read, else by the guest of "guest_key".
  void VoteComment(http::Context& ctx) const;
  // PUT /api/admin/comments/:id/pin (COMMENT_PINS).
  void PinComment(http::Context& ctx) const;

  const config::CommentConfig& Settings() const { return settings_; }

 private:
  // The status a new comment by this author is stored with: "approved" unless a setting holds
  // it. With every setting off it runs no statement.
  utils::Result<std::string> statusFor(database::Session& session, uint64_t user_id, bool admin,
                                       const std::string& content) const;
  // Whether an edit of `comment` to `content` makes it wait again (see UpdateComment).
  utils::Result<bool> editHeld(database::Session& session, const models::Comment& comment,
                               bool admin, std::string_view content) const;
  // Whether the sink hears of the comment: a top-level one always, a reply only under a
  // parent the public list shows (database::ParentListed).
  bool announced(database::Session& session, const models::Comment& comment) const;
  // More links than COMMENT_HOLD_LINKS allows; false when it is unset.
  bool tooManyLinks(std::string_view content) const;
  // Inserts, reloads with the author, tells the sink and answers 201; a new guest's key, when
  // given, is added to the answer as "guest_key".
  void storeAndAnswer(http::Context& ctx, database::Session& session, models::Comment& comment,
                      std::string_view guest_key = {}) const;

  // Why a comment of this text is held: "links" past the link limit, else "review".
  std::string heldFor(std::string_view content) const;
  // The account the list's caller proves to be, by a bearer token or "Guest <key>" in the
  // Authorization header; 0 for anyone else.
  uint64_t listCaller(const http::Context& ctx, database::Session& session) const;
  // The caller's own pending comments of the article merged into the page: top-level ones
  // on the first page before the others, replies under their parent when it is on the page.
  // Returns the reasons of those added, by id; empty when none was added.
  utils::Result<std::map<uint64_t, std::string>> mergeOwnPending(
      database::Session& session, uint64_t caller, const std::string& post_id, bool first_page,
      std::vector<models::Comment>& comments) const;

  // The recorded reasons of these comments, by id, with the setting's reason for those held
  // before reasons were kept.
  utils::Result<std::map<uint64_t, std::string>> reasonsOf(database::Session& session,
                                                           const std::vector<uint64_t>& ids) const;
  // The reasons of the pending ones among `comments`; none unless a setting holds comments.
  utils::Result<std::map<uint64_t, std::string>> heldReasons(
      database::Session& session, const std::vector<models::Comment>& comments) const;
  // With COMMENT_FORMAT=markdown, renders the comment's text, keeps it and sets ContentHTML.
  // A failed write is not reported: the comment stands and is shown as plain text.
  void storeRendered(database::Session& session, models::Comment& comment) const;
  // Reads the kept rendered form of one comment, when COMMENT_FORMAT=markdown; a failed read
  // leaves it as text.
  void loadRendered(database::Session& session, models::Comment& comment) const;
  // Fills what the switched-on features add to a list: rendered text, scores and the
  // `voter`'s votes, pins.
  utils::Result<void> decorate(database::Session& session, std::vector<models::Comment>& comments,
                               uint64_t voter) const;
  // The account whose votes the public list shows: a valid bearer token's, else the guest
  // of an X-Guest-Key header; 0 for none.
  uint64_t readerOf(const http::Context& ctx, database::Session& session) const;
  // The ORDER BY of the public list from its "sort" value; nullopt for a value not taken.
  std::optional<std::string> listOrder(std::string_view sort) const;

  database::Handle& db_;
  config::CommentConfig settings_;
  notify::CommentSink* sink_;
  const utils::JWTManager* jwt_;
  std::optional<text::LinkTemplate> page_;
};

// The number of http:// and https:// links in a text, letter case ignored.
size_t CountLinks(std::string_view text);

// Guest keys: 32 random bytes in base64url without padding (43 characters), stored only as
// their SHA-256 in lower-case hex. NewGuestKey is nullopt when the system has no randomness.
std::optional<std::string> NewGuestKey();
bool IsGuestKeyForm(std::string_view key);
std::string HashGuestKey(std::string_view key);

}  // namespace handlers
