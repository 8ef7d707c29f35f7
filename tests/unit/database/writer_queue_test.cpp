#include "internal/database/writer_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using database::WriterQueue;
using namespace std::chrono_literals;

auto farDeadline() { return std::chrono::steady_clock::now() + 60s; }

void waitForWaiting(WriterQueue& queue, size_t n) {
  while (queue.Waiting() != n) std::this_thread::sleep_for(1ms);
}

// Writers that queued behind a held lock get it in the order they came.
TEST(WriterQueue, WaitersGetTheLockFirstInFirstOut) {
  WriterQueue queue;
  ASSERT_TRUE(queue.LockUntil(farDeadline()));
  constexpr int kWriters = 12;
  std::mutex order_mu;
  std::vector<int> order;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      ASSERT_TRUE(queue.LockUntil(farDeadline()));
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      queue.Unlock();
    });
    waitForWaiting(queue, static_cast<size_t>(i + 1));
  }
  queue.Unlock();
  for (auto& t : writers) t.join();
  std::vector<int> want;
  for (int i = 0; i < kWriters; ++i) want.push_back(i);
  EXPECT_EQ(order, want);
  // Free again: taken at once.
  EXPECT_TRUE(queue.LockUntil(std::chrono::steady_clock::now()));
  queue.Unlock();
}

// A writer whose time runs out leaves the queue without the lock; the ones behind it still
// get their turn, and the lock is not left held by nobody.
TEST(WriterQueue, TimedOutWaiterLeavesTheQueue) {
  WriterQueue queue;
  ASSERT_TRUE(queue.LockUntil(farDeadline()));
  bool early_got = true;
  std::thread early([&] { early_got = queue.LockUntil(std::chrono::steady_clock::now() + 20ms); });
  waitForWaiting(queue, 1);
  bool late_got = false;
  std::thread late([&] {
    late_got = queue.LockUntil(farDeadline());
    if (late_got) queue.Unlock();
  });
  waitForWaiting(queue, 2);
  early.join();
  EXPECT_FALSE(early_got);
  EXPECT_EQ(queue.Waiting(), 1u);
  queue.Unlock();
  late.join();
  EXPECT_TRUE(late_got);
  EXPECT_TRUE(queue.LockUntil(std::chrono::steady_clock::now()));
  queue.Unlock();
}

}  // namespace
