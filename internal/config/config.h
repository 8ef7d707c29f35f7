#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct ServerConfig {
  std::string Port;
  std::string Mode;
};

struct DatabaseConfig {
  std::string Path;
};

struct JWTConfig {
  std::string Secret;
  int64_t ExpireTime = 168;  // hours
};

struct CORSConfig {
  std::vector<std::string> AllowOrigins;
};

// Comma-separated IP addresses and CIDR networks whose forwarded-address headers are believed;
// empty trusts none.
struct ProxyConfig {
  std::string TrustedProxies;
};

inline constexpr std::string_view kDefaultIPHashSalt = "quartz-pepper";

struct LikeConfig {
  std::string IPHashSalt;  // appended to the client address before hashing
};

struct AdminConfig {
  std::string Password;  // initial password of the default administrator; empty creates none
};

// The HTTP engine's address and its limits for the open internet. The defaults suit a
// public server; the tests set the times and sizes small. Times in milliseconds.
struct HTTPConfig {
  std::string Host;                // SERVER_HOST: listen address; empty: every address
  int64_t IdleTimeoutMs = 75000;   // HTTP_IDLE_TIMEOUT_MS
  int64_t HeadTimeoutMs = 60000;   // HTTP_HEAD_TIMEOUT_MS
  int64_t BodyTimeoutMs = 60000;   // HTTP_BODY_TIMEOUT_MS
  int64_t WriteTimeoutMs = 60000;  // HTTP_WRITE_TIMEOUT_MS
  int64_t MinRate = 240;           // HTTP_MIN_RATE: bytes per second; 0 turns it off
  int64_t MinRateGraceMs = 20000;  // HTTP_MIN_RATE_GRACE_MS
  int64_t BodyBudgetBytes = int64_t{256} << 20;   // HTTP_BODY_BUDGET_BYTES
  int64_t WriteBudgetBytes = int64_t{256} << 20;  // HTTP_WRITE_BUDGET_BYTES
  int64_t MaxConnections = 0;        // HTTP_MAX_CONNECTIONS: 0 from the descriptor limit
  int64_t StopTimeoutMs = 10000;     // HTTP_STOP_TIMEOUT_MS
  int64_t HashQueuePerClient = 256;  // HTTP_HASH_QUEUE_PER_CLIENT: waiting password checks
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CORSConfig CORS;
  ProxyConfig Proxy;
  LikeConfig Like;
  AdminConfig Admin;
  HTTPConfig HTTP;
};

// Reads the environment once at start-up. Fails only when JWT_SECRET is unset or empty; the
// error names it.
std::expected<Config, std::string> Load();

// Value of the variable when set and not empty, else `fallback`.
std::string getEnv(const char* name, std::string_view fallback);
// Whole value as an optionally signed decimal int64; anything else gives `fallback`.
int64_t getEnvAsInt(const char* name, int64_t fallback);

}  // namespace config
