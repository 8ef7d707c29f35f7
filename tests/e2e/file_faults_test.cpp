// The database file changing under a running server: made read-only and writable again,
// replaced, removed or damaged. The server must answer from the file as it is now and
// never keep a connection that cannot write.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using e2e::Bearer;
using e2e::Env;
using e2e::Response;
using e2e::Server;

// Changes the database file behind a running or starting server and checks the answers, the exit
// status, the error output and the rows left in the file. The tests that rely on file modes run
// the server under this unprivileged id, because root ignores modes, and skip when that is
// impossible. Bursts from concurrently make the server use many pooled connections at once, so a
// stale one is likely to show. The expected row counts are sums of the comments that were answered
// with 201.
constexpr uid_t kNobody = 65534;

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string commentBody(const std::string& post_id, const std::string& content) {
  return R"({"post_id":")" + post_id + R"(","content":")" + content + R"("})";
}

// Runs `n` requests at once, each on its own connection; returns their statuses.
template <typename Fn>
std::vector<int> concurrently(int n, Fn fn) {
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  std::vector<int> statuses(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. The references stay valid
  // since every thread is joined before the return.
  for (int i = 0; i < n; ++i) threads.emplace_back([&, i] { statuses[i] = fn(i).status; });
  for (auto& t : threads) t.join();
  return statuses;
}

int count(const std::vector<int>& statuses, int status) {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

// The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(FileFaults, WritesRecoverAfterTheFileWasReadOnly) {
  Server s;
  // RunAs must come before Start, since it only affects the next process started.
  if (const std::string why = s.RunAs(kNobody, kNobody); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(s.Start()) << s.Output();
  const auto alice = e2e::Register(s, "alice");
  const auto auth = Bearer(alice.token);
  ASSERT_EQ(s.Post("/api/comments", commentBody("p", "before"), auth).status, 201);

  ASSERT_EQ(::chmod(s.DbPath().c_str(), 0444), 0);
  // A connection opened now fails; the ones already open go on. How many a burst needs
  // depends on the CPUs the server sizes its pool and lanes by, so bursts of list reads and
  // comment writes (whose reads after the commit lease connections of their own) are repeated
  // until one was refused.
  int refused = 0;
  // Counts the writes that still succeeded on connections opened earlier; the row count at the end
  // needs it.
  int written_during = 0;
  // Stops after the first round with a refusal and gives up after 20 rounds of 40 requests.
  for (int round = 0; round < 20 && refused == 0; ++round) {
    const auto during = concurrently(40, [&](int i) {
      if (i % 2 == 0) return s.Get("/api/comments?post_id=p");
      return s.Post("/api/comments",
                    commentBody("p", "during" + std::to_string(round) + "-" + std::to_string(i)),
                    auth);
    });
    refused += count(during, 500);
    written_during += count(during, 201);
    // Each request must end in 200, 201 or 500, so the three counts add up to 40.
    EXPECT_EQ(count(during, 200) + count(during, 201) + count(during, 500), 40);
  }
  // Without a refusal the read-only state was never met and the recovery below would prove
  // nothing.
  EXPECT_GT(refused, 0) << s.Output();
  ASSERT_EQ(::chmod(s.DbPath().c_str(), 0644), 0);

  // One request after another first, then a burst: a pooled connection still unable to write would
  // answer one of them with 500.
  for (int i = 0; i < 10; ++i) {
    Response r = s.Post("/api/comments", commentBody("p", "after" + std::to_string(i)), auth);
    EXPECT_EQ(r.status, 201) << r.body << s.Output();
  }
  const auto writes = concurrently(20, [&](int i) {
    return s.Post("/api/comments", commentBody("p", "burst" + std::to_string(i)), auth);
  });
  EXPECT_EQ(count(writes, 201), 20) << s.Output();
  const auto reads = concurrently(40, [&](int) { return s.Get("/api/comments?post_id=p"); });
  EXPECT_EQ(count(reads, 200), 40) << s.Output();
  // One comment before, ten after and twenty in the burst make 31. With 12 written during the
  // read-only phase the table must hold 43, so a comment answered with 500 must not have been
  // stored.
  EXPECT_EQ(e2e::QueryScalar(s.DbPath(), "SELECT COUNT(*) FROM comments"),
            std::to_string(31 + written_during));
}

TEST(FileFaults, UnwritableDirectoryIsNamedInTheStartUpError) {
  Server s;
  if (const std::string why = s.RunAs(kNobody, kNobody); !why.empty()) GTEST_SKIP() << why;
  // RunAs hands over only the top directory, so this one stays root's and the server cannot create
  // its database in it.
  std::filesystem::create_directory(s.dir() + "/data");  // owned by root, mode 0755
  EXPECT_EQ(s.RunToExit(Server::DefaultEnv()), 1) << s.Output();
  EXPECT_NE(s.Stderr().find("Failed to initialize database: failed to connect database: unable "
                            "to open database file " +
                            s.DbPath() + ": permission denied\n"),
            std::string::npos)
      << s.Output();
  EXPECT_FALSE(std::filesystem::exists(s.DbPath()));
}

TEST(FileFaults, ReplacedFileServesEveryLaterAnswer) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  const auto alice = e2e::Register(s, "alice");
  const auto auth = Bearer(alice.token);
  ASSERT_EQ(s.Post("/api/comments", commentBody("p", "old"), auth).status, 201);
  // Fill the pool with connections on the old file.
  (void)concurrently(20, [&](int) { return s.Get("/api/comments?post_id=p"); });

  const std::string other = s.dir() + "/other.db";
  std::filesystem::copy_file(s.DbPath(), other);
  // Only the copy is edited, so the content of the comment tells which file an answer came from.
  e2e::ExecSQL(other, "UPDATE comments SET content = 'new'");
  // The rename puts a different file under the same path in one step. Connections opened earlier
  // still refer to the old file, which lives on without a name.
  std::filesystem::rename(other, s.DbPath());

  const auto reads = concurrently(30, [&](int) { return s.Get("/api/comments?post_id=p"); });
  EXPECT_EQ(count(reads, 200), 30) << s.Output();
  // Repeated so that several pooled connections get a turn; a single one left on the old file
  // would answer with "old".
  for (int i = 0; i < 10; ++i) {
    Response r = s.Get("/api/comments?post_id=p");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("content":"new")"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(R"("content":"old")"), std::string::npos) << r.body;
  }
  const auto writes = concurrently(10, [&](int i) {
    return s.Post("/api/comments", commentBody("p", "w" + std::to_string(i)), auth);
  });
  EXPECT_EQ(count(writes, 201), 10) << s.Output();
  // The copied comment and the ten new ones make 11. Writes that went to the old file would be
  // missing here.
  EXPECT_EQ(e2e::QueryScalar(s.DbPath(), "SELECT COUNT(*) FROM comments"), "11");
}

TEST(FileFaults, RemovedFileIsReportedAndNotRecreated) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  const auto alice = e2e::Register(s, "alice");
  const auto auth = Bearer(alice.token);
  (void)concurrently(10, [&](int) { return s.Get("/api/comments?post_id=p"); });

  // The copy is taken before any comment exists, so the file put back later has an empty comments
  // table.
  const std::string backup = s.dir() + "/backup.db";
  std::filesystem::copy_file(s.DbPath(), backup);
  ASSERT_TRUE(std::filesystem::remove(s.DbPath()));
  for (int i = 0; i < 5; ++i) {
    Response list = s.Get("/api/comments?post_id=p");
    EXPECT_EQ(list.status, 500);
    EXPECT_EQ(list.body, R"({"error":"failed to get comments"})");
    Response write = s.Post("/api/comments", commentBody("p", "lost"), auth);
    EXPECT_EQ(write.status, 500);
    EXPECT_EQ(write.body, R"({"error":"failed to create comment"})");
  }
  // SQLite can create a missing file on open; an empty new database here would hide the loss.
  EXPECT_FALSE(std::filesystem::exists(s.DbPath()));
  const std::string line = "database unavailable: unable to open database file " + s.DbPath() +
                           ": no such file or directory\n";
  // Ten requests failed, five reads and five writes, but the fault is reported once and not per
  // request.
  EXPECT_EQ(occurrences(s.Stderr(), line), 1u) << s.Output();
  EXPECT_EQ(s.Get("/health").status, 200);

  // Put back, the file serves again without a restart.
  std::filesystem::rename(backup, s.DbPath());
  EXPECT_EQ(s.Get("/api/comments?post_id=p").status, 200);
  EXPECT_EQ(s.Post("/api/comments", commentBody("p", "back"), auth).status, 201);
  // The one comment in the restored file is the one just posted; none of the refused "lost"
  // comments may appear.
  EXPECT_EQ(e2e::QueryScalar(s.DbPath(), "SELECT content FROM comments"), "back");
}

