/*
 * Turns a configuration into an opened, checked and migrated database. Initialize goes from
 * directory to file, integrity check, schema and administrator in that order, and the first
 * failing step ends it with a text error. The migrations and the seeding share one session over
 * the opened handle, which stays owned by the local open result until the final return, so an
 * early return destroys it. Optional tables and indexes are made only when a setting needs them,
 * and nothing here drops them once the setting is off again.
 */
#include "internal/database/database.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/database/blocks.h"
#include "internal/database/comment_features.h"
#include "internal/database/holds.h"
#include "internal/database/mail_links.h"
#include "internal/database/micro_find.h"
#include "internal/database/notify.h"
#include "internal/database/schema.h"
#include "internal/database/sitewide.h"
#include "internal/database/store.h"
#include "internal/models/models.h"
#include "internal/utils/log_escape.h"
#include "internal/utils/logging.h"
#include "internal/utils/password.h"

namespace database {
namespace {

constexpr std::string_view kAdminUsername = "admin";
constexpr std::string_view kAdminNickname = "Administrator";
constexpr std::string_view kAdminRole = "admin";
constexpr std::string_view kAdminEmail = "admin@wrenfold.local";

// Lowercases the first letter so the reason reads on after a colon: ENOENT's "No such file or
// directory" becomes "no such file or directory".
std::string osError(int err) {
  std::string text = std::strerror(err);
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// stat follows symbolic links, so a link to a directory counts; a stat that fails for whatever
// reason gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 (less the umask); the error names the directory that failed.
std::expected<void, std::string> makeDirectories(const std::filesystem::path& dir) {
  // A bare file name such as "blog.db" has an empty parent path, so there is nothing to create.
  if (dir.empty() || isDirectory(dir.string())) return {};
  std::filesystem::path cur;
  // For "/var/lib/blog" the parts are "/", "var", "lib" and "blog", so `cur` grows through "/",
  // "/var" and "/var/lib"; a parent thus exists before its child is made.
  for (const auto& part : dir) {
    cur /= part;
    const std::string p = cur.string();
    if (p == "/" || isDirectory(p)) continue;
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    // Copied at once, because the formatting calls below may overwrite errno.
    int err = errno;
    if (err == EEXIST) err = ENOTDIR;  // exists, but not a directory
    return std::unexpected(fmt::format("mkdir {}: {}", p, osError(err)));
  }
  return {};
}

// The problem text can carry control characters, so it is escaped to keep the message on one line.
std::string damagedFile(const std::string& path, std::string_view problem) {
  return fmt::format("database file {} is damaged: {}; restore it from a backup", path,
                     utils::EscapeControl(problem));
}

// The tables of the comment section's reader features, each only once its setting is on.
utils::Result<void> migrateCommentFeatures(Session& session, const config::CommentConfig& c) {
  if (c.Markdown) {
    if (auto ok = migrateCommentHTML(session); !ok) return ok;
  }
  // Every voting mode other than Off needs the votes table.
  if (c.Voting != config::CommentConfig::Votes::Off) {
    if (auto ok = migrateCommentVotes(session); !ok) return ok;
  }
  if (c.Pins) {
    if (auto ok = migrateCommentPins(session); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Handle>, std::string> Initialize(const config::Config& cfg) {
  const std::string& path = cfg.Database.Path;
  if (auto ok = makeDirectories(std::filesystem::path(path).parent_path()); !ok) {
    return std::unexpected("failed to create database directory: " + ok.error());
  }

  OpenResult opened = Open(path);
  Handle& handle = *opened.handle;
  // Set before the error check, so that LogError below already obeys the setting.
  handle.SetStatementLog(cfg.Database.StatementLog);
  if (opened.error) {
    handle.LogError(
        fmt::format("failed to initialize database, got error {}", opened.error->message));
    if (opened.error->IsDamaged()) return std::unexpected(damagedFile(path, opened.error->message));
    return std::unexpected("failed to connect database: " + opened.error->message);
  }
  // A damaged file is refused before anything reads or writes it.
  auto check = handle.QuickCheck();
  // The result has two layers: an error means the check could not be run, while a value holds the
  // first problem found, or nothing when the file passed.
  if (!check) return std::unexpected("failed to connect database: " + check.error().message);
  if (*check) return std::unexpected(damagedFile(path, **check));

  Session session(handle);
  if (auto ok = autoMigrate(session); !ok) {
    return std::unexpected("failed to migrate database: " + ok.error());
  }
  if (cfg.Notify.Replies) {
    if (auto ok = migrateNotifyTables(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  // Reply notices and e-mail login both rely on these tables, so either setting alone creates
  // them.
  if (cfg.Notify.Replies || cfg.EmailLogin.Enabled) {
    if (auto ok = migrateMailLinkTables(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  // Why comments wait, once a setting can hold one.
  if (cfg.Comments.Holds()) {
    if (auto ok = MigrateCommentHolds(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  // The blocked accounts, and the indexes of the counts and of the recent comments.
  if (cfg.Comments.Blocking) {
    if (auto ok = MigrateUserBlocks(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  if (cfg.Sitewide.Summary) {
    if (auto ok = MigrateSummaryIndex(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  if (cfg.Sitewide.Recent) {
    if (auto ok = MigrateRecentIndex(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  if (auto ok = migrateCommentFeatures(session, cfg.Comments); !ok) {
    return std::unexpected("failed to migrate database: " + ok.error().message);
  }
  if (cfg.Micros.Find) {
    if (auto ok = MigrateMicroFind(session); !ok) {
      return std::unexpected("failed to migrate database: " + ok.error().message);
    }
  }
  // Comes after the migrations because it counts and inserts users, which needs their table.
  if (auto ok = createDefaultAdmin(session, cfg); !ok) {
    return std::unexpected("failed to create default admin: " + ok.error());
  }
  // The explicit move is required: a member of a local is not moved implicitly, and a unique_ptr
  // cannot be copied.
  return std::move(opened.handle);
}

// Closes the idle connections at once; one still lent out is closed when it is released, since a
// closed pool takes none back.
std::expected<void, std::string> Close(Handle& handle) {
  if (auto ok = handle.Close(); !ok) return std::unexpected(ok.error().message);
  return {};
}

std::expected<void, std::string> createDefaultAdmin(Session& session, const config::Config& cfg) {
  // A failed count counts as none.
  const int64_t existing =
      Count<models::User>(session, Where{"username = ?", {std::string(kAdminUsername)}})
          .value_or(0);
  // An existing account is left untouched, so changing the configured password later does not
  // change the stored one.
  if (existing > 0) return {};

  const std::string_view password = cfg.Admin.Password;
  // Counts as success: start-up goes on without an administrator, and the next start tries again.
  if (password.empty()) {
    utils::WriteStdout(
        "No default admin user created: set ADMIN_PASSWORD to create one on the next start\n");
    return {};
  }

  auto hash = utils::HashPassword(password);
  if (!hash) return std::unexpected("failed to hash password: " + hash.error());

  models::User admin;
  admin.Username = kAdminUsername;
  admin.Nickname = kAdminNickname;
  admin.Role = kAdminRole;
  admin.Email = kAdminEmail;
  // Only the hash goes into the row, never the configured password itself.
  admin.Password = std::move(*hash);
  if (auto ok = Create(session, admin); !ok) {
    return std::unexpected("failed to create admin user: " + ok.error().message);
  }
  utils::WriteStdout("✅ Default admin user created: admin\n");
  return {};
}

}  // namespace database
