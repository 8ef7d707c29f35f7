#pragma once

// Shared pieces of the data-layer tests: a fresh database file per test and a capture of
// standard output, where the statement log goes.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/db.h"
#include "internal/database/schema.h"
#include "internal/database/session.h"
#include "internal/database/users.h"

namespace dbtest {

// What a file descriptor receives while the capture lives: redirected into a temporary file
// until Take() or destruction.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), fd_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture() {
    restore();
    std::fclose(file_);
  }

  std::string Take() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Standard output, where the statement log goes.
class StdoutCapture : public FdCapture {
 public:
  StdoutCapture() : FdCapture(STDOUT_FILENO) {}
};

// Standard error, where start-up problems and delivery failures go.
class StderrCapture : public FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

inline std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "wrenfold-db-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// A fresh database file in a temporary directory, opened as handle_ with one session on it
// (session()); `migrate` creates the schema.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    path_ = dir_ + "/test.db";
    OpenDB(migrate_on_setup_);
  }
  void TearDown() override {
    session_.reset();
    handle_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void OpenDB(bool migrate = true) {
    session_.reset();
    handle_.reset();
    StdoutCapture quiet;
    auto opened = database::Open(path_);
    ASSERT_FALSE(opened.error) << opened.error->message;
    handle_ = std::move(opened.handle);
    session_ = std::make_unique<database::Session>(*handle_);
    if (migrate) {
      auto ok = database::autoMigrate(session());
      ASSERT_TRUE(ok) << ok.error();
    }
  }

  // Rows of a query run on a separate connection, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Raw(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << ": " << sql;
    } else {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
        }
        rows.push_back(std::move(row));
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  // A stored account named `name`, with an e-mail address made from it; returns its id.
  // The test's session on handle_.
  database::Session& session() { return *session_; }

  uint64_t NewUser(const std::string& name) {
    models::User user;
    user.Username = name;
    user.Email = name + "@example.com";
    user.Password = "hash";
    EXPECT_TRUE(database::CreateUser(session(), user));
    return user.ID;
  }

  std::string RawScalar(const std::string& sql) {
    auto rows = Raw(sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }

  bool migrate_on_setup_ = true;
  std::string dir_;
  std::string path_;
  std::unique_ptr<database::Handle> handle_;
  std::unique_ptr<database::Session> session_;
};

}  // namespace dbtest
