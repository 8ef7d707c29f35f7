// The data layer's pieces for tools such as the admin tool: OpenExisting, and values of any
// kind bound as Args and read back from a Row.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "internal/database/db.h"
#include "tests/unit/database/db_test_support.h"

namespace {

using database::Row;

// A database file holding one table `t` with the row (1, 'one').
std::string makeDatabase(const std::string& dir) {
  const std::string path = dir + "/tool.db";
  auto opened = database::Open(path);
  EXPECT_FALSE(opened.error);
  opened.handle->SetStatementLog(false);
  database::Session session(*opened.handle);
  EXPECT_TRUE(session.Exec("CREATE TABLE t (id integer, name text)", {}));
  EXPECT_TRUE(session.Exec("INSERT INTO t VALUES (1, 'one')", {}));
  return path;
}

TEST(OpenExisting, NeverCreatesTheFile) {
  const std::string dir = dbtest::MakeTempDir();
  const std::string path = dir + "/missing.db";
  auto opened = database::OpenExisting(path);
  ASSERT_TRUE(opened.error);
  EXPECT_EQ(opened.error->message,
            "unable to open database file " + path + ": no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// A file that vanishes under an open handle: the next statement fails on a new connection.
// A server's handle says so once on standard error; a tool's handle leaves the report to the
// tool, whose output is its own.
TEST(OpenExisting, LeavesTheReportOfALostFileToTheCaller) {
  struct Case {
    const char* name;
    std::function<database::OpenResult(const std::string&)> open;
    bool reports;
  } cases[] = {
      {"Open", database::Open, true},
      {"OpenExisting", database::OpenExisting, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dbtest::MakeTempDir();
    const std::string path = makeDatabase(dir);
    auto opened = c.open(path);
    ASSERT_FALSE(opened.error) << opened.error->message;
    opened.handle->SetStatementLog(false);
    std::filesystem::remove(path);
    dbtest::StderrCapture err;
    database::Session session(*opened.handle);
    auto n = session.Query("SELECT name FROM t", {}, [](const Row&) {});
    const std::string said = err.Take();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message,
              "unable to open database file " + path + ": no such file or directory");
    if (c.reports) {
      EXPECT_NE(said.find("database unavailable"), std::string::npos);
    } else {
      EXPECT_EQ(said, "");
    }
    std::filesystem::remove_all(dir);
  }
}

constexpr const char* kNoAccess = "no access";

// Runs `fn` where the file at `path` may be read but not written: in this process when it is
// not root (the file made read-only), else in a child that has given up root. Returns what
// `fn` returns.
std::string asReader(const std::string& dir, const std::string& path,
                     const std::function<std::string()>& fn) {
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0444);
    return fn();
  }
  ::chmod(dir.c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
    // A temporary directory under a private one stays out of reach of the unprivileged user.
    std::string out = !dropped                            ? "setuid failed"
                      : ::access(path.c_str(), R_OK) != 0 ? kNoAccess
                                                          : fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST(OpenExisting, OpensAFileItMayOnlyReadForReading) {
  const std::string dir = dbtest::MakeTempDir();
  const std::string path = makeDatabase(dir);
  const std::string outcome = asReader(dir, path, [&] {
    std::string out;
    auto server = database::Open(path);
    out += "Open: " + (server.error ? server.error->message : "opened") + "\n";
    auto tool = database::OpenExisting(path);
    if (tool.error) return out + "OpenExisting: " + tool.error->message + "\n";
    tool.handle->SetStatementLog(false);
    database::Session session(*tool.handle);
    auto read = session.Query("SELECT name FROM t", {},
                              [&](const Row& row) { out += "read: " + row.Text(0) + "\n"; });
    if (!read) out += "read failed: " + read.error().message + "\n";
    auto write = session.Exec("UPDATE t SET name = 'two'", {});
    out += "write: " + (write ? "done" : write.error().message) + "\n";
    return out;
  });
  if (outcome == kNoAccess) GTEST_SKIP() << "the temporary directory is private to root";
  EXPECT_EQ(outcome, "Open: unable to open database file " + path +
                         ": permission denied\n"
                         "read: one\n"
                         "write: attempt to write a readonly database\n");
  std::filesystem::remove_all(dir);
}

class RowKinds : public dbtest::DatabaseTest {
 protected:
  RowKinds() { migrate_on_setup_ = false; }
};

TEST_F(RowKinds, ValuesOfEveryKindComeBackAsStored) {
  handle_->SetStatementLog(false);
  ASSERT_TRUE(session().Exec("CREATE TABLE v (x)", {}));
  const database::Args values = {nullptr, int64_t{-7}, 2.5, std::string("text")};
  for (const database::Arg& value : values)
    ASSERT_TRUE(session().Exec("INSERT INTO v VALUES (?)", {value}));
  ASSERT_TRUE(session().Exec("INSERT INTO v VALUES (x'00ff')", {}));

  struct Case {
    Row::Kind kind;
    std::string text;
  } const want[] = {{Row::Kind::Null, ""},
                    {Row::Kind::Integer, "-7"},
                    {Row::Kind::Real, "2.5"},
                    {Row::Kind::Text, "text"},
                    {Row::Kind::Blob, std::string("\x00\xff", 2)}};
  size_t i = 0;
  auto n = session().Query("SELECT x AS value FROM v ORDER BY rowid", {}, [&](const Row& row) {
    ASSERT_LT(i, std::size(want));
    SCOPED_TRACE(i);
    EXPECT_EQ(row.ColumnCount(), 1);
    EXPECT_EQ(row.ColumnName(0), "value");
    EXPECT_EQ(row.KindAt(0), want[i].kind);
    EXPECT_EQ(row.Text(0), want[i].text);
    if (want[i].kind == Row::Kind::Real) {
      EXPECT_EQ(row.Real(0), 2.5);
    }
    ++i;
  });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 5);

  // The statement log shows a bound real as its number.
  handle_->SetStatementLog(true);
  dbtest::StdoutCapture out;
  ASSERT_TRUE(session().Exec("UPDATE v SET x = ? WHERE x = ?", {0.25, 2.5}));
  const std::string log = out.Take();
  EXPECT_NE(log.find("UPDATE v SET x = 0.25 WHERE x = 2.5"), std::string::npos) << log;
}

}  // namespace
