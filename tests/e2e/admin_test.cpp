// wrenfold-admin against real database files, with and without a server running on them.

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <set>

#include "tests/e2e/admin_harness.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Builds the text shown when an expectation fails. Standard output is cut to its first 4000 bytes
// because an export can print a whole database, while standard error is given in full; output
// shorter than that passes through unchanged.
std::string Describe(const AdminRun& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out.substr(0, 4000) +
         "\n--- stderr ---\n" + r.err;
}

// A refusal is exactly one line on standard error and a non-zero status.
void ExpectRefusal(const AdminRun& r, std::string_view needle) {
  // The three checks back each other up. A tool killed by a signal, or one that could not be
  // started (127), also has a non-zero status, but its standard error would lack the expected
  // text. Counting line breaks means the message must end in one: a message without a line break
  // counts 0 and fails.
  EXPECT_NE(r.status, 0) << Describe(r);
  EXPECT_NE(r.err.find(needle), std::string::npos) << Describe(r);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Describe(r);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

std::string RegisterUser(const Server& s, const std::string& name, const std::string& password) {
  Response r = s.Post("/api/auth/register", R"({"username":")" + name + R"(","email":")" + name +
                                                R"(@example.com","password":")" + password + "\"}");
  // Throws instead of using ASSERT, which needs a function returning void. GoogleTest reports the
  // exception as a failure of the calling test, with the raw response as the reason.
  if (r.status != 201) throw std::runtime_error("register failed: " + r.raw);
  return Text(r.body, {"token"});
}

// Logs in and gives back just the HTTP status, so that a test can tell an accepted password (200)
// from a refused one (401). The arguments are put into the JSON unescaped, as in RegisterUser.
int LoginStatus(const Server& s, const std::string& name, const std::string& password) {
  return s
      .Post("/api/auth/login", R"({"username":")" + name + R"(","password":")" + password + "\"}")
      .status;
}

TEST(Admin, HelpListsEveryCommandAndWarnsAboutExports) {
  // The path names no database, so the help has to be printed, with status 0, without opening one.
  AdminRun r = RunAdmin("/nonexistent/db", {"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* word :
       {"backup DEST", "backup --dir DIR [--keep N]", "check", "export", "import FILE",
        "import-disqus FILE", "import-wordpress FILE", "comments list", "comments approve ID",
        "comments spam ID", "comments delete ID", "user set-role", "user set-password",
        "user logout", "user twins", "DB_PATH", "password hashes"})
    EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
}

TEST(Admin, UsageErrorsExitTwoWithOneLine) {
  // Each case is a command line that is wrong in itself. The database path used below does not
  // exist either, so status 2 has to come from judging the arguments. "2x" catches a number parser
  // that stops at the first character that is no digit and would take it for 2.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no command", {}},
      {"unknown command", {"drop"}},
      {"backup without destination", {"backup"}},
      {"import with two files", {"import", "a", "b"}},
      {"user without subcommand", {"user"}},
      {"set-role without role", {"user", "set-role", "alice"}},
      {"backup with a keep of zero", {"backup", "--dir", "/tmp/x", "--keep", "0"}},
      {"backup with a keep that is no number", {"backup", "--dir", "/tmp/x", "--keep", "2x"}},
      {"backup with keep but no dir", {"backup", "--keep", "3"}},
      {"backup with an option without value", {"backup", "--dir"}},
      {"backup with an unknown option", {"backup", "--dir", "/tmp/x", "--all", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminRun r = RunAdmin("/nonexistent/db", c.args);
    EXPECT_EQ(r.status, 2) << Describe(r);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << Describe(r);
  }
}

TEST(Admin, MissingDatabaseFileIsRefusedAndNotCreated) {
  const std::string dir = MakeTempDir();
  // Neither the file nor its directory "data" is created by this test. An ordinary SQLite open
  // creates a missing file, which would turn a mistyped path into an empty database, hence the
  // check after every command that the file is still absent.
  const std::string db = dir + "/data/wrenfold.db";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"check", {"check"}},
      {"export", {"export"}},
      {"backup", {"backup", dir + "/copy.db"}},
      {"set-role", {"user", "set-role", "admin", "user"}},
      {"set-password", {"user", "set-password", "admin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every command gets the password on standard input, though it matters to set-password alone:
    // with it there, that command cannot be refused for an empty input and must name the missing
    // file.
    AdminRun r = RunAdmin(db, c.args, "new-password\n");
    ExpectRefusal(r, "database file not found: " + db);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(db));
    EXPECT_FALSE(Exists(dir + "/copy.db"));
  }
  std::filesystem::remove_all(dir);
}

TEST(Admin, CheckPassesOnlyForAnIntactDatabase) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  // The file is copied byte by byte further down, so the server is stopped first and no longer
  // writes to it.
  server.Stop();

  AdminRun ok = RunAdmin(server.DbPath(), {"check"});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_EQ(ok.out, "ok\n");

  // A file that is not a database at all.
  const std::string junk = server.dir() + "/junk.db";
  { std::ofstream(junk) << std::string(8192, 'x'); }
  // SQLite knows its files by a header at their start, which 8192 letters x do not have. The
  // refusal must come from reading the content, since the file exists and is not empty.
  ExpectRefusal(RunAdmin(junk, {"check"}), "file is not a database");

  // A database whose table pages were overwritten.
  const std::string torn = server.dir() + "/torn.db";
  std::filesystem::copy_file(server.DbPath(), torn);
  {
    // Opening with both in and out keeps the content; out alone would truncate the file to nothing
    // before the write.
    std::fstream f(torn, std::ios::in | std::ios::out | std::ios::binary);
    // Every page after the first (which holds the schema) becomes garbage.
    const auto size = std::filesystem::file_size(torn);
    // The first 4096 bytes stay, so the file still opens as a database, and the garbage fills
    // exactly the rest: a file of 40960 bytes gets 36864 bytes of it. The length does not change,
    // so the check has to notice damaged content, not a short file.
    f.seekp(4096);
    f << std::string(size - 4096, '\x5a');
  }
  AdminRun bad = RunAdmin(torn, {"check"});
  EXPECT_NE(bad.status, 0) << Describe(bad);
  // The damage may be reported on either stream, so the two are joined before the comparison: a
  // bare "ok" on one of them would fail here.
  EXPECT_NE(bad.out + bad.err, "ok\n");
}

