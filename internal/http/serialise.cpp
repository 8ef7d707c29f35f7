/*
 * Turns a response into HTTP/1 bytes and builds the answers for requests the framer refused. The
 * serializer alone decides the framing: it drops a handler's own length and connection headers and
 * writes them from the real body and the connection's state, so error answers only need a status,
 * a content type and a body.
 */
#include <fmt/format.h>

#include <boost/beast/http.hpp>
#include <ctime>
#include <iterator>

#include "internal/http/router.h"
#include "internal/http/serialise_impl.h"
#include "internal/json/writer.h"

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

// A CR or LF would end the header line early and turn the rest of the value into further headers
// or body.
bool safeHeaderValue(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread. The thread_locals
// are a formatting buffer: what they hold depends only on the clock.
const std::string& httpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // The empty check covers a thread's first call. The returned string is rewritten when the second
  // changes, so callers should copy it promptly.
  if (now != cached_second || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cached_second = now;
  }
  return cached;
}

std::string serialize(const Engine::Response& resp, const AnswerFraming& framing) {
  const unsigned version = framing.version;
  const bool keep_alive = framing.keep_alive;
  const bool head_request = framing.head_request;
  const bool body_apart = framing.body_apart;
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(resp.status)));
  // An unknown code keeps an empty reason after the space, as in "HTTP/1.1 299 ".
  if (reason == "<unknown-status>") reason.clear();
  const bool with_body = bodyAllowed(resp.status);

  std::string out;
  out.reserve(160 + (body_apart ? 0 : resp.body.size()) + resp.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += fmt::format("{:03d} ", resp.status);
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : resp.headers) {
    if (detail::EqualsIgnoreCase(name, "Content-Length") ||
        detail::EqualsIgnoreCase(name, "Connection") ||
        detail::EqualsIgnoreCase(name, "Transfer-Encoding") || !safeHeaderValue(value) ||
        !safeHeaderValue(name)) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (with_body) {
    // Also written for a HEAD request or a body sent apart, where the length still describes the
    // body missing from this buffer.
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", resp.body.size());
  }
  out += "Date: ";
  out += httpDate();
  out += "\r\n";
  // HTTP/1.1 stays open by default and HTTP/1.0 closes by default, so a header is needed only to
  // depart from that.
  if (!keep_alive && version != 10) out += "Connection: close\r\n";
  if (keep_alive && version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (with_body && !head_request && !body_apart) out += resp.body;
  return out;
}

Engine::Response errorAnswer(Framer::Failure failure) {
  Engine::Response resp;
  switch (failure) {
    case Framer::Failure::kBodyTooLarge: {
      resp.status = 413;
      std::string body = "{\"error\":";
      json::AppendString(body, "request body too large");
      body += '}';
      resp.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
      resp.body = std::move(body);
      break;
    }
    case Framer::Failure::kHeadTooLarge:
      resp.status = 431;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "431 Request Header Fields Too Large";
      break;
    // With no body set, this goes out with a Content-Length of 0.
    case Framer::Failure::kNotImplemented:
      resp.status = 501;
      break;
    case Framer::Failure::kNone:
    case Framer::Failure::kBadRequest:
      resp.status = 400;
      resp.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      resp.body = "400 Bad Request";
      break;
  }
  return resp;
}

}  // namespace http::detail
