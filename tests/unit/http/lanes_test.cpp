// g++ 12 misreads the coroutine frame allocator of Asio's awaitables as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/http/context.h"
#include "internal/http/lanes_impl.h"

namespace {

namespace asio = boost::asio;
using http::Engine;
using http::Lane;
using http::detail::FairGate;
using http::detail::WorkLane;
using Entry = FairGate::Entry;

// Requests of one gate: each has its waiter on a context the test runs itself.
struct GateFixture {
  asio::io_context io;
  std::shared_ptr<FairGate::Waiter> waiter() {
    return std::make_shared<FairGate::Waiter>(io.get_executor());
  }
};

TEST(FairGate, GrantsUpToItsSlotsThenQueuesAndTheFreedSlotGoesToTheQueue) {
  GateFixture f;
  FairGate gate(2, 0);
  const auto a = f.waiter(), b = f.waiter(), c = f.waiter(), d = f.waiter();
  EXPECT_EQ(gate.Enter("x", a), Entry::kGranted);
  EXPECT_EQ(gate.Enter("y", b), Entry::kGranted);
  EXPECT_EQ(gate.Enter("x", c), Entry::kQueued);
  EXPECT_EQ(gate.Enter("z", d), Entry::kQueued);
  EXPECT_FALSE(gate.Granted(*c));
  gate.Leave();
  EXPECT_TRUE(gate.Granted(*c));
  EXPECT_FALSE(gate.Granted(*d));
  gate.Leave();
  EXPECT_TRUE(gate.Granted(*d));
  // Both slots are free once the two granted ones leave: a newcomer goes straight in.
  gate.Leave();
  gate.Leave();
  EXPECT_EQ(gate.Enter("x", f.waiter()), Entry::kGranted);
}

TEST(FairGate, TurnsGoRoundTheAddressesSoAFloodDelaysOthersByOneTurnEach) {
  GateFixture f;
  FairGate gate(1, 0);
  ASSERT_EQ(gate.Enter("flood", f.waiter()), Entry::kGranted);
  std::vector<std::pair<std::string, std::shared_ptr<FairGate::Waiter>>> queued;
  for (int i = 0; i < 4; ++i) queued.emplace_back("flood", f.waiter());
  queued.emplace_back("alice", f.waiter());
  queued.emplace_back("bob", f.waiter());
  queued.emplace_back("alice", f.waiter());
  for (const auto& [who, w] : queued) ASSERT_EQ(gate.Enter(who, w), Entry::kQueued);

  // The order the turns are granted in, one Leave at a time.
  std::vector<std::string> order;
  std::vector<bool> seen(queued.size(), false);
  for (size_t turn = 0; turn < queued.size(); ++turn) {
    gate.Leave();
    size_t granted_now = 0;
    for (size_t i = 0; i < queued.size(); ++i) {
      if (seen[i] || !gate.Granted(*queued[i].second)) continue;
      seen[i] = true;
      order.push_back(queued[i].first);
      ++granted_now;
    }
    ASSERT_EQ(granted_now, 1u) << "one turn per Leave";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"flood", "alice", "bob", "flood", "alice", "flood",
                                             "flood"}));
}

TEST(FairGate, RefusesAnAddressItsExtraWaitersButNotAnotherAddress) {
  GateFixture f;
  struct Case {
    size_t per_client;
    int accepted;  // of eight waiters from one address
  };
  for (const Case& tc : {Case{2, 2}, Case{1, 1}, Case{0, 8}}) {
    FairGate gate(1, tc.per_client);
    ASSERT_EQ(gate.Enter("busy", f.waiter()), Entry::kGranted);
    int accepted = 0;
    for (int i = 0; i < 8; ++i) {
      if (gate.Enter("busy", f.waiter()) == Entry::kQueued) ++accepted;
    }
    EXPECT_EQ(accepted, tc.accepted) << "per_client " << tc.per_client;
    EXPECT_EQ(gate.Enter("quiet", f.waiter()), Entry::kQueued) << "per_client " << tc.per_client;
  }
}

