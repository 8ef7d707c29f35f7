#include "internal/config/config.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace config {
namespace {

// The browser origins of the local front-end ports, in the order they are checked.
constexpr const char* kAllowOrigins[] = {
    "http://localhost:4321", "http://localhost:4322", "http://localhost:4323",
    "http://localhost:4324", "http://localhost:4325", "http://localhost:4326",
    "http://localhost:3000", "http://127.0.0.1:4321", "http://127.0.0.1:4322",
    "http://127.0.0.1:4323", "http://127.0.0.1:4324", "http://127.0.0.1:4325",
    "http://127.0.0.1:4326", "http://127.0.0.1:3000",
};

// Optional single sign, then one or more ASCII digits, nothing else; must fit in int64.
std::optional<int64_t> parseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value is accepted.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::string getEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

int64_t getEnvAsInt(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return parseInt64(value).value_or(fallback);
}

std::expected<Config, std::string> Load() {
  Config cfg;
  cfg.Server.Port = getEnv("SERVER_PORT", "8080");
  cfg.Server.Mode = getEnv("SERVER_MODE", "release");
  cfg.Database.Path = getEnv("DB_PATH", "./data/wrenfold.db");
  cfg.JWT.Secret = getEnv("JWT_SECRET", "");
  if (cfg.JWT.Secret.empty()) {
    return std::unexpected("JWT_SECRET environment variable is required");
  }
  cfg.JWT.ExpireTime = getEnvAsInt("JWT_EXPIRE_HOURS", 168);
  cfg.CORS.AllowOrigins.assign(std::begin(kAllowOrigins), std::end(kAllowOrigins));
  return cfg;
}

}  // namespace config
