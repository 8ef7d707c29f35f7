/*
 * Reads the configured origin list and builds the step that checks each request's Origin header
 * against the allowed ones. ParseOrigins splits and normalises the list at set-up, sorting entries
 * into accepted and malformed. CORS normalises what it is given once more and moves it into the
 * returned step, which owns its data and only reads it while serving. Per request the step ends in
 * one of four ways: untouched, refused with 403, answered as a preflight, or given CORS headers.
 */
#include "internal/middleware/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace middleware {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  return first == std::string_view::npos ? std::string_view()
                                         : s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string toLowerTrimmed(std::string_view s) {
  std::string out(trimmed(s));
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// 1 to 65535, decimal digits only.
bool isPort(std::string_view s) {
  // The cap of five digits also bounds value at 99999, so the sum cannot overflow before the range
  // check.
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

// `origin` is already lower-cased: scheme "://" host [":" port], where the host is a name or
// address of the characters a browser writes there, or a bracketed IPv6 address.
bool isOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  if (scheme[0] < 'a' || scheme[0] > 'z') return false;
  if (!std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    // At least two characters must stand between the brackets; the shortest that passes is "[::]",
    // with its closing bracket at index 3.
    if (close == std::string_view::npos || close < 3) return false;
    host = rest.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        })) {
      return false;
    }
    rest = rest.substr(close + 1);
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), isHostChar)) return false;
    // The colon stays in rest, so both branches leave either nothing or ":port" for the shared
    // check below. A bare trailing colon fails there, because isPort rejects empty text.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && isPort(rest.substr(1));
}

}  // namespace

OriginList ParseOrigins(std::string_view list) {
  OriginList out;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view raw = list.substr(start, comma - start);
    start = comma + 1;
    // Lower-casing has to come before isOrigin, whose character tests accept lower-case letters
    // only.
    std::string origin = toLowerTrimmed(raw);
    if (origin.empty()) continue;
    if (isOrigin(origin)) {
      out.origins.push_back(std::move(origin));
    } else {
      // Taken from raw rather than origin, so the entry keeps the case it was written in.
      out.malformed.emplace_back(trimmed(raw));
    }
  }
  return out;
}

http::HandlerFunc CORS(const std::vector<std::string>& allow_origins,
                       std::string_view extra_headers) {
  std::string allowed = "Origin,Content-Type,Authorization";
  if (!extra_headers.empty()) allowed += fmt::format(",{}", extra_headers);
  std::vector<std::string> origins;
  for (const std::string& o : allow_origins) {
    // Callers may pass a list that did not come from ParseOrigins. The request's Origin is
    // compared exactly, so a stored entry with capitals or blanks would not match what browsers
    // send.
    std::string norm = toLowerTrimmed(o);
    if (std::find(origins.begin(), origins.end(), norm) == origins.end()) {
      origins.push_back(std::move(norm));
    }
  }
  auto step = [origins = std::move(origins), allowed = std::move(allowed)](http::Context& ctx) {
    const auto origin_header = ctx.Header("Origin");
    if (!origin_header || origin_header->empty()) return;
    const std::string_view origin = *origin_header;
    const std::string_view host = ctx.Header("Host").value_or("");
    // Browsers also send Origin on same-origin requests such as POST, so the server's own host
    // passes without being listed. Both schemes are tried, as the Host header does not tell which
    // one the browser used.
    if (origin == fmt::format("http://{}", host) || origin == fmt::format("https://{}", host)) {
      return;
    }
    if (std::find(origins.begin(), origins.end(), origin) == origins.end()) {
      ctx.AbortWithStatus(403);
      return;
    }
    ctx.SetHeader("Access-Control-Allow-Credentials", "true");
    if (ctx.Method() == "OPTIONS") {
      ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
      ctx.SetHeader("Access-Control-Allow-Headers", allowed);
      // The answer depends on these request headers, so a cache must not reuse it for a request
      // where they differ.
      ctx.SetHeader("Vary", "Origin");
      ctx.AddHeader("Vary", "Access-Control-Request-Method");
      ctx.AddHeader("Vary", "Access-Control-Request-Headers");
      // The origin is echoed rather than "*", because browsers refuse the wildcard on requests
      // with credentials.
      ctx.SetHeader("Access-Control-Allow-Origin", std::string(origin));
      ctx.AbortWithStatus(204);
      return;
    }
    ctx.SetHeader("Access-Control-Expose-Headers", "Content-Length");
    ctx.SetHeader("Vary", "Origin");
    ctx.SetHeader("Access-Control-Allow-Origin", std::string(origin));
  };
  return step;
}

}  // namespace middleware
