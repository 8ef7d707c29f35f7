// Readers of the process and its own writers committing back to back: the writers let
// waiting readers in, so every read answers. Connections opened while another process keeps
// the file locked get in at its short unlocked moments.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/database/db_test_support.h"

namespace {

class ReadersTest : public dbtest::DatabaseTest {};

TEST_F(ReadersTest, ReadersAnswerWhileWritersCommitBackToBack) {
  const unsigned cpus = std::max(2u, std::thread::hardware_concurrency());
  const unsigned writers = std::min(8u, cpus);
  const unsigned readers = std::min(8u, cpus);
  std::atomic<bool> stop{false};
  std::atomic<int> write_failures{0}, read_failures{0}, reads{0}, commits{0};
  std::string first_error;
  std::mutex error_mu;
  {
    dbtest::StdoutCapture quiet;
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        database::Session session(*handle_);
        for (int i = 0; !stop.load(); ++i) {
          const auto ok = session.Exec(
              "INSERT INTO like_counts (post_id, count) VALUES (?, 1) ON CONFLICT(post_id) DO "
              "UPDATE SET count = count + 1",
              {std::string("p") + std::to_string(w)});
          if (ok) {
            ++commits;
          } else {
            ++write_failures;
          }
        }
      });
    }
    for (unsigned r = 0; r < readers; ++r) {
      threads.emplace_back([&] {
        database::Session session(*handle_);
        while (!stop.load()) {
          const auto ok =
              session.Query("SELECT count(*) FROM like_counts", {}, [](const database::Row&) {});
          ++reads;
          if (!ok) {
            ++read_failures;
            std::lock_guard lock(error_mu);
            if (first_error.empty()) first_error = ok.error().message;
          }
        }
      });
    }
    // Runs until both sides have made real progress (reads overlapping many commits), not for
    // a fixed time; the pause only paces the check.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((commits.load() < 100 || reads.load() < 1000) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(read_failures.load(), 0) << first_error;
  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_GE(reads.load(), 1000);
  EXPECT_GE(commits.load(), 100);
}

// Another connection keeps the file exclusively locked but for a moment in every 20 ms, while
// the handle opens new connections (a read transaction that finds no idle connection opens
// one, and opening reads the schema). Each opening must get in at one of those moments, not
// wait past them all: polling at SQLite's own back-off of up to 100 ms it seldom did, and an
// opening beside a steady stream of commits failed with "database is locked".
TEST_F(ReadersTest, ConnectionsOpenedBesideAnotherProcessesCommitsGetIn) {
  session_.reset();
  handle_.reset();
  auto opened = database::Open(path_);
  ASSERT_FALSE(opened.error) << opened.error->message;
  database::Handle& handle = *opened.handle;

  constexpr int kCycles = 100;  // about 2 s of lock
  std::atomic<bool> locked{false}, done{false}, locker_finished{false};
  std::thread locker([&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    for (int i = 0; i < kCycles && !done.load(); ++i) {
      EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
      locked = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    locker_finished = true;
    sqlite3_close(db);
  });
  while (!locked.load()) std::this_thread::yield();

  // Each read transaction holds its connection, so every one after the idle ones opens anew.
  constexpr int kReaders = 6;
  std::vector<std::unique_ptr<database::Session>> sessions;
  std::vector<std::unique_ptr<database::ReadTransaction>> reads;
  bool opened_in_time = true;
  {
    dbtest::StderrCapture errors;
    for (int i = 0; i < kReaders; ++i) {
      sessions.push_back(std::make_unique<database::Session>(handle));
      reads.push_back(std::make_unique<database::ReadTransaction>(*sessions.back()));
    }
    opened_in_time = !locker_finished.load();
    done = true;
    locker.join();
    EXPECT_EQ(errors.Take(), "");
  }
  EXPECT_TRUE(opened_in_time) << "the openings waited until the other connection stopped";
  // Every read transaction holds a connection of its own: a connection that could not be
  // opened leaves its session without one, and its reads on their own.
  for (auto& session : sessions) {
    int64_t n = -1;
    EXPECT_TRUE(session->Query("SELECT count(*) FROM users", {},
                               [&](const database::Row& row) { n = row.Int(0); }));
    EXPECT_EQ(n, 0);
  }
  reads.clear();
  sessions.clear();
}

}  // namespace