TEST(FairGate, AnAbandonedWaiterLosesItsTurnAndAnAbandonedGrantPassesItOn) {
  GateFixture f;
  FairGate gate(1, 1);
  ASSERT_EQ(gate.Enter("a", f.waiter()), Entry::kGranted);
  const auto gone = f.waiter(), next = f.waiter(), last = f.waiter();
  ASSERT_EQ(gate.Enter("b", gone), Entry::kQueued);
  ASSERT_EQ(gate.Enter("c", next), Entry::kQueued);
  gate.Abandon("b", gone);
  // "b" has no waiter left, so it may queue again (its per-address count went with it).
  const auto again = f.waiter();
  EXPECT_EQ(gate.Enter("b", again), Entry::kQueued);
  gate.Leave();
  EXPECT_FALSE(gate.Granted(*gone));
  EXPECT_TRUE(gate.Granted(*next));
  // Granted but its connection ended before it ran: the slot goes on to the next in turn.
  gate.Abandon("c", next);
  EXPECT_TRUE(gate.Granted(*again));
  EXPECT_EQ(gate.Enter("d", last), Entry::kQueued);
}

TEST(FairGate, AGrantWakesTheWaiterOnItsOwnExecutor) {
  GateFixture f;
  FairGate gate(1, 0);
  ASSERT_EQ(gate.Enter("a", f.waiter()), Entry::kGranted);
  const auto w = f.waiter();
  ASSERT_EQ(gate.Enter("b", w), Entry::kQueued);
  std::optional<std::thread::id> woken_on;
  w->timer.async_wait(
      [&](const boost::system::error_code&) { woken_on = std::this_thread::get_id(); });
  std::thread other([&] { gate.Leave(); });
  other.join();
  EXPECT_FALSE(woken_on) << "nothing runs until the waiter's own context does";
  f.io.run();
  ASSERT_TRUE(woken_on);
  EXPECT_EQ(*woken_on, std::this_thread::get_id());
  EXPECT_TRUE(gate.Granted(*w));
}

// A lane with a route on an engine's internals, driven from a context the test runs.
struct LaneFixture {
  explicit LaneFixture(http::HandlerFunc handler) : impl(http::EngineOptions{}) {
    impl.addRoute("GET", "/work", {}, std::move(handler), "work", Lane::kRead);
  }
  http::Request request(int n) const {
    http::Request req;
    req.method = "GET";
    req.path = "/work";
    req.raw_query = std::to_string(n);
    return req;
  }
  // Runs `count` requests through `lane`, started in order; the answers by start order.
  std::vector<Engine::Response> runAll(WorkLane& lane, int count) {
    std::vector<Engine::Response> answers(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      http::Request req = request(i);
      http::Resolved resolved = impl.resolve(req);
      asio::co_spawn(io, lane.run(impl, std::move(resolved), std::move(req)),
                     [&answers, i, this](const std::exception_ptr& e, Engine::Response r) {
                       if (e) std::rethrow_exception(e);
                       answers[static_cast<size_t>(i)] = std::move(r);
                       resumed_on.push_back(std::this_thread::get_id());
                     });
    }
    io.run();
    return answers;
  }
  Engine::Impl impl;
  asio::io_context io;
  std::vector<std::thread::id> resumed_on;
};

TEST(WorkLane, RunsTheChainOnItsThreadsAndHandsTheAnswerBackToTheCallersThread) {
  std::mutex mu;
  std::vector<std::thread::id> ran_on;
  LaneFixture f([&](http::Context& ctx) {
    {
      const std::lock_guard lock(mu);
      ran_on.push_back(std::this_thread::get_id());
    }
    ctx.Data(200, "text/plain", "done " + ctx.Req().raw_query);
  });
  WorkLane lane(2, 8);
  const auto answers = f.runAll(lane, 6);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, "done " + std::to_string(i));
  }
  ASSERT_EQ(ran_on.size(), 6u);
  for (const auto id : ran_on) EXPECT_NE(id, std::this_thread::get_id());
  ASSERT_EQ(f.resumed_on.size(), 6u);
  for (const auto id : f.resumed_on) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WorkLane, OneThreadRunsItsRequestsInArrivalOrderAndAnswersThoseBeyondItsBoundOnceThereIsRoom) {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  LaneFixture f([&](http::Context& ctx) {
    const int now = ++inside;
    int seen = most_inside.load();
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    {
      const std::lock_guard lock(mu);
      order.push_back(ctx.Req().raw_query);
    }
    --inside;
    ctx.Status(204);
  });
  // One thread and room for one waiting: the other requests wait outside until one leaves,
  // and every one of them is still answered.
  WorkLane lane(1, 1);
  const auto answers = f.runAll(lane, 5);
  for (const auto& a : answers) EXPECT_EQ(a.status, 204);
  EXPECT_EQ(most_inside.load(), 1);
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.front(), "0");
  EXPECT_EQ(order[1], "1");
}

}  // namespace
