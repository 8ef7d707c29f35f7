/*
 * Checks the settings that depend on the process environment, namely the listening port and the
 * terminal kind, and the strict parsing of mode names. The port cases write real environment
 * variables and then call config::Load, so each row must set or clear every variable it depends
 * on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/config/config.h"

namespace {

// Keeps an empty value apart from a missing one: an empty string is written to the environment,
// while nullopt removes the variable.
void setOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// PORT wins over the configured port only when it holds something; it is taken as written.
TEST(ProcessSettings, ListenPortPrecedenceAndTerminalKind) {
  struct Case {
    std::string name;
    std::optional<std::string> port, server_port, term;
    std::string want_port;
    bool want_dumb;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "8080", false},
      {"configured port", std::nullopt, "9000", "xterm-256color", "9000", false},
      {"PORT over the configured port", "7001", "9000", "dumb", "7001", true},
      {"empty PORT is unset", "", "9000", "", "9000", false},
      {"PORT unchecked", " 80x ", std::nullopt, "Dumb", " 80x ", false},
      {"dumb exactly", "1", std::nullopt, "dumb", "1", true},
      {"dumb with a space", "1", std::nullopt, "dumb ", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Load fails without a secret, whatever the other variables hold.
    setenv("JWT_SECRET", "k", 1);
    setOrUnset("PORT", c.port);
    setOrUnset("SERVER_PORT", c.server_port);
    setOrUnset("TERM", c.term);
    const auto cfg = config::Load();
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    EXPECT_EQ(cfg->Process.ListenPort, c.want_port);
    EXPECT_EQ(cfg->Process.DumbTerminal, c.want_dumb);
  }
}

}  // namespace

namespace {

TEST(ParseMode, TakesTheThreeNamesExactly) {
  struct Case {
    std::string text;
    std::optional<config::Mode> want;
  };
  // The last row passes an explicit length because a plain literal would end at the zero byte and
  // become a valid "test". Its five characters must not match.
  const Case cases[] = {
      {"debug", config::Mode::Debug},
      {"release", config::Mode::Release},
      {"test", config::Mode::Test},
      {"Release", std::nullopt},
      {"DEBUG", std::nullopt},
      {" test", std::nullopt},
      {"release ", std::nullopt},
      {"", std::nullopt},
      {std::string("test\0", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(config::ParseMode(c.text), c.want);
  }
}

}  // namespace