// Writers like distinct articles; acked[i] counts the likes of writer i answered 200.
TEST(AdminBackup, CopyTakenUnderEightWritersIsIntactAndHoldsEveryAcknowledgedWrite) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  constexpr int kWriters = 8;
  std::atomic<bool> stop{false};
  // One slot per writer thread. A slot is stored to by its own writer and read by the main thread,
  // so an atomic store is enough and no lock is needed.
  std::array<std::atomic<int>, kWriters> acked{};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer 3 likes "w3-0", "w3-1" and so on. The names do not repeat because a second like of
      // the same article from the same client takes the first one back. The upper bound ends the
      // loop even if stop is not set.
      for (int k = 0; !stop && k < 100000; ++k) {
        Response r = server.Post(
            "/api/likes", R"({"post_id":"w)" + std::to_string(w) + "-" + std::to_string(k) + "\"}");
        // An answer of 200 alone is not enough, since taking a like back is answered 200 too. A
        // writer that sees anything else counts a failure and ends, which also makes waitFor
        // return early.
        if (r.status != 200 || r.body.find("\"liked\":true") == std::string::npos) {
          ++failures;
          return;
        }
        // Stored after the answer has arrived, so the count can lag behind the database but not
        // run ahead of it: with acked[w] at 5, the likes k = 0 to 4 of that writer are
        // acknowledged.
        acked[w] = k + 1;
      }
    });
  }
  // Polls the sum over the writers every 5 ms until it reaches the total. It also returns when a
  // writer has failed or after 60 seconds, so a stuck server cannot hang the test.
  auto waitFor = [&](int total) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int sum = 0;
      for (auto& a : acked) sum += a;
      if (sum >= total || failures || std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  struct Taken {
    std::string path;
    // What each writer had acknowledged just before the copy was started: the least that the copy
    // must hold.
    std::array<int, kWriters> before;
    AdminRun run;
  };
  std::vector<Taken> backups;
  for (int round = 0; round < 3; ++round) {
    // Waits for 40, 80 and then 120 likes in total, so that the three copies are taken at
    // different sizes of the database and while the writers are busy.
    waitFor(40 * (round + 1));
    Taken t;
    t.path = server.dir() + "/backup-" + std::to_string(round) + ".db";
    // The counts must be taken before the backup starts. A like acknowledged later may rightly be
    // missing from the copy, so counts read afterwards could demand too much.
    for (int w = 0; w < kWriters; ++w) t.before[w] = acked[w];
    t.run = RunAdmin(server.DbPath(), {"backup", t.path});
    backups.push_back(std::move(t));
  }
  // The writers must still have been writing after the last copy finished.
  const int total_at_end = [&] {
    int s = 0;
    for (auto& a : acked) s += a;
    return s;
  }();
  // Eight more likes in total, not necessarily one from each writer, are enough to show that
  // writing went on.
  waitFor(total_at_end + kWriters);
  stop = true;
  // The threads are joined before the first ASSERT that follows their start. A failed ASSERT
  // returns from the test, and destroying a std::thread that is still joinable ends the whole
  // process; the threads also use local variables by reference.
  for (auto& t : writers) t.join();
  ASSERT_EQ(failures.load(), 0) << server.Output();

  for (const Taken& t : backups) {
    SCOPED_TRACE(t.path);
    ASSERT_EQ(t.run.status, 0) << Describe(t.run);
    // SQLite's own integrity check is run on the copy through the test's connection first, so the
    // verdict of the tool's check command below is not the sole evidence.
    EXPECT_EQ(QuerySQL(t.path, "PRAGMA integrity_check"),
              (std::vector<std::vector<std::string>>{{"ok"}}));
    AdminRun check = RunAdmin(t.path, {"check"});
    EXPECT_EQ(check.status, 0) << Describe(check);
    // A set of the liked articles makes the lookup of every acknowledged like cheap. The copy may
    // hold more than these, since likes committed while the backup ran can be in it.
    std::set<std::string> posts;
    for (const auto& row : QuerySQL(t.path, "SELECT post_id FROM likes")) posts.insert(row[0]);
    for (int w = 0; w < kWriters; ++w)
      for (int k = 0; k < t.before[w]; ++k)
        EXPECT_TRUE(posts.count(fmt::format("w{}-{}", w, k)))
            << "writer " << w << " like " << k << " acknowledged before the backup is missing";
    // The counters moved in the same transactions as the likes.
    EXPECT_EQ(QuerySQL(t.path, "SELECT count(*) FROM likes"),
              QuerySQL(t.path, "SELECT coalesce(sum(count),0) FROM like_counts"));
  }
  // The copies were written to this directory, so a working file left by a finished backup would
  // show up here.
  for (const auto& e : std::filesystem::directory_iterator(server.dir()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(AdminBackup, RefusesTheDatabaseItselfAndAnUnwritableDestination) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  ExpectRefusal(RunAdmin(server.DbPath(), {"backup", server.DbPath()}),
                "the destination is the database itself");
  // The parent directory is missing. The backup must fail and must not create it, which the next
  // check confirms.
  const std::string nowhere = server.dir() + "/missing-dir/copy.db";
  ExpectRefusal(RunAdmin(server.DbPath(), {"backup", nowhere}), "backup: cannot open");
  EXPECT_FALSE(Exists(server.dir() + "/missing-dir"));
  // A directory in the way: the checked copy cannot be renamed, and is removed.
  const std::string dir_dest = server.dir() + "/a-directory";
  std::filesystem::create_directory(dir_dest);
  AdminRun blocked = RunAdmin(server.DbPath(), {"backup", dir_dest});
  ExpectRefusal(blocked, "backup: cannot move the copy to " + dir_dest + ": ");
  // "Success" is what glibc prints for error number 0. Finding it would mean that the error number
  // was lost before the message was put together, for instance by the removal of the copy.
  EXPECT_EQ(blocked.err.find("Success"), std::string::npos) << blocked.err;
  for (const auto& e : std::filesystem::directory_iterator(server.dir()))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
  // A backup over an older copy replaces it.
  const std::string dest = server.dir() + "/copy.db";
  { std::ofstream(dest) << "old"; }
  // The file in the way is three bytes of text, not a database, so a clean check afterwards can
  // come from the new copy alone.
  AdminRun r = RunAdmin(server.DbPath(), {"backup", dest});
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(RunAdmin(dest, {"check"}).out, "ok\n");
  // The old file was created with the process's default mode. Read and write for the owner alone
  // shows that the copy brings its own mode along and does not inherit that of the file it
  // replaces. The mask leaves out bits other than the permissions.
  EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A blog with a bit of everything, including deleted rows that leave gaps in the ids.
void Populate(const Server& s) {
  // The ASSERTs below need this function to return void, and a failing one leaves this function,
  // not the calling test.
  const std::string token = RegisterUser(s, "alice", "alice-pass-1");
  const Headers auth{{"Authorization", "Bearer " + token}};
  // The text holds markup, escaped quotes and characters outside ASCII, which the export has to
  // escape and the import has to restore unchanged.
  Response c1 =
      s.Post("/api/comments", R"({"post_id":"hello","content":"first <b>&</b> \"q\" 你好"})", auth);
  ASSERT_EQ(c1.status, 201) << c1.raw;
  // The id is put into the next request without quotes, so parent_id is sent as a JSON number and
  // the second comment becomes a reply to this one.
  const std::string c1_id = Text(c1.body, {"id"});
  ASSERT_EQ(s.Post("/api/comments",
                   R"({"post_id":"hello","content":"reply","parent_id":)" + c1_id + "}", auth)
                .status,
            201);
  // Deleted right away, so that the database holds a comment which the moved blog must not show.
  Response c3 = s.Post("/api/comments", R"({"post_id":"hello","content":"to delete"})", auth);
  ASSERT_EQ(s.Do("DELETE", "/api/comments/" + Text(c3.body, {"id"}), {}, auth).status, 200);
  ASSERT_EQ(s.Post("/api/likes", R"({"post_id":"hello"})").status, 200);
  ASSERT_EQ(s.Post("/api/likes", R"({"post_id":"bye"})").status, 200);
  ASSERT_EQ(s.Post("/api/likes", R"({"post_id":"bye"})").status, 200);  // unliked: id gap
  Response m = s.Post(
      "/api/micros",
      R"({"content":"micro","tags":["a"],"images":["https://x/y.png"],"is_public":true})", auth);
  ASSERT_EQ(m.status, 201) << m.raw;
  ASSERT_EQ(s.Post("/api/micros/" + Text(m.body, {"id"}) + "/like", "", auth).status, 200);
  // Written past the server, straight into the table: a time with a fraction and an offset other
  // than UTC, and a NULL. The comparison of the two exports then covers such values too.
  ExecSQL(s.DbPath(),
          "INSERT INTO post_meta (post_id,view_count,like_count,created_at,updated_at) "
          "VALUES ('hello',3,1,'2026-01-02 03:04:05.5+01:00',NULL)");
}

TEST(AdminExport, ImportIntoANewFileThenExportAgainGivesTheSameLines) {
  Server server;
  Env env = Server::DefaultEnv();
  // A known administrator password lets the test log in as admin on the moved database later.
  env["ADMIN_PASSWORD"] = "admin-secret-1";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  Populate(server);

  AdminRun first = RunAdmin(server.DbPath(), {"export"});  // while the server serves
  ASSERT_EQ(first.status, 0) << Describe(first);
  // Standard error is a file in this run, so no progress line may appear on it.
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find(R"({"table":"users","row":{"id":1,"created_at":")"), std::string::npos)
      << first.out;
  // Passwords leave the database as bcrypt hashes, here with cost 10. They must be exported as
  // they are, or nobody could log in after the move.
  EXPECT_NE(first.out.find(R"("password":"$2a$10$)"), std::string::npos);
  // The like of "hello" took id 1 and that of "bye" id 2. Taking the second back removes its row
  // but does not lower SQLite's counter, so seq is 2 although the highest id left is 1.
  EXPECT_NE(first.out.find(R"({"table":"sqlite_sequence","row":{"name":"likes","seq":2}})"),
            std::string::npos)
      << first.out;
  for (const char* table : {"users", "comments", "likes", "like_counts", "post_meta", "micro_posts",
                            "micro_post_likes"})
    EXPECT_NE(first.out.find(std::string(R"({"table":")") + table + "\""), std::string::npos)
        << table;

  const std::string file = server.dir() + "/blog.jsonl";
  { std::ofstream(file, std::ios::binary) << first.out; }
  // The directory "elsewhere" does not exist yet, so the import has to create it along with the
  // database.
  const std::string moved = server.dir() + "/elsewhere/new.db";
  AdminRun imported = RunAdmin(moved, {"import", file});
  ASSERT_EQ(imported.status, 0) << Describe(imported);
  EXPECT_EQ(std::filesystem::status(moved).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  AdminRun second = RunAdmin(moved, {"export"});
  ASSERT_EQ(second.status, 0) << Describe(second);
  // Comparing the whole text covers more than the values: the order of tables, rows and columns
  // and the spelling of times and numbers must survive the move as well.
  EXPECT_EQ(second.out, first.out);
  server.Stop();

  // The moved blog serves: the password hashes came along, the schema needs no change, and
  // the id of a like deleted before the move is not handed out again.
  Server again;
  // The test does not hand admin-secret-1 to this server, so the administrator's login below
  // depends on the imported hash.
  Env moved_env = Server::DefaultEnv();
  moved_env["DB_PATH"] = moved;
  ASSERT_TRUE(again.Start(moved_env)) << again.Output();
  EXPECT_EQ(LoginStatus(again, "alice", "alice-pass-1"), 200);
  EXPECT_EQ(LoginStatus(again, "admin", "admin-secret-1"), 200);
  // This line in the log would mean that the server did not recognise the imported administrator
  // and made a new one.
  EXPECT_EQ(again.Stdout().find("Default admin user created"), std::string::npos);
  ASSERT_EQ(again.Post("/api/likes", R"({"post_id":"new"})").status, 200);
  // The counter came along with value 2, so the new like gets id 3. Without it the next id would
  // follow the highest row, 1, and hand out 2 again.
  EXPECT_EQ(QuerySQL(moved, "SELECT max(id) FROM likes"),
            (std::vector<std::vector<std::string>>{{"3"}}));
  EXPECT_EQ(again.Get("/api/comments?post_id=hello").body.find("to delete"), std::string::npos);
}

TEST(AdminExport, ImportRefusesANonEmptyTargetAndLeavesNothingBehindOnBadInput) {
  Server server;
  Env env = Server::DefaultEnv();
  env["ADMIN_PASSWORD"] = "admin-secret-1";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  AdminRun exported = RunAdmin(server.DbPath(), {"export"});
  ASSERT_EQ(exported.status, 0) << Describe(exported);
  const std::string file = server.dir() + "/blog.jsonl";
  { std::ofstream(file, std::ios::binary) << exported.out; }

  // The live database holds the administrator: not empty.
  const std::string before = ReadFile(server.DbPath());
  ExpectRefusal(RunAdmin(server.DbPath(), {"import", file}), "is not empty (table users has rows)");
  EXPECT_EQ(ReadFile(server.DbPath()), before);

  ExpectRefusal(RunAdmin(server.dir() + "/x.db", {"import", server.dir() + "/none.jsonl"}),
                "import: cannot read");
  EXPECT_FALSE(Exists(server.dir() + "/x.db"));

  // The line is what goes into the input as its second line, and want is a part of the message
  // that must explain the refusal.
  struct Case {
    const char* name;
    std::string line;
    const char* want;
  } cases[] = {
      {"not JSON", "{nope", "not JSON"},
      {"no row", R"({"table":"users"})", "expected {\"table\""},
      {"unknown table", R"({"table":"secrets","row":{"id":1}})", "unknown table secrets"},
      {"unknown column", R"({"table":"likes","row":{"id":1,"colour":"red"}})",
       "table likes has no column colour"},
      {"array value", R"({"table":"likes","row":{"id":[1]}})", "likes.id"},
      {"duplicate id", R"({"table":"like_counts","row":{"post_id":"hello","count":1}})",
       "UNIQUE constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = server.dir() + "/bad.jsonl";
    {
      // The first line is valid, so the import has already accepted a row when it meets the bad
      // one and has something to undo. The case "duplicate id" repeats this very line, which makes
      // the second copy break the uniqueness of post_id.
      std::ofstream(bad) << R"({"table":"like_counts","row":{"post_id":"hello","count":1}})"
                         << "\n"
                         << c.line << "\n";
    }
    const std::string target = server.dir() + "/bad.db";
    AdminRun r = RunAdmin(target, {"import", bad});
    ExpectRefusal(r, "bad.jsonl:2: ");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(target)) << "a failed import leaves no new file";
  }

  // A database that the server created and that holds no row yet accepts an import.
  Server fresh;
  ASSERT_TRUE(fresh.Start()) << fresh.Output();
  // The import writes to the file while the server has it open. The login that follows goes
  // through that running server, which must see the rows without a restart.
  AdminRun ok = RunAdmin(fresh.DbPath(), {"import", file});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_EQ(LoginStatus(fresh, "admin", "admin-secret-1"), 200);
}

TEST(AdminUser, SetRoleChangesTheRoleAndRefusesUnknownUsersAndRoles) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  RegisterUser(server, "bob", "bob-pass-1");
  const std::string role_sql = "SELECT role FROM users WHERE username='bob'";

  AdminRun up = RunAdmin(server.DbPath(), {"user", "set-role", "bob", "admin"});
  EXPECT_EQ(up.status, 0) << Describe(up);
  EXPECT_EQ(QuerySQL(server.DbPath(), role_sql),
            (std::vector<std::vector<std::string>>{{"admin"}}));
  // A new login carries the new role.
  Response login = server.Post("/api/auth/login", R"({"username":"bob","password":"bob-pass-1"})");
  EXPECT_EQ(Text(login.body, {"user", "role"}), "admin");

  EXPECT_EQ(RunAdmin(server.DbPath(), {"user", "set-role", "bob", "user"}).status, 0);
  EXPECT_EQ(QuerySQL(server.DbPath(), role_sql), (std::vector<std::vector<std::string>>{{"user"}}));

  ExpectRefusal(RunAdmin(server.DbPath(), {"user", "set-role", "carol", "admin"}),
                "user not found: carol");
  ExpectRefusal(RunAdmin(server.DbPath(), {"user", "set-role", "bob", "root"}),
                "role must be admin or user");
  // Sets the deletion mark by hand. The row and its user name are still in the table, but the tool
  // must treat the account as unknown.
  ExecSQL(server.DbPath(),
          "UPDATE users SET deleted_at = '2026-01-01 00:00:00+00:00' WHERE username='bob'");
  ExpectRefusal(RunAdmin(server.DbPath(), {"user", "set-role", "bob", "admin"}),
                "user not found: bob");
}

TEST(AdminUser, SetPasswordFollowsTheAccountRules) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  RegisterUser(server, "dave", "dave-pass-1");
  const std::string hash_sql = "SELECT password FROM users WHERE username='dave'";
  // bcrypt salts its hashes, so setting any password, even the same one, would give a different
  // text. An equal hash therefore shows that a refused command wrote nothing.
  const auto original = QuerySQL(server.DbPath(), hash_sql);

  struct Refused {
    const char* name;
    std::string user, input;
    const char* want;
  } refused[] = {
      {"73 bytes", "dave", std::string(73, 'p') + "\n", "bcrypt: password length exceeds 72 bytes"},
      {"25 three-byte characters", "dave",
       [] {
         // 25 characters of three bytes each make 75 bytes, which shows that the limit of 72
         // counts bytes and not characters. This input also lacks a line break, so the password
         // ends with the input.
         std::string s;
         for (int i = 0; i < 25; ++i) s += "密";
         return s;
       }(),
       "bcrypt: password length exceeds 72 bytes"},
      {"too short", "dave", "abc\n", "at least 6 characters"},
      {"nothing on stdin", "dave", "", "no password on standard input"},
      {"unknown user", "erin", "good-pass-1\n", "user not found: erin"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefusal(RunAdmin(server.DbPath(), {"user", "set-password", c.user}, c.input), c.want);
    EXPECT_EQ(QuerySQL(server.DbPath(), hash_sql), original);
  }

  // 72 bytes is the longest accepted; the line break (also CRLF) is not part of it.
  const std::string longest(72, 'q');
  // If the carriage return were kept, the password would have 73 bytes and be refused, so success
  // here shows that both characters of the line end are dropped.
  AdminRun ok = RunAdmin(server.DbPath(), {"user", "set-password", "dave"}, longest + "\r\n");
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_EQ(LoginStatus(server, "dave", longest), 200);
  EXPECT_EQ(LoginStatus(server, "dave", "dave-pass-1"), 401);

  // Blanks inside the password belong to it. The checks below also make sure that the tool does
  // not print the password and that it stores a bcrypt hash of cost 10.
  AdminRun plain = RunAdmin(server.DbPath(), {"user", "set-password", "dave"}, "new pass 2\n");
  EXPECT_EQ(plain.status, 0) << Describe(plain);
  EXPECT_EQ(LoginStatus(server, "dave", "new pass 2"), 200);
  EXPECT_EQ(plain.out.find("new pass"), std::string::npos);
  EXPECT_EQ(QuerySQL(server.DbPath(), hash_sql)[0][0].substr(0, 7), "$2a$10$");
}

TEST(AdminExport, ClosedStandardOutputIsAnErrorNotACrash) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  for (int i = 0; i < 300; ++i)
    ExecSQL(server.DbPath(), "INSERT INTO like_counts (post_id,count) VALUES ('p" +
                                 std::to_string(i) + "'," + std::to_string(i) + ")");
  // RunAdmin sends standard output to a file, which has no reader that could go away. The pipe and
  // the fork by hand are needed to produce that situation.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reading end has to be closed in both processes. While one of them holds it open, the
  // kernel accepts the output into the pipe's buffer and the tool's write succeeds.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DB_PATH", server.DbPath().c_str(), 1);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(::open("/dev/null", O_WRONLY), 2);
    const char* bin = WRENFOLD_ADMIN_BINARY;
    ::execl(bin, bin, "export", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  ::close(fds[0]);  // the reader goes away before the export is written
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default. The tool
  // must instead see the failed write, report it and exit with status 1.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Runs the admin tool like RunAdmin, but with standard error on a pseudo-terminal; returns
// what the terminal received.
AdminRun RunAdminOnTerminal(const std::string& db_path, std::vector<std::string> args) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  // An empty AdminRun has status -1, so a caller that expects 0 fails if no terminal can be had.
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return {};
  // ptsname returns a buffer that a later call may overwrite, so the name is copied into a string,
  // before the fork.
  const std::string slave = ::ptsname(master);
  const std::string dir = MakeTempDir();
  const std::string out_path = dir + "/out";
  const std::string bin = WRENFOLD_ADMIN_BINARY;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("DB_PATH", db_path.c_str(), 1);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(slave.c_str(), O_WRONLY | O_NOCTTY), 2);
    // execv wants a null-terminated array of writable pointers. They point into bin and args,
    // which live until the tool replaces this process; args is taken by value, so its strings may
    // be handed out as writable.
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  AdminRun r;
  int status = 0;
  // Read while the tool runs, so that a full terminal buffer cannot stop it.
  for (bool exited = false;;) {
    pollfd p{master, POLLIN, 0};
    // Once the tool has closed the terminal, poll reports a hang-up without POLLIN. Testing for
    // the bit keeps the loop from reading an end that has nothing more to give.
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        r.err.append(buf, static_cast<size_t>(n));
        // While data keeps coming, the check for the tool's exit is put off, so the terminal is
        // emptied first.
        continue;
      }
    }
    // The loop ends one quiet pass after the exit was seen, not at once: what the tool wrote
    // between the last read and its exit is still in the terminal and is fetched by the next poll.
    if (exited) break;
    // With WNOHANG, waitpid returns 0 while the tool runs, which leaves exited false. It returns
    // the pid once, filling in status, and is not called again because of the break above.
    exited = ::waitpid(pid, &status, WNOHANG) == pid;
  }
  ::close(master);
  // A normal exit gives its own code. Death by a signal gives 128 plus the signal's number, as
  // shells report it, so signal 9 reads as 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// Has the shape of a bcrypt hash, 7 characters of prefix and 53 of salt and digest, 60 in all, so
// it passes a check of the form. No test logs in with it.
const std::string kHash = "$2a$10$" + std::string(53, 'a');

// The line for user 1, "alice", whom the other rows refer to. The argument is raw JSON placed
// after the last column, so it must be empty or begin with a comma, as in ,"role":"admin".
std::string UserLine(const std::string& fields) {
  return R"({"table":"users","row":{"id":1,"created_at":"2026-01-01 00:00:00+00:00",)"
         R"("updated_at":"2026-01-01 00:00:00+00:00","username":"alice",)"
         R"("email":"alice@example.com","password":")" +
         kHash + R"(","nickname":"","avatar":"","bio":"")" + fields + "}}";
}

