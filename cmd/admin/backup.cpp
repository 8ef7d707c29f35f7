// backup DEST and backup --dir DIR --keep N: checked copies of the live database.

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "cmd/admin/admin.h"

namespace admin {

namespace fs = std::filesystem;

namespace {

constexpr int kPagesPerStep = 1024;
constexpr auto kLockWait = std::chrono::seconds(60);

// SQLite's online backup API copies between two raw connections, and the read lock that makes
// the copy one state must be held on the very connection the copy reads through. The data
// layer does not hand out its connections, so the copy alone opens raw ones, here and nowhere
// else in the tool; the copy is checked through the data layer afterwards.
struct RawCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawDb = std::unique_ptr<sqlite3, RawCloser>;

// Opens with the data layer's busy timeout, so the copy waits for the server's locks as the
// server's connections wait for each other's.
std::expected<RawDb, std::string> openRaw(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  RawDb db(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db.get(), database::kBusyTimeoutMs);
  sqlite3_extended_result_codes(db.get(), 1);
  return db;
}

Result execRaw(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  return {};
}

// The read transaction the copy runs under; it only reads, so it always ends in a rollback.
class ReadLock {
 public:
  explicit ReadLock(sqlite3* db) : db_(db) {}
  ~ReadLock() {
    if (open_) (void)execRaw(db_, "ROLLBACK");
  }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;
  Result Begin() {
    auto ok = execRaw(db_, "BEGIN");
    open_ = ok.has_value();
    return ok;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// Takes the read lock on the source and copies every page under it, in steps so that the
// progress line can move. The lock is held from the first page to the last, so the copy is
// one state of the database even while the server writes; the server's writers wait meanwhile,
// up to their busy timeout. SQLite reports busy while the server holds its write lock; the
// copy waits that out.
Result copyDatabase(sqlite3* src, sqlite3* dst) {
  const auto deadline = std::chrono::steady_clock::now() + kLockWait;
  ReadLock read(src);
  if (auto begun = read.Begin(); !begun) return begun;
  // A deferred transaction whose first read met the lock holds nothing yet: read again.
  for (;;) {
    auto locked = execRaw(src, "SELECT count(*) FROM sqlite_master");
    if (locked) break;
    if (sqlite3_errcode(src) != SQLITE_BUSY || std::chrono::steady_clock::now() > deadline)
      return std::unexpected(locked.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  sqlite3_backup* backup = sqlite3_backup_init(dst, "main", src, "main");
  if (!backup) return std::unexpected(std::string(sqlite3_errmsg(dst)));
  Progress progress("backup");
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(backup, kPagesPerStep);
    const int total = sqlite3_backup_pagecount(backup);
    const int left = sqlite3_backup_remaining(backup);
    progress.Update([&] {
      return fmt::format("{} of {} pages ({}%)", total - left, total,
                         total > 0 ? (total - left) * 100 / total : 100);
    });
    if (rc == SQLITE_OK) continue;
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    break;
  }
  const int total = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return std::unexpected(sqlite3_errstr(rc));
  progress.Finish(fmt::format("{} of {} pages (100%)", total, total));
  return {};
}

// Whether the finished copy passes the integrity check, read through the data layer.
bool copyIsSound(const std::string& path) {
  auto copy = openExisting(path, "");
  if (!copy) return false;
  database::Session session(**copy);
  auto lines = integrityCheck(session);
  return lines && isOk(*lines);
}

// Puts the checked copy `tmp` in its place; an error text when it cannot.
using Place = std::function<Result(const std::string& tmp)>;

// The copy is written beside DEST and renamed over it once checked, so a failed backup never
// leaves a torn file at DEST. `place`, when given, puts it somewhere else instead.
Result backupTo(const std::string& path, const std::string& dest, const Place& place = {}) {
  if (auto present = requireFile(path); !present) return present;
  auto src = openRaw(path, SQLITE_OPEN_READWRITE);
  if (!src) return std::unexpected(src.error());
  std::error_code ec;
  if (fs::exists(dest, ec) && fs::equivalent(dest, path, ec)) {
    return std::unexpected("backup: the destination is the database itself");
  }
  const std::string tmp = fmt::format("{}.tmp-{}", dest, ::getpid());
  fs::remove(tmp, ec);
  auto cleanup = [&] { fs::remove(tmp, ec); };
  {
    auto dst = openRaw(tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!dst) return std::unexpected("backup: " + dst.error());
    // Password hashes are inside: owner only.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    if (auto ok = copyDatabase(src->get(), dst->get()); !ok) {
      dst->reset();
      cleanup();
      return std::unexpected("backup: " + ok.error());
    }
  }
  if (!copyIsSound(tmp)) {
    cleanup();
    return std::unexpected("backup: the copy failed its integrity check");
  }
  if (place) {
    auto placed = place(tmp);
    cleanup();
    return placed;
  }
  fs::rename(tmp, dest, ec);
  if (ec) {
    const std::string reason = ec.message();
    cleanup();
    return std::unexpected(fmt::format("backup: cannot move the copy to {}: {}", dest, reason));
  }
  return {};
}

constexpr std::string_view kPrefix = "wrenfold-";
constexpr std::string_view kSuffix = "Z.db";

constexpr std::string_view kExtension = ".db";
constexpr size_t kStampSize = 15;  // YYYYMMDDTHHMMSS
constexpr int kMaxCopiesPerSecond = 1000;

// What orders the copies made by --dir: the second of the name, then its number within that
// second (1 for the plain name).
struct BackupKey {
  std::string stamp;
  long number = 1;
  auto operator<=>(const BackupKey&) const = default;
};

// wrenfold-YYYYMMDDTHHMMSSZ.db, or wrenfold-YYYYMMDDTHHMMSSZ-N.db (N from 2) for a further copy
// made in the same second: the names of copies made by --dir; nothing else in the directory is
// ever removed.
std::optional<BackupKey> backupKey(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kExtension)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kExtension.size());
  if (name.size() < kStampSize + 1 || name[kStampSize] != 'Z') return std::nullopt;
  const std::string_view stamp = name.substr(0, kStampSize);
  for (size_t i = 0; i < stamp.size(); ++i) {
    const bool want_t = i == 8;
    if (want_t ? stamp[i] != 'T' : !std::isdigit(static_cast<unsigned char>(stamp[i])))
      return std::nullopt;
  }
  BackupKey key{std::string(stamp), 1};
  std::string_view rest = name.substr(kStampSize + 1);
  if (rest.empty()) return key;
  if (rest.size() < 2 || rest.size() > 5 || rest[0] != '-' || rest[1] == '0') return std::nullopt;
  rest.remove_prefix(1);
  const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), key.number);
  if (ec != std::errc() || p != rest.data() + rest.size() || key.number < 2) return std::nullopt;
  return key;
}

