/*
 * Catches what later steps throw, writes one entry to standard error and answers 500. The entry is
 * built up in one string from the time, an optional request dump, the exception's message and a
 * stack trace, then written with a single call.
 */
#include "internal/middleware/recovery.h"

#include <execinfo.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "internal/middleware/request_log.h"
#include "internal/utils/logging.h"

namespace middleware {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

std::string stackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // One malloc'd block holds both the array and its strings, so a single free releases everything;
  // on failure it is null and the raw frame addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    out += '\n';
  }
  return out;
}

// Request line and headers as on the wire; the Authorization line is masked.
std::string requestDump(const http::Request& req) {
  // The version is held as major * 10 + minor: 11 gives HTTP/1.1.
  std::string out = fmt::format("{} {} HTTP/{}.{}\r\n", req.method, req.target, req.version / 10,
                                req.version % 10);
  for (const auto& [name, value] : req.headers) {
    // A lower-cased copy is compared, so any spelling of the name is masked while the dump keeps
    // the one received.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "authorization") {
      out.append(name).append(": *\r\n");
    } else {
      out.append(name).append(": ").append(value).append("\r\n");
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace

http::HandlerFunc Recovery(bool debug) {
  return [debug](http::Context& ctx) {
    std::string message;
    try {
      ctx.Next();
      return;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
    std::string entry = "\n\n\x1b[31m";
    entry += utils::LocalDateTime();
    entry += " [Recovery] ";
    entry += RequestLogTime();
    entry += " panic recovered:\n";
    if (debug) {
      entry += requestDump(ctx.Req());
      entry += '\n';
    }
    entry += message;
    entry += '\n';
    entry += stackTrace();
    entry += kReset;
    entry += '\n';
    utils::WriteStderr(entry);

    // Discarded before the status is set, so that nothing an earlier step prepared goes out with
    // the 500.
    ctx.DiscardAnswer();
    ctx.AbortWithStatus(500);
  };
}

}  // namespace middleware