TEST(AdminImport, RowsFollowTheServersRulesOrNothingIsImported) {
  const std::string dir = MakeTempDir();
  // The columns images and tags hold JSON as text, so in the line the array is itself a string,
  // with its inner quotes escaped.
  const std::string micro =
      R"({"table":"micro_posts","row":{"id":1,"user_id":1,"content":"hi","images":"[]",)"
      R"("tags":"[\"a\"]","is_public":1}})";
  // Builds a comment by user 1. Extra columns follow the content and must begin with a comma; the
  // case "a column twice" uses this to give content a second time. The content goes in unescaped.
  auto comment = [](const std::string& fields, const std::string& content = "c") {
    return R"({"table":"comments","row":{"id":1,"post_id":"hello","user_id":1,"content":")" +
           content + "\"" + fields + "}}";
  };
  // A list of 101 tags, written as the inside of a JSON string: every quote carries a backslash,
  // and the first entry (i = 0) gets no comma before it.
  std::string many_tags = "[";
  for (int i = 0; i < 101; ++i) many_tags += std::string(i ? "," : "") + "\\\"t\\\"";
  many_tags += "]";
  // Every case breaks one rule on the third line. The sizes lie just past a bound: 65537 bytes
  // against 65536, and 9223372036854775808, which is one more than a signed 64-bit integer can
  // hold. New users and micro-posts have id 2, so they do not collide with the rows before them.
  struct Case {
    const char* name;
    std::string line;
    const char* want;
  } refused[] = {
      {"role superuser",
       R"({"table":"users","row":{"id":2,"username":"bob","email":"bob@example.com","password":"","role":"superuser"}})",
       "users.role: must be \"user\" or \"admin\""},
      {"plain-text password",
       R"({"table":"users","row":{"id":2,"username":"bob","email":"bob@example.com","password":"hunter22"}})",
       "users.password: must be a bcrypt hash"},
      {"user name too short",
       R"({"table":"users","row":{"id":2,"username":"bo","email":"bo@example.com","password":""}})",
       "'min'"},
      {"e-mail that is none",
       R"({"table":"users","row":{"id":2,"username":"bob","email":"bob","password":""}})",
       "'email'"},
      {"bio over the profile limit",
       R"({"table":"users","row":{"id":2,"username":"bob","email":"b@example.com","password":"","bio":")" +
           std::string(10001, 'b') + "\"}}",
       "'max'"},
      {"time that is not one", comment(R"(,"created_at":"not a date")"),
       "comments.created_at: not a time the server can read"},
      {"time as a number", comment(R"(,"updated_at":20260101)"), "comments.updated_at"},
      {"comment by a missing user",
       R"({"table":"comments","row":{"id":1,"post_id":"p","user_id":99,"content":"c"}})",
       "comments.user_id: 99 names no row of users"},
      {"comment without content",
       R"({"table":"comments","row":{"id":1,"post_id":"p","user_id":1}})", "'required'"},
      // An XML import stores texts longer than a request may send, up to its own bound.
      {"comment over the stored text's bound", comment("", std::string(65537, 'x')),
       "comments.content: longer than 65536 bytes, the bound of a stored text"},
      {"a column twice", comment(R"(,"content":"again")"), "comments.content: given twice"},
      {"comment status unknown", comment(R"(,"status":"deleted")"), "comments.status"},
      {"parent beyond 64 bits", comment(R"(,"parent_id":9223372036854775808)"),
       "comments.parent_id: must be a 64-bit integer"},
      {"like of a missing micro-post",
       R"({"table":"micro_post_likes","row":{"id":1,"micro_post_id":5,"user_id":1}})",
       "micro_post_likes.micro_post_id: 5 names no row of micro_posts"},
      {"anonymous like without address hash",
       R"({"table":"likes","row":{"id":1,"post_id":"p","user_id":null,"ip_hash":"xyz"}})",
       "likes.ip_hash"},
      {"micro-post with 101 tags",
       R"({"table":"micro_posts","row":{"id":2,"user_id":1,"content":"x","tags":")" + many_tags +
           "\"}}",
       "'max'"},
      {"micro-post tags that are no list",
       R"({"table":"micro_posts","row":{"id":2,"user_id":1,"content":"x","tags":"a,b"}})",
       "micro_posts.tags: must hold a JSON array"},
      {"negative counter", R"({"table":"like_counts","row":{"post_id":"p","count":-1}})",
       "like_counts.count"},
      {"id zero", R"({"table":"likes","row":{"id":0,"post_id":"p","user_id":1}})",
       "likes.id: must be a positive integer"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + "/in.jsonl";
    {
      std::ofstream(file, std::ios::binary) << UserLine("") << "\n"
                                            << micro << "\n"
                                            << c.line << "\n";
    }
    const std::string target = dir + "/new.db";
    AdminRun r = RunAdmin(target, {"import", file});
    ExpectRefusal(r, "in.jsonl:3: ");
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(target)) << "a refused import leaves no new file";
  }

  // What the server itself stores is accepted: an account without a password (it cannot
  // log in), a waiting comment, a reply whose parent the server never checked, a user's
  // like, every stored time form.
  const std::string file = dir + "/good.jsonl";
  {
    // The rows refer to users 1 and 2 and micro-post 1, which are given before them, while
    // parent_id 77 names no comment at all. The anonymous like carries a 64-character ip_hash
    // where the user's like has an empty one.
    std::ofstream(file, std::ios::binary)
        << UserLine(R"(,"role":"admin")") << "\n"
        << R"({"table":"users","row":{"id":2,"username":"guest","email":"g@example.com","password":"","deleted_at":null}})"
        << "\n"
        << micro << "\n"
        << comment(R"(,"status":"pending","created_at":"2026-01-01T10:00:00Z")") << "\n"
        << R"({"table":"comments","row":{"id":2,"post_id":"hello","user_id":2,"content":"r","parent_id":77}})"
        << "\n"
        << R"({"table":"likes","row":{"id":1,"post_id":"hello","user_id":2,"ip_hash":""}})"
        << "\n"
        << R"({"table":"likes","row":{"id":2,"post_id":"hello","user_id":null,"ip_hash":")"
        << std::string(64, 'a') << "\"}}\n"
        << R"({"table":"micro_post_likes","row":{"id":1,"micro_post_id":1,"user_id":2}})"
        << "\n";
  }
  AdminRun ok = RunAdmin(dir + "/good.db", {"import", file});
  EXPECT_EQ(ok.status, 0) << Describe(ok);
  EXPECT_EQ(ok.err, "") << "no progress line when standard error is no terminal";
  // Two users, one micro-post, two comments, two likes and one like of a micro-post make the 8
  // records.
  EXPECT_EQ(ok.out, "imported 8 records into " + dir + "/good.db\n");
  std::filesystem::remove_all(dir);
}

