/*
 * Keeps the open connections under the cap and the stalled answers under the write budget. Victims
 * are chosen with `mu_` held but closed by a task posted to their own executor, and they stay
 * listed until Remove or EndStalledWrite, so the totals subtract `doomed_` and `write_evicted_` to
 * see what is still live. Enforce asks for progress samples, the connections' threads store them
 * in `acked`, and the next check records them and ranks the writers.
 */
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "internal/http/registry_impl.h"

namespace http::detail {

// Closes the connection on its own thread; a no-op once its session has ended. An abortive
// close (`CloseMode::kReset`) drops what the send queue still holds instead of leaving it to the
// kernel.
void killConn(const std::shared_ptr<Conn>& conn, CloseMode mode) {
  asio::post(conn->executor, [conn, mode] {
    conn->killed = true;
    if (conn->socket == nullptr) return;
    error_code ignored;
    // A zero linger makes close send a reset and discard unsent data, so it has to be set before
    // the close.
    if (mode == CloseMode::kReset)
      conn->socket->set_option(asio::socket_base::linger(true, 0), ignored);
    conn->socket->shutdown(tcp::socket::shutdown_both, ignored);
    conn->socket->close(ignored);
  });
}

// On the connection's thread: the bytes of the stalled answer its reader acknowledged so far.
void sampleAcked(Conn& conn) {
  if (conn.socket == nullptr || !conn.socket->is_open()) return;
  int queued = 0;
  const size_t written = conn.written.load(std::memory_order_relaxed);
  if (::ioctl(conn.socket->native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return;
  const size_t waiting = static_cast<size_t>(queued);
  // With 500000 bytes written and 200000 still queued, 300000 were acknowledged; a queue longer
  // than `written` gives 0 instead of wrapping around.
  conn.acked.store(written > waiting ? written - waiting : 0, std::memory_order_relaxed);
}

// Takes a new sample from any thread; it is ready by the next check.
void sampleAcked(const std::shared_ptr<Conn>& conn) {
  asio::post(conn->executor, [conn] { sampleAcked(*conn); });
}

void Registry::Add(const std::shared_ptr<Conn>& conn) {
  const utils::MutexLock lock(mu_);
  conn->index = conns_.size();
  conns_.push_back(conn);
  // Doomed connections are still listed, so they are subtracted: with a cap of 2 and three
  // entries, dooming one gives 3 - 1 = 2 and ends the loop.
  while (conns_.size() - doomed_ > cap_) {
    std::shared_ptr<Conn> victim;
    int64_t oldest = 0;
    for (const auto& c : conns_) {
      if (c->doomed || c->busy.load()) continue;
      const int64_t at = c->last_activity.load(std::memory_order_relaxed);
      if (!victim || at < oldest) {
        victim = c;
        oldest = at;
      }
    }
    if (!victim) victim = conn;
    // Reached when every entry is busy or doomed, the new one included; without the break the loop
    // would never end.
    if (victim->doomed) break;
    victim->doomed = true;
    ++doomed_;
    killConn(victim, CloseMode::kOrderly);
  }
}

void Registry::Remove(const Conn& conn) {
  const utils::MutexLock lock(mu_);
  if (conn.doomed) --doomed_;
  const size_t i = conn.index;
  if (i >= conns_.size() || conns_[i].get() != &conn) return;
  // The last entry fills the gap, and its `index` must follow it or its own removal would not find
  // it.
  std::swap(conns_[i], conns_.back());
  conns_[i]->index = i;
  conns_.pop_back();
}

void Registry::BeginStalledWrite(const std::shared_ptr<Conn>& conn, size_t bytes) {
  const utils::MutexLock lock(mu_);
  conn->write_held = bytes;
  write_used_ += bytes;
  conn->sample_count = 0;
  conn->sampling = false;
  conn->writer_index = writers_.size();
  writers_.push_back(conn);
  evictOverBudget();
}

// A repeated call changes nothing: `write_held` is already 0 and the index check fails.
void Registry::EndStalledWrite(Conn& conn) {
  const utils::MutexLock lock(mu_);
  write_used_ -= conn.write_held;
  if (conn.write_evicted) write_evicted_ -= conn.write_held;
  conn.write_held = 0;
  conn.write_evicted = false;
  const size_t i = conn.writer_index;
  if (i >= writers_.size() || writers_[i].get() != &conn) return;
  std::swap(writers_[i], writers_.back());
  writers_[i]->writer_index = i;
  writers_.pop_back();
}

void Registry::Enforce() {
  const utils::MutexLock lock(mu_);
  const int64_t now = nowNanos();
  for (const auto& c : writers_) {
    // The first check only asks for a sample, taken after it.
    if (!c->sampling) {
      c->sampling = true;
      continue;
    }
    // A full window drops its oldest sample.
    if (c->sample_count == c->samples.size()) {
      std::move(c->samples.begin() + 1, c->samples.end(), c->samples.begin());
      --c->sample_count;
    }
    c->samples[c->sample_count++] = {now, c->acked.load(std::memory_order_relaxed)};
  }
  evictOverBudget();
  for (const auto& c : writers_) {
    if (!c->write_evicted) sampleAcked(c);
  }
}

// These are not marked doomed, so Closing does not count them; Size falls only as each one is
// removed.
void Registry::CloseIdle() {
  const utils::MutexLock lock(mu_);
  for (const auto& c : conns_) {
    if (c->idle.load()) killConn(c, CloseMode::kOrderly);
  }
}

void Registry::evictOverBudget() {
  if (write_used_ - write_evicted_ <= write_budget_) return;
  struct Candidate {
    Conn* conn;
    int group;            // 0: measured and hopeless, 1: young, 2: measured and reading
    double seconds_left;  // at the measured rate; infinite when nothing was taken
    int64_t started;
  };
  const double timeout = std::chrono::duration<double>(write_timeout_).count();
  std::vector<Candidate> candidates;
  candidates.reserve(writers_.size());
  for (const auto& c : writers_) {
    if (c->write_evicted || c->sample_count < 2) continue;
    const Conn::Sample& first = c->samples[0];
    const Conn::Sample& last = c->samples[c->sample_count - 1];
    const size_t left = c->write_held > last.acked ? c->write_held - last.acked : 0;
    const size_t taken = last.acked > first.acked ? last.acked - first.acked : 0;
    const int64_t span = std::max<int64_t>(last.at - first.at, 1);
    // With 10 MB held, samples of 1 MB and 4 MB acknowledged 0.9 s apart leave 6 MB at 3 MB per
    // 0.9 s, so 1.8 seconds. Nothing taken means infinity, which avoids a division by zero and
    // exceeds the timeout.
    const double seconds_left = taken == 0 ? std::numeric_limits<double>::infinity()
                                           : static_cast<double>(left) * static_cast<double>(span) /
                                                 static_cast<double>(taken) / 1e9;
    const bool measured = c->sample_count == c->samples.size();
    const int group = !measured ? 1 : seconds_left > timeout ? 0 : 2;
    candidates.push_back(
        {c.get(), group, seconds_left, c->write_started.load(std::memory_order_relaxed)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
    if (x.group != y.group) return x.group < y.group;
    if (x.group == 1) return x.started > y.started;
    if (x.seconds_left != y.seconds_left) return x.seconds_left > y.seconds_left;
    return x.started < y.started;
  });
  // Group 0 sorts first, so when the last entry is in group 0 all of them are, and none is spared.
  if (!candidates.empty() && candidates.back().group != 0) candidates.pop_back();
  for (const Candidate& v : candidates) {
    if (write_used_ - write_evicted_ <= write_budget_) break;
    Conn& victim = *v.conn;
    victim.write_evicted = true;
    // Counted as gone at once, though the bytes are given back only in EndStalledWrite, so the
    // loop closes no more writers than the budget needs.
    write_evicted_ += victim.write_held;
    killConn(writers_[victim.writer_index], CloseMode::kReset);
  }
}

}  // namespace http::detail
