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

  cfg.Notify.WebhookURL = getEnv("NOTIFY_WEBHOOK_URL", "");
  cfg.Notify.WebhookSecret = getEnv("NOTIFY_WEBHOOK_SECRET", "");
  cfg.Notify.Email = getEnv("NOTIFY_EMAIL", "");
  cfg.Notify.Replies = getEnv("NOTIFY_REPLIES", "") == "on";
  cfg.Notify.SMTPURL = getEnv("SMTP_URL", "");
  cfg.Notify.SMTPUser = getEnv("SMTP_USER", "");
  cfg.Notify.SMTPPassword = getEnv("SMTP_PASSWORD", "");
  cfg.Notify.SMTPFrom = getEnv("SMTP_FROM", "");
  cfg.Notify.QueueSize = getEnvAsInt("NOTIFY_QUEUE_SIZE", cfg.Notify.QueueSize);
  cfg.Notify.Retries = getEnvAsInt("NOTIFY_RETRIES", cfg.Notify.Retries);
  cfg.Notify.RetryMS = getEnvAsInt("NOTIFY_RETRY_MS", cfg.Notify.RetryMS);
  cfg.Notify.TimeoutMS = getEnvAsInt("NOTIFY_TIMEOUT_MS", cfg.Notify.TimeoutMS);
  cfg.Notify.DrainMS = getEnvAsInt("NOTIFY_DRAIN_MS", cfg.Notify.DrainMS);
  cfg.Feeds.Enabled = getEnv("FEEDS", "") == "on";
  cfg.Public.URL = getEnv("PUBLIC_URL", "");
  return cfg;
}

}  // namespace config