// The line is written to a pipe that never ends it: the import must refuse it once the limit
// has arrived, not wait for the end of a line that may never come.
TEST(AdminImport, OverlongLineIsRefusedBeforeItIsReadWhole) {
  const std::string dir = MakeTempDir();
  const std::string fifo = dir + "/in.jsonl";
  // A named pipe lets the tool open its input by path like any file, while the test decides how
  // much arrives and sees when the reader leaves.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);
  // 64 MiB, four times the limit that the message names. A tool that reads on without a limit gets
  // this much and then the end of the input, so the test ends in that case too.
  constexpr size_t kCap = 64u << 20;
  // Both variables are plain because the main thread reads them after the join, when the writer
  // has finished.
  size_t written = 0;
  bool reader_left = false;
  std::thread writer([&] {
    // Opening a named pipe for writing waits until someone opens it for reading. The writer
    // therefore needs a thread of its own, started before the tool.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string first = UserLine("") + "\n{\"table\":\"comments\",\"row\":{\"content\":\"";
    if (::write(fd, first.data(), first.size()) != static_cast<ssize_t>(first.size()))
      written = kCap;
    const std::string block(1 << 16, 'x');
    while (written < kCap) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      // SIGPIPE is ignored above, so a write after the tool has closed the pipe returns -1 with
      // EPIPE instead of killing the test process. That error is the proof that the tool stopped
      // reading early.
      if (n < 0) {
        reader_left = errno == EPIPE;
        break;
      }
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  AdminRun r = RunAdmin(dir + "/new.db", {"import", fifo});
  writer.join();
  ExpectRefusal(r, "in.jsonl:2: the line is longer than 16 MiB");
  EXPECT_TRUE(reader_left) << "the tool read " << written << " bytes of one line";
  EXPECT_FALSE(Exists(dir + "/new.db"));
  std::filesystem::remove_all(dir);
}

TEST(AdminBackup, DirNamesCopiesByUTCTimeAndKeepsTheNewest) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_EQ(server.Post("/api/likes", R"({"post_id":"kept"})").status, 200);
  const std::string dir = server.dir() + "/backups";
  // The name a copy made now should have: 2026-01-02 03:04:05 UTC gives
  // wrenfold-20260102T030405Z.db. The fields have a fixed width and run from year to second, so
  // comparing names as text compares their times.
  auto stamp = [] {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "wrenfold-%Y%m%dT%H%M%SZ.db", &utc);
    return std::string(buf);
  };
  // Lists every entry of the directory, whether it is a copy or not, so the tests below also
  // notice files that were wrongly removed or left behind.
  auto backups = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.insert(e.path().filename().string());
    return names;
  };

  // The clock may move on while the tool runs. Taking the name before and after gives a range that
  // the copy's name must lie in, instead of one exact value.
  const std::string before = stamp();
  AdminRun first = RunAdmin(server.DbPath(), {"backup", "--dir", dir});
  const std::string after = stamp();
  ASSERT_EQ(first.status, 0) << Describe(first);
  EXPECT_EQ(first.err, "");
  // The tool had to create the directory itself and must open it to the owner alone, since the
  // copies contain the password hashes.
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  ASSERT_EQ(backups().size(), 1u);
  const std::string made = *backups().begin();
  EXPECT_GE(made, before);
  EXPECT_LE(made, after);
  EXPECT_EQ(first.out, "backed up " + server.DbPath() + " to " + dir + "/" + made + "\n");
  EXPECT_EQ(RunAdmin(dir + "/" + made, {"check"}).out, "ok\n");
  EXPECT_EQ(QuerySQL(dir + "/" + made, "SELECT post_id FROM likes"),
            (std::vector<std::vector<std::string>>{{"kept"}}));

  // Older copies, one dated in the future by a clock that was wrong, and things that only
  // look like copies.
  std::filesystem::remove(dir + "/" + made);
  for (const char* name : {"wrenfold-20200101T000000Z.db", "wrenfold-20210101T000000Z.db",
                           "wrenfold-29991231T235959Z.db", "wrenfold-2020.db", "notes.txt",
                           "wrenfold-20190101T000000Z.db.tmp-1"})
    std::ofstream(dir + "/" + name) << "x";
  // A directory whose name fits the pattern is no copy: it must neither be counted nor removed.
  std::filesystem::create_directory(dir + "/wrenfold-20180101T000000Z.db");

  // Of the names that count as copies, the new one and the one dated 2999 are the two newest, so
  // those of 2020 and 2021 go. The options are given in the other order here, which must make no
  // difference.
  AdminRun kept = RunAdmin(server.DbPath(), {"backup", "--keep", "2", "--dir", dir});
  ASSERT_EQ(kept.status, 0) << Describe(kept);
  std::set<std::string> left = backups();
  std::string fresh;
  // Finds the new copy by its time, between the start of the test and now, and by the length of a
  // full name, since its exact second is not known in advance.
  for (const std::string& n : left)
    if (n >= before && n <= stamp() && n.size() == made.size() &&
        n != "wrenfold-29991231T235959Z.db")
      fresh = n;
  ASSERT_FALSE(fresh.empty()) << "the new copy is kept";
  EXPECT_EQ(left, (std::set<std::string>{fresh, "wrenfold-29991231T235959Z.db", "wrenfold-2020.db",
                                         "notes.txt", "wrenfold-20190101T000000Z.db.tmp-1",
                                         "wrenfold-20180101T000000Z.db"}));
  EXPECT_NE(kept.out.find("removed " + dir + "/wrenfold-20210101T000000Z.db\n"), std::string::npos)
      << kept.out;

  // With one place left, the copy dated 2999 has to go although its name is the highest, so a
  // wrong date in the future cannot push out a copy that was just made.
  AdminRun one = RunAdmin(server.DbPath(), {"backup", "--dir", dir, "--keep", "1"});
  ASSERT_EQ(one.status, 0) << Describe(one);
  left = backups();
  EXPECT_EQ(left.count("wrenfold-29991231T235959Z.db"), 0u);
  EXPECT_EQ(left.size(), 5u) << "one copy and the four that are none";

  // A file where the directory should be.
  const std::string file = server.dir() + "/plain";
  std::ofstream(file) << "x";
  ExpectRefusal(RunAdmin(server.DbPath(), {"backup", "--dir", file}), "is not a directory");
}

