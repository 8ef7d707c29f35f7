#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "internal/database/session.h"
#include "internal/models/models.h"

// Article comments and their replies.
// Each function runs its statements on the Session it is given (see session.h) and keeps no
// state of its own: any thread may call it with the session it is using.
namespace database {

// The comment by id among those not deleted; NotFound when none.
utils::Result<models::Comment> FindComment(
    Session& session, uint64_t id, std::source_location loc = std::source_location::current());
utils::Result<void> CreateComment(Session& session, models::Comment& comment,
                                  std::source_location loc = std::source_location::current());
// Rereads the comment after its insert, with its author; when the read fails the comment in
// memory is kept as it is, and the failure is returned.
utils::Result<void> ReloadComment(Session& session, models::Comment& comment,
                                  std::source_location loc = std::source_location::current());
utils::Result<int64_t> DeleteComment(Session& session, uint64_t id,
                                     std::source_location loc = std::source_location::current());

// An article's comments with `status` that reply to none; replies are listed only under
// their parent. With `hide_blocked`, comments of accounts whose comments are hidden are left
// out (blocks.h), here and in FindTopLevelComments, their replies included.
utils::Result<int64_t> CountTopLevelComments(
    Session& session, const std::string& post_id, const std::string& status,
    bool hide_blocked = false, std::source_location loc = std::source_location::current());
// One page of them, newest first, with their replies and the authors of both. With
// `approved_replies`, only replies with `status` are attached; else replies of every status.
utils::Result<std::vector<models::Comment>> FindTopLevelComments(
    Session& session, const std::string& post_id, const std::string& status, int64_t limit,
    int64_t offset, bool approved_replies = false, bool hide_blocked = false,
    std::source_location loc = std::source_location::current());

// The same page in the order `order` (an ORDER BY over the comments table; see
// CommentListOrder).
utils::Result<std::vector<models::Comment>> FindTopLevelCommentsOrdered(
    Session& session, const std::string& post_id, const std::string& status, int64_t limit,
    int64_t offset, bool approved_replies, bool hide_blocked, const std::string& order,
    std::source_location loc = std::source_location::current());

// The comments that are not deleted and hold approved status written by the account.
utils::Result<int64_t> CountApprovedCommentsBy(
    Session& session, uint64_t user_id, std::source_location loc = std::source_location::current());

// The same count without the comment `except_id`: whether the author's trust rests on another
// comment than the one being edited.
utils::Result<int64_t> CountOtherApprovedCommentsBy(
    Session& session, uint64_t user_id, uint64_t except_id,
    std::source_location loc = std::source_location::current());

// Sets the status of a comment that is not deleted, leaving updated_at as it was (only an
// edit moves it). Returns the status it had before; NotFound when there is no such comment.
// Read and write share one transaction, so of two concurrent approvals only one sees the
// comment as not yet approved.
utils::Result<std::string> SetCommentStatus(
    Session& session, uint64_t id, const std::string& status,
    std::source_location loc = std::source_location::current());

// What SetCommentStatusIfUnchanged found: the status before, and whether the comment was
// edited since the time the caller saw (then nothing was written).
struct StatusChange {
  std::string before;
  bool changed_since = false;
};
// SetCommentStatus bound to what the caller saw: with `seen`, the status is written only when
// the comment's updated_at is that instant (its offset aside). The check and the write run in
// one write transaction, so an edit commits either before it (and is refused here) or after.
utils::Result<StatusChange> SetCommentStatusIfUnchanged(
    Session& session, uint64_t id, const std::string& status,
    const std::optional<models::Time>& seen,
    std::source_location loc = std::source_location::current());
// Equal instants, whatever the offsets they are written in.
bool SameInstant(const models::Time& a, const models::Time& b);

// Writes a new content and moves updated_at; with `hold`, an approved comment becomes
// pending in the same statement (pending and spam stay). Returns rows affected: 0 when the
// comment was deleted meanwhile.
utils::Result<int64_t> UpdateCommentContent(
    Session& session, uint64_t id, const std::string& content, bool hold,
    std::source_location loc = std::source_location::current());

// Whether the public list shows the reply's parent: a comment that is not deleted, approved,
// replies to none and belongs to the reply's article. False for a comment that is no reply.
// Notifications of a reply are sent only then, so that nothing the list hides goes out.
// With `hide_blocked`, a parent whose author's comments are hidden is not listed.
utils::Result<bool> ParentListed(Session& session, const models::Comment& reply,
                                 bool hide_blocked = false,
                                 std::source_location loc = std::source_location::current());

// The administrators' view: every comment that is not deleted, of one status and one article
// when they are given (empty: any), newest first, each with its author; no replies attached.
struct CommentFilter {
  std::string status;
  std::string post_id;
};
utils::Result<int64_t> CountCommentsFiltered(
    Session& session, const CommentFilter& filter,
    std::source_location loc = std::source_location::current());
utils::Result<std::vector<models::Comment>> FindCommentsFiltered(
    Session& session, const CommentFilter& filter, int64_t limit, int64_t offset,
    std::source_location loc = std::source_location::current());

}  // namespace database
