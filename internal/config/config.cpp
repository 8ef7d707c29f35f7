#include "internal/config/config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "internal/text/text.h"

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

}  // namespace

std::string getEnv(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

int64_t getEnvAsInt(const char* name, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return text::ParseInt64(value).value_or(fallback);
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
  cfg.Proxy.TrustedProxies = getEnv("TRUSTED_PROXIES", "");
  cfg.Like.IPHashSalt = getEnv("IP_HASH_SALT", kDefaultIPHashSalt);
  cfg.Admin.Password = getEnv("ADMIN_PASSWORD", "");
  // Only "off", in any case, turns the statement log off; every other value leaves it on.
  const std::string sql_log = getEnv("SQL_LOG", "on");
  cfg.Database.StatementLog = !std::ranges::equal(
      sql_log, std::string_view("off"),
      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return cfg;
}

}  // namespace config
