#include "internal/middleware/cors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace middleware {
namespace {

std::string toLowerTrimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  s = first == std::string_view::npos ? std::string_view()
                                      : s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

http::HandlerFunc CORS(const std::vector<std::string>& allow_origins) {
  std::vector<std::string> origins;
  for (const std::string& o : allow_origins) {
    std::string norm = toLowerTrimmed(o);
    if (std::find(origins.begin(), origins.end(), norm) == origins.end()) {
      origins.push_back(std::move(norm));
    }
  }
  return [origins = std::move(origins)](http::Context& ctx) {
    const auto origin_header = ctx.Header("Origin");
    if (!origin_header || origin_header->empty()) return;
    const std::string_view origin = *origin_header;
    const std::string_view host = ctx.Header("Host").value_or("");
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
      ctx.SetHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Authorization");
      ctx.SetHeader("Vary", "Origin");
      ctx.AddHeader("Vary", "Access-Control-Request-Method");
      ctx.AddHeader("Vary", "Access-Control-Request-Headers");
      ctx.SetHeader("Access-Control-Allow-Origin", std::string(origin));
      ctx.AbortWithStatus(204);
      return;
    }
    ctx.SetHeader("Access-Control-Expose-Headers", "Content-Length");
    ctx.SetHeader("Vary", "Origin");
    ctx.SetHeader("Access-Control-Allow-Origin", std::string(origin));
  };
}

}  // namespace middleware