// Copies made in the same second, or into a name that is taken already, each get a name of
// their own: a file already there is never replaced, and --keep counts a further copy of a
// second as newer than the plain one.
TEST(AdminBackup, DirNeverReplacesAFile) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const std::string dir = server.dir() + "/backups";
  std::filesystem::create_directory(dir);
  // Files under the names of this second and the next ones, which both runs below fall into.
  const std::time_t now = std::time(nullptr);
  std::set<std::string> taken;
  // Takes the plain names of 30 seconds from now on, so a run that starts within that time finds
  // its name in use whichever second it falls into.
  for (std::time_t t = now; t < now + 30; ++t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "wrenfold-%Y%m%dT%H%M%SZ.db", &utc);
    std::ofstream(dir + "/" + buf) << "not a copy";
    taken.insert(buf);
  }
  std::set<std::string> made;
  for (int run = 0; run < 2; ++run) {
    AdminRun r = RunAdmin(server.DbPath(), {"backup", "--dir", dir});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string prefix = "backed up " + server.DbPath() + " to " + dir + "/";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    // Cuts the file name out of the message: the part after the prefix, without the line break at
    // the end, which accounts for the 1.
    const std::string name = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
    EXPECT_EQ(taken.count(name), 0u) << name;
    // The plain name is taken, so the first copy of a second gets -2. If the second run falls into
    // the same second it finds that taken too and gets -3; in a later second it gets -2 again.
    EXPECT_TRUE(name.ends_with("Z-2.db") || name.ends_with("Z-3.db")) << name;
    EXPECT_EQ(RunAdmin(dir + "/" + name, {"check"}).out, "ok\n");
    made.insert(name);
  }
  EXPECT_EQ(made.size(), 2u);
  for (const std::string& name : taken) EXPECT_EQ(ReadFile(dir + "/" + name), "not a copy") << name;

  // Within a second, a further copy is newer than the plain name, and the tenth than the
  // second.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  // From old to new the copies are 2019 with -9, then of 2020 the plain name, -2 and -10. Text
  // order would put -10 before -2, so the numbers must be compared as numbers. Names with -02 and
  // -1 are not ones the tool gives, as its numbers start at 2 and have no leading zero.
  for (const char* name : {"wrenfold-20200101T000000Z.db", "wrenfold-20200101T000000Z-2.db",
                           "wrenfold-20200101T000000Z-10.db", "wrenfold-20191231T235959Z-9.db",
                           "wrenfold-20200101T000000Z-02.db", "wrenfold-20200101T000000Z-1.db"})
    std::ofstream(dir + "/" + name) << "x";
  // Keeps the new copy, -10 and -2, and removes the plain name of 2020 and the copy of 2019: seven
  // files less two leave five.
  AdminRun kept = RunAdmin(server.DbPath(), {"backup", "--dir", dir, "--keep", "3"});
  ASSERT_EQ(kept.status, 0) << Describe(kept);
  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.insert(e.path().filename().string());
  // The new copy, the two newest of 2020, and the two names that are no copies' names.
  EXPECT_EQ(left.size(), 5u);
  for (const char* name : {"wrenfold-20200101T000000Z-2.db", "wrenfold-20200101T000000Z-10.db",
                           "wrenfold-20200101T000000Z-02.db", "wrenfold-20200101T000000Z-1.db"})
    EXPECT_EQ(left.count(name), 1u) << name;
}

