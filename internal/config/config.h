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

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  JWTConfig JWT;
  CORSConfig CORS;
};

// Reads the environment. Fails only when JWT_SECRET is unset or empty; the error names it.
std::expected<Config, std::string> Load();

// Value of the variable when set and not empty, else `fallback`.
std::string getEnv(const char* name, std::string_view fallback);
// Whole value as an optionally signed decimal int64; anything else gives `fallback`.
int64_t getEnvAsInt(const char* name, int64_t fallback);

}  // namespace config
