/*
 * Starts the real server on scratch databases and checks what start-up leaves behind: directory,
 * file, schema, first admin, exit code and output. Runs meant to succeed go through Start; runs
 * meant to fail go through RunToExit, after which the exit code and stderr are compared. The
 * database is also read directly, so a row is checked as stored and not just as the server reports
 * it. Where a test calls Stop and then Start on one Server, the second run meets the file the
 * first one left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/e2e/harness.h"

namespace {

using e2e::Env;
using e2e::QueryScalar;
using e2e::Server;

constexpr char kAdminLine[] = "✅ Default admin user created: admin\n";
constexpr char kPassword[] = "first-admin-pass";

// An empty argument still sets the variable, to the empty string, in place of any default.
Env withAdminPassword(const std::string& password) {
  Env env = Server::DefaultEnv();
  env["ADMIN_PASSWORD"] = password;
  return env;
}

// POSIX has no call that just reads the mask, so it is set to 0 and put back. The mask belongs to
// the whole process, so no other thread may create files between the two calls.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(DatabaseStartup, FirstStartCreatesDirectoryFileSchemaAndAdmin) {
  Server s;
  Env env = withAdminPassword(kPassword);
  env["DB_PATH"] = "./data/wrenfold.db";  // relative to the server's working directory
  ASSERT_TRUE(s.Start(env)) << s.Output();

  struct stat st {};
  ASSERT_EQ(::stat((s.dir() + "/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The expected mode follows the umask of the test process: 022 leaves 0755, 077 leaves 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~currentUmask());
  const std::string db = s.dir() + "/data/wrenfold.db";
  // Ordering by rowid lists the tables as they were created, so adding or moving one in the
  // migration changes this string. SQLite makes sqlite_sequence itself along with the first
  // AUTOINCREMENT table, hence its place after users.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                        "WHERE type = 'table' ORDER BY rowid)"),
            "users,sqlite_sequence,comments,likes,like_counts,post_meta,micro_posts,"
            "micro_post_likes,user_token_epochs,guest_contacts,guest_keys,"
            "micro_post_author_totals,micro_post_day_totals,micro_post_days");
  // The name filter leaves out the sqlite_autoindex_ entries that SQLite adds for unique
  // constraints.
  EXPECT_EQ(QueryScalar(db,
                        "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                        "LIKE 'idx_%'"),
            "14");

  const std::string out = s.Stdout();
  EXPECT_NE(out.find(kAdminLine), std::string::npos) << s.Output();
  EXPECT_EQ(out.find(kPassword), std::string::npos);
  EXPECT_EQ(s.Stderr().find(kPassword), std::string::npos);
  // The times differ from run to run, so the query turns them into comparisons that yield "1".
  EXPECT_EQ(e2e::QuerySQL(db,
                          "SELECT id, username, nickname, role, email, avatar, bio, "
                          "deleted_at IS NULL, created_at = updated_at FROM users"),
            (std::vector<std::vector<std::string>>{{"1", "admin", "Administrator", "admin",
                                                    "admin@wrenfold.local", "", "", "1", "1"}}));
  // The prefix shows bcrypt at cost 10; the login below shows that the hash belongs to kPassword.
  const std::string hash = QueryScalar(db, "SELECT password FROM users");
  EXPECT_TRUE(hash.starts_with("$2a$10$")) << hash;
  EXPECT_EQ(e2e::Login(s, "admin", kPassword).id, 1u);
}

TEST(DatabaseStartup, SecondStartCreatesNothingAndKeepsThePassword) {
  Server s;
  ASSERT_TRUE(s.Start(withAdminPassword(kPassword))) << s.Output();
  s.Stop();
  const std::string db = s.DbPath();
  const std::string schema = QueryScalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master");
  const std::string hash = QueryScalar(db, "SELECT password FROM users");
  // Captured output keeps growing across restarts, so this length marks where the second run's
  // part begins.
  const size_t first_run_output = s.Stdout().size();

  ASSERT_TRUE(s.Start(withAdminPassword("a-different-pass"))) << s.Output();
  const std::string second = s.Stdout().substr(first_run_output);
  EXPECT_EQ(second.find("Default admin user created"), std::string::npos) << second;
  // Comparing schemas would not notice a CREATE that changed nothing; its entry in the statement
  // log would.
  EXPECT_EQ(second.find("CREATE"), std::string::npos) << second;
  EXPECT_EQ(second.find("INSERT"), std::string::npos) << second;
  EXPECT_EQ(QueryScalar(db, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
  // With a single row the bare password column is that row's, so one string checks both the count
  // and the unchanged hash.
  EXPECT_EQ(QueryScalar(db, "SELECT count(*) || ':' || password FROM users"), "1:" + hash);
  EXPECT_EQ(e2e::Login(s, "admin", kPassword).id, 1u);
}

TEST(DatabaseStartup, EmptyAdminPasswordCreatesNoUserUntilItIsSet) {
  Server s;
  ASSERT_TRUE(s.Start(withAdminPassword(""))) << s.Output();
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT count(*) FROM users"), "0");
  // The missing password is reported by the variable's name, yet start-up succeeds.
  EXPECT_NE(s.Stdout().find("ADMIN_PASSWORD"), std::string::npos) << s.Output();
  EXPECT_EQ(s.Stdout().find(kAdminLine), std::string::npos);
  s.Stop();

  ASSERT_TRUE(s.Start(withAdminPassword(kPassword))) << s.Output();
  EXPECT_NE(s.Stdout().find(kAdminLine), std::string::npos) << s.Output();
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT username || ':' || role FROM users"), "admin:admin");
}

TEST(DatabaseStartup, ExistingAdminNameIsLeftAloneWhateverItsRole) {
  Server s;
  ASSERT_TRUE(s.Start(withAdminPassword(""))) << s.Output();
  s.Stop();
  // The row goes in while the server is stopped. Its password is no bcrypt hash and its role is
  // not admin, so any repair by the next start would show.
  e2e::ExecSQL(s.DbPath(),
               "INSERT INTO users (username, email, password, role) VALUES "
               "('admin', 'someone@example.com', 'x', 'user')");
  ASSERT_TRUE(s.Start(withAdminPassword(kPassword))) << s.Output();
  EXPECT_EQ(e2e::QuerySQL(s.DbPath(), "SELECT email, password, role FROM users"),
            (std::vector<std::vector<std::string>>{{"someone@example.com", "x", "user"}}));
  EXPECT_EQ(s.Stdout().find(kAdminLine), std::string::npos);
}

TEST(DatabaseStartup, BareFileNameOpensInTheWorkingDirectory) {
  Server s;
  Env env = withAdminPassword(kPassword);
  // A bare name has no directory part to create.
  env["DB_PATH"] = "plain.db";
  ASSERT_TRUE(s.Start(env)) << s.Output();
  EXPECT_TRUE(std::filesystem::is_regular_file(s.dir() + "/plain.db"));
  EXPECT_EQ(QueryScalar(s.dir() + "/plain.db", "SELECT username FROM users"), "admin");
}

TEST(DatabaseStartup, FailuresStopStartUpWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(Server&, Env&)> prepare;
    std::string want_stderr;
  };
  // Each text is searched for as a substring. The mkdir case stops before the path, which varies
  // with the scratch directory; the others end in a newline and so pin the end of the message.
  const Case cases[] = {
      {"admin password over 72 bytes",
       [](Server&, Env& env) { env["ADMIN_PASSWORD"] = std::string(73, 'p'); },
       "Failed to initialize database: failed to create default admin: failed to hash password: "
       "bcrypt: password length exceeds 72 bytes\n"},
      {"parent of the path is a regular file",
       [](Server& s, Env& env) {
         std::ofstream(s.dir() + "/blocker") << "not a directory";
         env["DB_PATH"] = s.dir() + "/blocker/wrenfold.db";
       },
       "Failed to initialize database: failed to create database directory: mkdir "},
      {"path names a directory",
       [](Server& s, Env& env) {
         std::filesystem::create_directory(s.dir() + "/adir");
         env["DB_PATH"] = "adir";
       },
       "Failed to initialize database: failed to connect database: unable to open database "
       "file adir: is a directory\n"},
      {"soft-deleted admin still holds the name",
       [](Server& s, Env& env) {
         // This start builds the schema without an admin, leaving the name free for the row below.
         // A failed ASSERT_TRUE leaves just the lambda, not the test.
         ASSERT_TRUE(s.Start(withAdminPassword(""))) << s.Output();
         s.Stop();
         // The look-up for an existing admin passes over deleted rows, but the unique index still
         // counts them, so the insert is tried and refused.
         e2e::ExecSQL(s.DbPath(),
                      "INSERT INTO users (username, email, password, deleted_at) "
                      "VALUES ('admin', 'a@x', 'x', '2024-01-01 00:00:00+00:00')");
         env["ADMIN_PASSWORD"] = kPassword;
       },
       "Failed to initialize database: failed to create default admin: failed to create admin "
       "user: UNIQUE constraint failed: users.username\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    Env env = Server::DefaultEnv();
    c.prepare(s, env);
    EXPECT_EQ(s.RunToExit(env), 1) << s.Output();
    EXPECT_NE(s.Stderr().find(c.want_stderr), std::string::npos) << s.Output();
  }
}

TEST(DatabaseStartup, FailedOpeningIsAlsoReportedInTheStatementLog) {
  Server s;
  std::filesystem::create_directory(s.dir() + "/adir");
  Env env = Server::DefaultEnv();
  env["DB_PATH"] = "adir";
  EXPECT_EQ(s.RunToExit(env), 1) << s.Output();
  const std::string out = s.Stdout();
  // An entry opens with a line break, so this also shows that nothing was printed before it.
  EXPECT_TRUE(out.starts_with("\r\n")) << out;
  EXPECT_NE(out.find(".cpp:"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\x1b[0m\x1b[31m[error] \x1b[0mfailed to initialize database, got error "
                     "unable to open database file adir: is a directory\n"),
            std::string::npos)
      << out;
}

// The migration, the seeding and every request's statements leave no entry; the request log
// and the start-up lines stay.
TEST(DatabaseStartup, StatementLogSwitchedOffWritesNoEntry) {
  Server s;
  Env env = withAdminPassword(kPassword);
  env["SQL_LOG"] = "off";
  ASSERT_TRUE(s.Start(env)) << s.Output();
  // These requests read and write the database, so a silent log is not due to a lack of
  // statements; the count at the end confirms the like was stored.
  EXPECT_EQ(s.Get("/api/comments?post_id=p").status, 200);
  EXPECT_EQ(s.Post("/api/likes", R"({"post_id":"p"})").status, 200);
  EXPECT_EQ(s.Get("/api/micros/heatmap").status, 200);
  s.Stop();
  const std::string out = s.Stdout();
  EXPECT_NE(out.find(kAdminLine), std::string::npos) << out;
  EXPECT_NE(out.find("/api/likes"), std::string::npos) << out;
  EXPECT_EQ(out.find("[rows:"), std::string::npos) << out;
  EXPECT_EQ(out.find("SELECT"), std::string::npos) << out;
  EXPECT_EQ(QueryScalar(s.DbPath(), "SELECT count FROM like_counts WHERE post_id = 'p'"), "1");
}

TEST(DatabaseStartup, DirectoryErrorNamesTheOperatingSystemError) {
  Server s;
  std::ofstream(s.dir() + "/blocker") << "x";
  Env env = Server::DefaultEnv();
  env["DB_PATH"] = "blocker/sub/wrenfold.db";
  EXPECT_EQ(s.RunToExit(env), 1) << s.Output();
  // The message names blocker, the component that stopped the work, and not the deeper directory
  // that was asked for. The relative path lets the whole text be compared.
  EXPECT_NE(s.Stderr().find("Failed to initialize database: failed to create database directory: "
                            "mkdir blocker: not a directory\n"),
            std::string::npos)
      << s.Output();
  EXPECT_FALSE(std::filesystem::exists(s.dir() + "/blocker/sub"));
}

}  // namespace
