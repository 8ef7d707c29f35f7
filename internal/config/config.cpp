#include "internal/config/config.h"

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

// A limit that must not be negative; a negative value keeps the default.
int64_t getEnvAsLimit(const char* name, int64_t fallback) {
  const int64_t v = getEnvAsInt(name, fallback);
  return v < 0 ? fallback : v;
}

void loadHTTP(HTTPConfig& http) {
  http.Host = getEnv("SERVER_HOST", "");
  http.IdleTimeoutMs = getEnvAsLimit("HTTP_IDLE_TIMEOUT_MS", http.IdleTimeoutMs);
  http.HeadTimeoutMs = getEnvAsLimit("HTTP_HEAD_TIMEOUT_MS", http.HeadTimeoutMs);
  http.BodyTimeoutMs = getEnvAsLimit("HTTP_BODY_TIMEOUT_MS", http.BodyTimeoutMs);
  http.WriteTimeoutMs = getEnvAsLimit("HTTP_WRITE_TIMEOUT_MS", http.WriteTimeoutMs);
  http.MinRate = getEnvAsLimit("HTTP_MIN_RATE", http.MinRate);
  http.MinRateGraceMs = getEnvAsLimit("HTTP_MIN_RATE_GRACE_MS", http.MinRateGraceMs);
  http.BodyBudgetBytes = getEnvAsLimit("HTTP_BODY_BUDGET_BYTES", http.BodyBudgetBytes);
  http.WriteBudgetBytes = getEnvAsLimit("HTTP_WRITE_BUDGET_BYTES", http.WriteBudgetBytes);
  http.MaxConnections = getEnvAsLimit("HTTP_MAX_CONNECTIONS", http.MaxConnections);
  http.StopTimeoutMs = getEnvAsLimit("HTTP_STOP_TIMEOUT_MS", http.StopTimeoutMs);
  http.HashQueuePerClient = getEnvAsLimit("HTTP_HASH_QUEUE_PER_CLIENT", http.HashQueuePerClient);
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
  loadHTTP(cfg.HTTP);
  return cfg;
}

}  // namespace config