// The name of the `number`th copy made in the second `now`.
std::string backupName(std::time_t now, int number) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  return fmt::format("{}{:04}{:02}{:02}T{:02}{:02}{:02}Z{}{}", kPrefix, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     number > 1 ? fmt::format("-{}", number) : "", kExtension);
}

// Puts `tmp` at `dest` unless a file is there (EEXIST then): a rename that never replaces,
// or on a file system without one, a hard link (the caller removes `tmp` afterwards).
bool placeWithoutReplacing(const std::string& tmp, const std::string& dest) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  return ::link(tmp.c_str(), dest.c_str()) == 0;
}

// Puts the copy under the first free name of its second, never over a file, so two runs in
// the same second (or a file already there) each keep their own.
std::expected<std::string, std::string> placeUnderFreeName(const std::string& tmp,
                                                           const std::string& dir,
                                                           std::time_t now) {
  for (int number = 1; number <= kMaxCopiesPerSecond; ++number) {
    const std::string name = backupName(now, number);
    const std::string dest = (fs::path(dir) / name).string();
    if (placeWithoutReplacing(tmp, dest)) return name;
    if (errno != EEXIST) {
      return std::unexpected(
          fmt::format("backup: cannot move the copy to {}: {}", dest, std::strerror(errno)));
    }
  }
  return std::unexpected(
      fmt::format("backup: {} copies of this second are in {} already", kMaxCopiesPerSecond, dir));
}

}  // namespace

Result cmdBackup(const std::string& dest) {
  const std::string path = dbPath();
  if (auto ok = backupTo(path, dest); !ok) return ok;
  std::cout << fmt::format("backed up {} to {}\n", path, dest);
  return {};
}

// The names order as their times do (a further copy of one second after the plain name), so
// "newest" is the greatest. The copy just made is
// always kept, even when a clock set back has left copies that look newer.
Result cmdBackupDir(const std::string& dir, long keep) {
  const std::string path = dbPath();
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(fmt::format("backup: cannot create {}: {}", dir, ec.message()));
    fs::permissions(dir, fs::perms::owner_all, ec);
  } else if (!fs::is_directory(dir, ec)) {
    return std::unexpected(fmt::format("backup: {} is not a directory", dir));
  }
  const std::time_t now = std::time(nullptr);
  std::string name;
  auto place = [&](const std::string& tmp) -> Result {
    auto placed = placeUnderFreeName(tmp, dir, now);
    if (!placed) return std::unexpected(placed.error());
    name = *placed;
    return {};
  };
  if (auto ok = backupTo(path, (fs::path(dir) / backupName(now, 1)).string(), place); !ok)
    return ok;
  const std::string dest = (fs::path(dir) / name).string();
  std::cout << fmt::format("backed up {} to {}\n", path, dest);
  if (keep <= 0) return {};

  std::vector<std::pair<BackupKey, std::string>> older;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file == name) continue;
    auto key = backupKey(file);
    if (!key) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    older.emplace_back(std::move(*key), file);
  }
  if (ec) return std::unexpected(fmt::format("backup: cannot list {}: {}", dir, ec.message()));
  std::sort(older.begin(), older.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(keep - 1); i < older.size(); ++i) {
    const fs::path old = fs::path(dir) / older[i].second;
    if (!fs::remove(old, ec) || ec) {
      return std::unexpected(
          fmt::format("backup: cannot remove the old copy {}: {}", old.string(), ec.message()));
    }
    std::cout << fmt::format("removed {}\n", old.string());
  }
  return {};
}

}  // namespace admin
