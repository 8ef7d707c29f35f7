// Start-up warnings for settings that work but are unsafe on a public server.

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Runs a fresh server per case and judges its stderr alone. The first two cases pin the boundary:
// 31 bytes draws the secret warning, 32 does not.
TEST(StartupWarnings, WeakSecretAndDefaultSaltEachGetOneLineAfterTheStartLine) {
  const std::string secret32(32, 's');
  struct Case {
    const char* name;
    std::string secret;
    std::optional<std::string> salt;
    bool want_secret, want_salt;
  } cases[] = {
      {"31-byte secret, salt unset", std::string(31, 's'), std::nullopt, true, true},
      {"32-byte secret, own salt", secret32, "my-own-salt", false, false},
      {"32-byte secret, empty salt", secret32, "", false, true},
      {"32-byte secret, the default salt spelt out", secret32, "quartz-pepper", false, true},
      {"one-byte secret, own salt", "x", "my-own-salt", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Env env = Server::DefaultEnv();
    env["JWT_SECRET"] = c.secret;
    // An unset salt is a case apart from an empty one: nullopt leaves whatever DefaultEnv gives,
    // while "" overwrites it.
    if (c.salt) env["IP_HASH_SALT"] = *c.salt;
    ASSERT_TRUE(server.Start(env)) << server.Output();
    const auto lines = Lines(server.Stderr());
    // An index equal to lines.size() means not found. A missing warning would therefore pass the
    // later order check, so the counts have to be tested as well.
    size_t start = lines.size(), secret_at = lines.size(), salt_at = lines.size();
    int secret_lines = 0, salt_lines = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find("Server starting on port ") != std::string::npos) start = i;
      if (lines[i].find("JWT_SECRET is shorter than 32 bytes") != std::string::npos) {
        secret_at = i;
        ++secret_lines;
      }
      if (lines[i].find("IP_HASH_SALT is left at its default") != std::string::npos) {
        salt_at = i;
        ++salt_lines;
      }
    }
    ASSERT_LT(start, lines.size()) << server.Stderr();
    EXPECT_EQ(secret_lines, c.want_secret ? 1 : 0) << server.Stderr();
    EXPECT_EQ(salt_lines, c.want_salt ? 1 : 0) << server.Stderr();
    if (c.want_secret) {
      EXPECT_GT(secret_at, start);
    }
    if (c.want_salt) {
      EXPECT_GT(salt_at, start);
    }
    // Date and time first, like every start-up line.
    for (const std::string& line : lines) {
      // The length is tested first, so a short line fails instead of being indexed past its end.
      // "YYYY/MM/DD hh:mm:ss " takes 20 characters, hence more than 20 also asks for some text.
      EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[10] == ' ') << line;
    }
    // The warnings never echo the secret.
    if (c.secret.size() > 1) {
      // The one-letter secret is left out because "x" may occur in ordinary log words.
      EXPECT_EQ(server.Stderr().find(c.secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace e2e
