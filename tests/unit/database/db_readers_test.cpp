// Readers of the process and its own writers committing back to back: the writers let
// waiting readers in, so every read answers.

#include <gtest/gtest.h>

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
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(read_failures.load(), 0) << first_error;
  EXPECT_EQ(write_failures.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(commits.load(), 0);
}

}  // namespace