// Overwrites one page in the middle of the file with random bytes.
void damagePage(const std::string& path, int page) {
  // Opening for both reading and writing keeps the existing content; writing alone would truncate
  // the file.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  // The fixed seed gives the same bytes on every run.
  std::mt19937 gen(7);
  std::string junk(4096, '\0');
  for (char& c : junk) c = static_cast<char>(gen());
  // SQLite numbers pages from 1, and the offset assumes pages of 4096 bytes: page 3 starts at byte
  // 8192.
  f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST(FileFaults, DamagedFileStopsStartUp) {
  Server s;
  ASSERT_TRUE(s.Start()) << s.Output();
  // The first start only creates the tables; the server must be down before its file is filled and
  // damaged.
  s.Stop();
  // 400 rows of 300 characters are about 120000 bytes, or some 29 pages, which clears the minimum
  // of 20 checked below.
  std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
      "INSERT INTO comments (post_id, user_id, content, status, created_at, "
      "updated_at) SELECT 'p', 1, printf('%0300d', i), 'approved', '', '' FROM n";
  e2e::ExecSQL(s.DbPath(), fill);
  const std::string pages = e2e::QueryScalar(s.DbPath(), "PRAGMA page_count");
  ASSERT_GT(std::stoi(pages), 20);
  // Looked up rather than fixed, because the page number depends on the schema and appears in the
  // expected message.
  const std::string root =
      e2e::QueryScalar(s.DbPath(), "SELECT rootpage FROM sqlite_master WHERE name = 'comments'");
  damagePage(s.DbPath(), std::stoi(root));

  EXPECT_EQ(s.RunToExit(Server::DefaultEnv()), 1) << s.Output();
  const std::string err = s.Stderr();
  const std::string want =
      "Failed to initialize database: database file " + s.DbPath() + " is damaged: ";
  const size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << s.Output();
  // The first problem only, on one line.
  EXPECT_EQ(err.substr(at), want + "Page " + root +
                                ": btreeInitPage() returns error code 11; "
                                "restore it from a backup\n")
      << s.Output();
  // Nothing of the start-up check reaches the statement log.
  EXPECT_EQ(s.Stdout().find("quick_check"), std::string::npos) << s.Output();
}

TEST(FileFaults, FileThatIsNoDatabaseStopsStartUp) {
  Server s;
  std::filesystem::create_directory(s.dir() + "/data");
  // The temporary stream closes at the end of the statement, so all 8192 bytes are on file before
  // the server starts.
  std::ofstream(s.DbPath()) << std::string(8192, 'x');
  EXPECT_EQ(s.RunToExit(Server::DefaultEnv()), 1) << s.Output();
  EXPECT_NE(s.Stderr().find("Failed to initialize database: database file " + s.DbPath() +
                            " is damaged: file is not a database; restore it from a backup\n"),
            std::string::npos)
      << s.Output();
}

}  // namespace
