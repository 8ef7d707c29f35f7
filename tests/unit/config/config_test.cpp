/*
 * Checks how the process environment becomes a Config: a test sets variables, calls config::Load,
 * often through the fixture's loadWith, and compares the fields. The environment is shared by the
 * whole process, so what one test leaves set would change the next. The fixture clears the names
 * in kVars before and after each test, and the rate limit tests clear their own variables. Load is
 * seen to fail on a missing secret and on a bad IPv6 prefix, while the other malformed numbers
 * tried here give defaults.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// The fixture unsets exactly these names. A test that sets another variable, such as the
// RATE_LIMIT ones, has to unset it itself.
const char* const kVars[] = {
    "SERVER_PORT",  "SERVER_MODE",     "DB_PATH",        "JWT_SECRET", "JWT_EXPIRE_HOURS",
    "IP_HASH_SALT", "TRUSTED_PROXIES", "ADMIN_PASSWORD", "SQL_LOG",    "CORS_ORIGINS"};

// Each test starts from an environment without any of the variables Load reads.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
  }
  // Clearing again afterwards keeps the last values of a test from reaching tests outside this
  // fixture.
  void TearDown() override { SetUp(); }

  // Load from a clean environment holding JWT_SECRET "k" and then `env`.
  config::Config loadWith(const std::map<std::string, std::string>& env) {
    // One test may call this several times, so the variables of the previous call have to go
    // first.
    SetUp();
    setenv("JWT_SECRET", "k", 1);
    // Set after the default secret and with overwriting on, so a case can bring its own
    // JWT_SECRET.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    auto cfg = config::Load();
    EXPECT_TRUE(cfg.has_value());
    // ASSERT_TRUE cannot be used in a function that returns a value. A failed Load is recorded by
    // the EXPECT above, and the empty Config keeps the caller from reading a value that is not
    // there.
    return cfg.value_or(config::Config{});
  }
};

TEST_F(ConfigTest, DefaultsWithOnlyTheSecret) {
  setenv("JWT_SECRET", "s3cret", 1);
  const auto cfg = config::Load();
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->Server.Port, "8080");
  EXPECT_EQ(cfg->Server.Mode, "release");
  EXPECT_EQ(cfg->Database.Path, "./data/wrenfold.db");
  EXPECT_EQ(cfg->JWT.Secret, "s3cret");
  EXPECT_EQ(cfg->JWT.ExpireTime, 168);
  // Seven ports under each of two host names, 14 origins in all. Vectors are compared element by
  // element, so the order counts too.
  const std::vector<std::string> want = {
      "http://localhost:4321", "http://localhost:4322", "http://localhost:4323",
      "http://localhost:4324", "http://localhost:4325", "http://localhost:4326",
      "http://localhost:3000", "http://127.0.0.1:4321", "http://127.0.0.1:4322",
      "http://127.0.0.1:4323", "http://127.0.0.1:4324", "http://127.0.0.1:4325",
      "http://127.0.0.1:4326", "http://127.0.0.1:3000"};
  EXPECT_EQ(cfg->CORS.AllowOrigins, want);
}

TEST_F(ConfigTest, MissingOrEmptySecretIsTheOnlyFailure) {
  // The unset case has to come first: nothing is cleared between the two passes, so an empty
  // secret set earlier would still be there.
  for (std::optional<std::string> secret :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(secret ? "empty" : "unset");
    if (secret) setenv("JWT_SECRET", secret->c_str(), 1);
    setenv("SERVER_MODE", "nonsense", 1);  // not checked here
    const auto cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error(), "JWT_SECRET environment variable is required");
  }
}

TEST_F(ConfigTest, TextsAreStoredByteForByteAndEmptyMeansUnset) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_port, want_mode, want_path, want_secret;
  };
  // The first case shows that an empty variable counts as unset; the second that nothing is
  // trimmed or changed in case, even for the mode and the secret.
  const Case cases[] = {
      {"empty values take the defaults",
       {{"SERVER_PORT", ""}, {"SERVER_MODE", ""}, {"DB_PATH", ""}},
       "8080",
       "release",
       "./data/wrenfold.db",
       "k"},
      {"spaces and case are kept",
       {{"SERVER_PORT", " 8080"},
        {"SERVER_MODE", "Release"},
        {"DB_PATH", "/tmp/My DB.db "},
        {"JWT_SECRET", " k "}},
       " 8080",
       "Release",
       "/tmp/My DB.db ",
       " k "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = loadWith(c.env);
    EXPECT_EQ(cfg.Server.Port, c.want_port);
    EXPECT_EQ(cfg.Server.Mode, c.want_mode);
    EXPECT_EQ(cfg.Database.Path, c.want_path);
    EXPECT_EQ(cfg.JWT.Secret, c.want_secret);
  }
}

TEST_F(ConfigTest, ExpireHoursAcceptOnlyWholeSignedDecimals) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // The whole text must be an optional sign and ASCII digits within int64_t. One past either end
  // gives the default 168 and not the nearest limit, and "24h" is not cut down to 24. Zero and
  // negative numbers are kept, unlike in the rate settings below.
  const Case cases[] = {
      {std::nullopt, 168},
      {"", 168},
      {"24", 24},
      {"+24", 24},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"0024", 24},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 168},
      {"-9223372036854775809", 168},
      {"12345678901234567890", 168},
      {"24h", 168},
      {"1.5", 168},
      {"0x18", 168},
      {" 24", 168},
      {"24 ", 168},
      {"2_4", 168},
      {"+", 168},
      {"-", 168},
      {"+-1", 168},
      {"١٢", 168},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    // Needed for each case: a value left by the case before would otherwise stand in for the unset
    // one.
    SetUp();
    setenv("JWT_SECRET", "k", 1);
    if (c.value) setenv("JWT_EXPIRE_HOURS", c.value->c_str(), 1);
    // Asked directly and then through Load, which shows that Load itself passes 168 as the
    // default.
    EXPECT_EQ(config::getEnvAsInt("JWT_EXPIRE_HOURS", 168), c.want);
    const auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->JWT.ExpireTime, c.want);
  }
}

TEST_F(ConfigTest, StartUpSettingsOutsideTheServerGroupsKeepTheirTextsAndDefaults) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_proxies, want_salt, want_admin_password;
  };
  const Case cases[] = {
      {"unset", {}, "", "quartz-pepper", ""},
      {"empty is unset",
       {{"TRUSTED_PROXIES", ""}, {"IP_HASH_SALT", ""}, {"ADMIN_PASSWORD", ""}},
       "",
       "quartz-pepper",
       ""},
      {"texts kept byte for byte, list not parsed here",
       {{"TRUSTED_PROXIES", " 10.0.0.0/8, bogus "},
        {"IP_HASH_SALT", " my salt "},
        {"ADMIN_PASSWORD", "p\u00e4ss word "}},
       " 10.0.0.0/8, bogus ",
       " my salt ",
       "p\u00e4ss word "},
      {"the default salt written out",
       {{"IP_HASH_SALT", "quartz-pepper"}},
       "",
       "quartz-pepper",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Config cfg = loadWith(c.env);
    EXPECT_EQ(cfg.Proxy.TrustedProxies, c.want_proxies);
    EXPECT_EQ(cfg.Like.IPHashSalt, c.want_salt);
    EXPECT_EQ(cfg.Admin.Password, c.want_admin_password);
  }
  // Ties the constant to the text in the cases above, so changing the default salt fails here as
  // well.
  EXPECT_EQ(config::kDefaultIPHashSalt, "quartz-pepper");
}

TEST_F(ConfigTest, ExtraOriginsAreKeptAsWrittenAndLeaveTheBuiltInListAlone) {
  const config::Config plain = loadWith({});
  EXPECT_EQ(plain.CORS.ExtraOrigins, "");
  const config::Config extra = loadWith({{"CORS_ORIGINS", " HTTPS://Blog.example.com/, x "}});
  EXPECT_EQ(extra.CORS.ExtraOrigins, " HTTPS://Blog.example.com/, x ");
  EXPECT_EQ(extra.CORS.AllowOrigins, plain.CORS.AllowOrigins);
  // The comparison above would also hold for two empty lists; the count rules that out.
  EXPECT_EQ(extra.CORS.AllowOrigins.size(), 14u);
}

TEST_F(ConfigTest, StatementLogIsOnUnlessSetToOff) {
  EXPECT_TRUE(loadWith({}).Database.StatementLog);
  // Only the whole word "off", in either case shown, turns the log off. "0" and "offline" leave it
  // on, so neither a falsy value nor a matching beginning is enough.
  const std::pair<const char*, bool> cases[] = {{"", true},     {"on", true}, {"off", false},
                                                {"OFF", false}, {"0", true},  {"offline", true}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(loadWith({{"SQL_LOG", value}}).Database.StatementLog, want);
  }
}

TEST_F(ConfigTest, GetEnvFallsBackOnlyWhenUnsetOrEmpty) {
  EXPECT_EQ(config::getEnv("DB_PATH", "fallback"), "fallback");
  setenv("DB_PATH", "", 1);
  EXPECT_EQ(config::getEnv("DB_PATH", "fallback"), "fallback");
  // A single blank is a value, not an empty one, and comes back untrimmed.
  setenv("DB_PATH", " ", 1);
  EXPECT_EQ(config::getEnv("DB_PATH", "fallback"), " ");
}

TEST_F(ConfigTest, RateLimitIsOnOnlyForOnAndRatesAreWholeNumbersFromOne) {
  // These are not in kVars, so neither SetUp nor loadWith clears them.
  const char* const rate_vars[] = {"RATE_LIMIT", "RATE_LIMIT_PASSWORDS", "RATE_LIMIT_POSTS",
                                   "RATE_LIMIT_LIKES", "RATE_LIMIT_ADDRESSES"};
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool want_on;
    int64_t want_passwords, want_posts, want_likes, want_addresses;
  };
  // The switch takes "on" in lower case only, and the rates are read whether it is on or not. A
  // rate below 1 or one that is not a plain number gives that rate's own default: "1e3" yields
  // 10000, not 1000.
  const Case cases[] = {
      {"unset: off, with the documented defaults", {}, false, 10, 20, 60, 10000},
      {"on", {{"RATE_LIMIT", "on"}}, true, 10, 20, 60, 10000},
      {"other spellings are off", {{"RATE_LIMIT", "ON"}}, false, 10, 20, 60, 10000},
      {"yes is off", {{"RATE_LIMIT", "yes"}}, false, 10, 20, 60, 10000},
      {"own rates",
       {{"RATE_LIMIT", "on"},
        {"RATE_LIMIT_PASSWORDS", "3"},
        {"RATE_LIMIT_POSTS", "1"},
        {"RATE_LIMIT_LIKES", "+7"},
        {"RATE_LIMIT_ADDRESSES", "50"}},
       true,
       3,
       1,
       7,
       50},
      {"zero, negative and non-numbers give the defaults",
       {{"RATE_LIMIT_PASSWORDS", "0"},
        {"RATE_LIMIT_POSTS", "-5"},
        {"RATE_LIMIT_LIKES", "ten"},
        {"RATE_LIMIT_ADDRESSES", "1e3"}},
       false,
       10,
       20,
       60,
       10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the last case, which does not set RATE_LIMIT, would still see "on" from the
    // case before it.
    for (const char* v : rate_vars) unsetenv(v);
    const config::Config cfg = loadWith(c.env);
    EXPECT_EQ(cfg.RateLimit.Enabled, c.want_on);
    EXPECT_EQ(cfg.RateLimit.PasswordsPerMinute, c.want_passwords);
    EXPECT_EQ(cfg.RateLimit.PostsPerMinute, c.want_posts);
    EXPECT_EQ(cfg.RateLimit.LikesPerMinute, c.want_likes);
    EXPECT_EQ(cfg.RateLimit.MaxAddresses, c.want_addresses);
  }
  for (const char* v : rate_vars) unsetenv(v);
}

TEST_F(ConfigTest, GuestAndMailRatesAndTheIPv6PrefixOfTheLimits) {
  const char* const vars[] = {"RATE_LIMIT_GUESTS", "RATE_LIMIT_MAILS", "RATE_LIMIT_IPV6_PREFIX"};
  for (const char* v : vars) unsetenv(v);
  const config::Config defaults = loadWith({});
  EXPECT_EQ(defaults.RateLimit.GuestsPerMinute, 10);
  EXPECT_EQ(defaults.RateLimit.MailsPerMinute, 5);
  EXPECT_EQ(defaults.RateLimit.IPv6Prefix, 64);
  const config::Config own = loadWith(
      {{"RATE_LIMIT_GUESTS", "2"}, {"RATE_LIMIT_MAILS", "0"}, {"RATE_LIMIT_IPV6_PREFIX", "48"}});
  EXPECT_EQ(own.RateLimit.GuestsPerMinute, 2);
  EXPECT_EQ(own.RateLimit.MailsPerMinute, 5);  // rates start at one
  EXPECT_EQ(own.RateLimit.IPv6Prefix, 48);
  // Both ends of the range, 32 and 128, are accepted, and so is a leading zero.
  for (const char* ok : {"32", "128", "056"}) {
    EXPECT_TRUE(loadWith({{"RATE_LIMIT_IPV6_PREFIX", ok}}).RateLimit.IPv6Prefix > 0) << ok;
  }

  // A prefix out of range refuses the start with a message that names it.
  for (const char* bad :
       {"31", "129", "0", "-64", "64 ", "/64", "sixty-four", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    SetUp();
    setenv("JWT_SECRET", "k", 1);
    setenv("RATE_LIMIT_IPV6_PREFIX", bad, 1);
    const auto cfg = config::Load();
    ASSERT_FALSE(cfg.has_value());
    // The value is quoted as it was set, so the stray blank of "64 " shows in the message.
    EXPECT_EQ(cfg.error().message,
              std::string("RATE_LIMIT_IPV6_PREFIX must be a prefix length from 32 "
                          "to 128, not \"") +
                  bad + "\"");
  }
  for (const char* v : vars) unsetenv(v);
}

}  // namespace
