#pragma once

// What the network side's files share: the Asio names, the awaitable completion token and the
// clock of deadlines. Private to internal/http.

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <cstdint>

namespace http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline int64_t nowNanos() { return Clock::now().time_since_epoch().count(); }

}  // namespace http::detail