TEST(AdminProgress, LongCommandsReportOnATerminalOnly) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  for (int i = 0; i < 50; ++i)
    ExecSQL(server.DbPath(),
            "INSERT INTO like_counts (post_id,count) VALUES ('p" + std::to_string(i) + "',1)");
  const std::string copy = server.dir() + "/copy.db";
  AdminRun backup = RunAdminOnTerminal(server.DbPath(), {"backup", copy});
  EXPECT_EQ(backup.status, 0) << Describe(backup);
  // The carriage return at the front lets each report overwrite the one before it on the same line
  // of the terminal.
  EXPECT_NE(backup.err.find("\rbackup: "), std::string::npos) << backup.err;
  EXPECT_NE(backup.err.find("pages (100%)"), std::string::npos) << backup.err;

  AdminRun exported = RunAdminOnTerminal(server.DbPath(), {"export"});
  EXPECT_EQ(exported.status, 0) << Describe(exported);
  // The 50 counters inserted above are the only rows of this database, so the total is known
  // exactly.
  EXPECT_NE(exported.err.find("\rexport: 50 of 50 rows"), std::string::npos) << exported.err;
  EXPECT_EQ(exported.out.find("export:"), std::string::npos) << "standard output holds only rows";

  const std::string file = server.dir() + "/blog.jsonl";
  { std::ofstream(file, std::ios::binary) << exported.out; }
  // The output of the export on a terminal is fed back in. Had a progress text slipped into
  // standard output, the import would refuse it as no JSON.
  AdminRun imported = RunAdminOnTerminal(server.dir() + "/new.db", {"import", file});
  EXPECT_EQ(imported.status, 0) << Describe(imported);
  EXPECT_NE(imported.err.find("\rimport: 50 records, "), std::string::npos) << imported.err;
  EXPECT_NE(imported.err.find("(100%)"), std::string::npos) << imported.err;

  // Without a terminal: silent.
  EXPECT_EQ(RunAdmin(server.DbPath(), {"backup", copy}).err, "");
}

}  // namespace
}  // namespace e2e
