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
  // The statement log; SQL_LOG=off switches it off entirely.
  bool StatementLog = true;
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

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CORSConfig CORS;
  ProxyConfig Proxy;
  LikeConfig Like;
  AdminConfig Admin;
};

// Reads the environment once at start-up. Fails only when JWT_SECRET is unset or empty; the
// error names it.
std::expected<Config, std::string> Load();

// Value of the variable when set and not empty, else `fallback`.
std::string getEnv(const char* name, std::string_view fallback);
// Whole value as an optionally signed decimal int64; anything else gives `fallback`.
int64_t getEnvAsInt(const char* name, int64_t fallback);

}  // namespace config
