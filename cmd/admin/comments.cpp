// wrenfold-admin comments: the moderation queue from a shell. `list` prints comments that are
// not deleted as a tab-separated table, newest first; `approve` and `spam` set the status of
// the comments named, all in one transaction or none. An id may carry the updated_at the
// list showed (ID@UPDATED_AT): then a comment edited since is refused, and nothing changes.
// A status set here sends no notification (the server's worker is not in this process).
// `delete` deletes the comments named the same way, as the server's DELETE does: their
// replies stay stored but are no longer listed.

#include "cmd/admin/comments.h"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/admin/admin.h"
#include "internal/database/comment_features.h"
#include "internal/database/comments.h"
#include "internal/models/time.h"
#include "internal/text/text.h"

namespace admin {
namespace {

constexpr std::string_view kUsage =
    "comments list [--status approved|pending|spam] [--post POST_ID] | comments "
    "approve|spam|delete ID[@UPDATED_AT]... | comments pin|unpin ID";
constexpr size_t kContentChars = 80;
constexpr std::string_view kSetStatus =
    "UPDATE comments SET status = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kDelete =
    "UPDATE comments SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kUpdatedAt =
    "SELECT updated_at FROM comments WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// One comment named on the command line, with the updated_at its reader saw, if given.
struct Named {
  int64_t id = 0;
  std::optional<models::Time> seen;
};

// One table cell: what commenters wrote may hold tabs, line breaks or terminal escapes, so
// every control character (C0, DEL and the two-byte C1 forms) becomes a blank; long texts are
// cut at `max_chars` characters with "…".
std::string cell(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the first byte of each
    // character counts. The test runs before the byte is copied, which keeps a cut from splitting
    // a character: with a limit of 20, a text of 20 characters stays whole, and the 21st is
    // replaced by "…".
    if ((c & 0xC0) != 0x80 && ++chars > max_chars) {
      out += "…";
      break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // The pair C2 80 to C2 9F is one control character, so its second byte is skipped and one
      // blank comes out. C2 A0, a no-break space, is copied unchanged.
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool knownStatus(std::string_view s) { return s == "approved" || s == "pending" || s == "spam"; }

Result list(const std::optional<std::string>& status, const std::optional<std::string>& post) {
  auto db = openExisting(dbPath(), "");
  if (!db) return std::unexpected(db.error());
  // A guest's or imported commenter's address is its contact, where the server has moved
  // it there (a database it never opened has no such table).
  database::Session probe(**db);
  const bool contacts = tableExists(probe, "guest_contacts").value_or(false);
  std::string sql = fmt::format(
      "SELECT c.id, c.status, c.post_id, c.parent_id, u.username, {}, c.created_at, "
      "c.content, c.updated_at FROM comments c LEFT JOIN users u ON u.id = c.user_id AND "
      "u.deleted_at IS NULL "
      "{}WHERE c.deleted_at IS NULL",
      contacts ? "coalesce(g.email, u.email)" : "u.email",
      contacts ? "LEFT JOIN guest_contacts g ON g.user_id = u.id " : "");
  database::Args args;
  if (status) {
    sql += " AND c.status = ?";
    args.emplace_back(*status);
  }
  if (post) {
    sql += " AND c.post_id = ?";
    args.emplace_back(*post);
  }
  sql += " ORDER BY c.created_at DESC, c.id DESC";

  // updated_at comes last, so the columns before it keep their places; it is written as the
  // server's answers write it, the form `approve ID@UPDATED_AT` takes.
  std::string out =
      "id\tstatus\tpost_id\tparent_id\tauthor\temail\tcreated_at\tcontent\tupdated_at\n";
  database::Session session(**db);
  auto ok = session.Query(sql, args, [&](const database::Row& r) {
    out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", r.Int(0), cell(r.Text(1), 20),
                       cell(r.Text(2), 60), cell(r.Text(3), 20), cell(r.Text(4), 50),
                       cell(r.Text(5), 100), cell(r.Text(6), 40), cell(r.Text(7), kContentChars),
                       models::FormatRFC3339(r.TimeAt(8)));
  });
  if (!ok) return std::unexpected(ok.error().message);
  std::cout << out << std::flush;
  if (!std::cout) return std::unexpected("cannot write to standard output");
  return {};
}

// Sets `status` on each comment, or deletes each one when `status` is "deleted".
Result setStatus(const std::string& status, const std::vector<std::string>& ids) {
  std::vector<Named> named;
  for (const std::string& arg : ids) {
    const size_t at = arg.find('@');
    const std::string id = arg.substr(0, at);
    const auto n = text::ParseInt64(id);
    if (!n || *n < 0 || id.find_first_not_of("0123456789") != std::string::npos) {
      return std::unexpected(fmt::format("invalid comment id \"{}\"", cell(id, 40)));
    }
    Named one{*n, std::nullopt};
    if (at != std::string::npos) {
      const std::string when = arg.substr(at + 1);
      one.seen = models::ParseStored(when);
      if (one.seen->IsZero() && when != kZeroTime) {
        return std::unexpected(
            fmt::format("invalid updated_at \"{}\" of comment {}: use the value the list shows",
                        cell(when, 40), *n));
      }
    }
    named.push_back(one);
  }
  auto db = openExisting(dbPath(), "");
  if (!db) return std::unexpected(db.error());
  // An unknown id, or one edited since its reader saw it, rolls the whole transaction back,
  // with its own message.
  std::optional<std::string> unknown;
  database::Session session(**db);
  auto ok = session.Transaction([&](database::Tx& tx) -> utils::Result<void> {
    for (const auto& [id, seen] : named) {
      if (seen) {
        std::optional<models::Time> updated;
        auto read =
            tx.Query(kUpdatedAt, {id}, [&](const database::Row& r) { updated = r.TimeAt(0); });
        if (!read) return std::unexpected(read.error());
        if (updated && !database::SameInstant(*updated, *seen)) {
          unknown = fmt::format("comment {} changed since it was read (nothing changed)", id);
          return std::unexpected(database::DbError::NotFound());
        }
      }
      auto changed = status == "deleted" ? tx.Exec(kDelete, {models::Now(), id})
                                         : tx.Exec(kSetStatus, {status, id});
      if (!changed) return std::unexpected(changed.error());
      if (changed->rows_affected == 0) {
        unknown = fmt::format("comment not found: {} (nothing changed)", id);
        return std::unexpected(database::DbError::NotFound());
      }
    }
    return {};
  });
  if (unknown) return std::unexpected(*unknown);
  if (!ok) return std::unexpected(ok.error().message);
  for (const Named& n : named) std::cout << fmt::format("comment {}: {}\n", n.id, status);
  return {};
}

// Status 2 marks a wrong command line, 1 from finish a command that failed.
int usage(std::string_view message) {
  std::cerr << "wrenfold-admin: " << message << "; usage: " << kUsage << "\n";
  return 2;
}

int finish(const Result& r) {
  if (r) return 0;
  std::cerr << "wrenfold-admin: comments: " << r.error() << "\n";
  return 1;
}

// Pins or unpins one top-level comment, as the server's pin route does; the pin table is made
// when missing, so the command works before the server ever ran with COMMENT_PINS=on.
Result setPin(const std::string& arg, bool pinned) {
  const auto id = text::ParseInt64(arg);
  if (!id || *id < 0 || arg.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(fmt::format("invalid comment id \"{}\"", cell(arg, 40)));
  }
  auto db = openExisting(dbPath(), "");
  if (!db) return std::unexpected(db.error());
  database::Session session(**db);
  auto comment = database::FindComment(session, static_cast<uint64_t>(*id));
  if (!comment) {
    if (comment.error().IsNotFound())
      return std::unexpected(fmt::format("comment not found: {}", *id));
    return std::unexpected(comment.error().message);
  }
  if (pinned && (comment->ParentID || comment->Status != "approved")) {
    return std::unexpected(
        fmt::format("comment {}: only approved top-level comments can be pinned", *id));
  }
  if (auto made = database::migrateCommentPins(session); !made) {
    return std::unexpected(made.error().message);
  }
  auto outcome = database::SetCommentPin(session, comment->ID, comment->PostID, pinned);
  if (!outcome) return std::unexpected(outcome.error().message);
  if (*outcome == database::PinOutcome::kTooMany) {
    return std::unexpected(
        fmt::format("article \"{}\" has {} pinned comments already: unpin one first",
                    cell(comment->PostID, 60), database::kMaxPinsPerArticle));
  }
  std::cout << fmt::format("comment {}: {}\n", *id, pinned ? "pinned" : "unpinned");
  return {};
}

}  // namespace

int RunComments(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("comments takes list, approve, spam or delete");
  const std::string& sub = args[1];
  if (sub == "list") {
    std::optional<std::string> status;
    std::optional<std::string> post;
    for (size_t i = 2; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage(fmt::format("{} needs a value", args[i]));
      if (args[i] == "--status") {
        if (!knownStatus(args[i + 1])) {
          return usage(fmt::format("unknown status \"{}\"", args[i + 1]));
        }
        status = args[i + 1];
      } else if (args[i] == "--post") {
        post = args[i + 1];
      } else {
        return usage(fmt::format("unknown option \"{}\"", args[i]));
      }
    }
    return finish(list(status, post));
  }
  if (sub == "approve" || sub == "spam" || sub == "delete") {
    if (args.size() < 3) return usage(fmt::format("comments {} takes one or more ids", sub));
    const std::string status = sub == "approve" ? "approved" : sub == "spam" ? "spam" : "deleted";
    return finish(setStatus(status, {args.begin() + 2, args.end()}));
  }
  if (sub == "pin" || sub == "unpin") {
    if (args.size() != 3) return usage(fmt::format("comments {} takes one id", sub));
    return finish(setPin(args[2], sub == "pin"));
  }
  return usage(fmt::format("unknown comments command \"{}\"", sub));
}

}  // namespace admin
