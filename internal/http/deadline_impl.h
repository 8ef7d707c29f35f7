#pragma once

// A deadline on a socket's pending read or write. Private to internal/http.

#include <cstdint>
#include <memory>

#include "internal/http/net_impl.h"

namespace http::detail {

// Cancels the socket's pending read or write when a deadline passes. Each arming gets a number, so
// a timer that fired just as its read completed cannot cancel a later read.
class SocketDeadline {
 public:
  SocketDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : timer_(executor), socket_(socket) {}
  ~SocketDeadline() { ++*generation_; }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  void Arm(Clock::time_point when) {
    const uint64_t mine = ++*generation_;
    timer_.expires_at(when);
    timer_.async_wait([this, generation = generation_, mine](const error_code& ec) {
      if (ec || *generation != mine) return;
      error_code ignored;
      socket_.cancel(ignored);
    });
  }
  void Disarm() {
    ++*generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  tcp::socket& socket_;
  std::shared_ptr<uint64_t> generation_ = std::make_shared<uint64_t>(0);
};

}  // namespace http::detail
