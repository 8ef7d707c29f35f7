// Origins added with CORS_ORIGINS: answered over the wire like the built-in ones, and the
// malformed entries named in one start-up line.

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Every test of this fixture talks to a server configured with the one mixed list below, so the
// accepted and the skipped entries are tested side by side.
class CorsOriginsTest : public ServerTest {
 protected:
  Env Environment() override {
    Env env = Server::DefaultEnv();
    // Two distinct origins come out of this list. The first entry is accepted once its blanks are
    // trimmed and its host lowercased, which makes the third a repeat of it, and the bracketed
    // IPv6 address with a port is accepted too. The trailing slash, the bare star and the path are
    // malformed; the blank entry between two commas is passed over without a mention.
    env["CORS_ORIGINS"] =
        " https://Blog.Example.com ,http://localhost:1313/,https://blog.example.com,"
        "http://[::1]:4000,*,,https://www.example.com/comments";
    return env;
  }
};

TEST_F(CorsOriginsTest, AddedOriginsGetThePreflightAndHeadersOfTheBuiltInOnes) {
  const Headers preflight_ask = {{"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Headers", "authorization,content-type"}};
  // Takes the headers by value, so each call extends its own copy and preflight_ask stays free of
  // an Origin.
  auto with = [](Headers h, std::string origin) {
    h.emplace_back("Origin", std::move(origin));
    return h;
  };
  // The answer to a built-in origin is the yardstick: the loop compares header values with it
  // instead of spelling them out. Only Allow-Origin is checked apart, because it echoes the
  // caller.
  const Response builtin =
      server_.Do("OPTIONS", "/api/comments", {}, with(preflight_ask, "http://localhost:4321"));
  for (const char* origin : {"https://blog.example.com", "http://[::1]:4000"}) {
    SCOPED_TRACE(origin);
    const Response pre = server_.Do("OPTIONS", "/api/comments", {}, with(preflight_ask, origin));
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.Header("Access-Control-Allow-Origin").value_or(""), origin);
    for (const char* name : {"Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers", "Vary", "Access-Control-Max-Age"}) {
      EXPECT_EQ(pre.HeaderValues(name), builtin.HeaderValues(name)) << name;
    }

    const Response get = server_.Get("/api/comments?post_id=a", {{"Origin", origin}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.Header("Access-Control-Allow-Origin").value_or(""), origin);
    EXPECT_EQ(get.Header("Access-Control-Allow-Credentials").value_or(""), "true");
    EXPECT_EQ(get.Header("Access-Control-Expose-Headers").value_or(""), "Content-Length");
    EXPECT_EQ(get.HeaderValues("Vary"), (std::vector<std::string>{"Origin"}));
  }

  // The built-in list still holds; skipped entries, other spellings and near misses do not.
  EXPECT_EQ(server_.Get("/health", {{"Origin", "http://127.0.0.1:3000"}}).status, 200);
  // An entry with a trailing slash or a path is dropped, not repaired, so neither it nor its bare
  // origin gets in. Configured hosts are lowercased but the request's Origin is matched as sent,
  // so the capitalised spelling is refused, as is the right host under http. The last one shows
  // that the star opened nothing.
  for (const char* origin :
       {"http://localhost:1313", "http://localhost:1313/", "https://www.example.com",
        "https://Blog.Example.com", "http://blog.example.com", "https://evil.example.com"}) {
    SCOPED_TRACE(origin);
    const Response r =
        server_.Post("/api/auth/login", R"({"username":"a","password":"b"})", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
  }
}

TEST_F(CorsOriginsTest, MalformedEntriesAreNamedInOneStartUpLine) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(server_.Stderr())) {
    if (line.find("CORS_ORIGINS") != std::string::npos) found.push_back(line);
  }
  // Fatal on purpose, since found[0] is read next.
  ASSERT_EQ(found.size(), 1u) << server_.Stderr();
  const std::string& line = found[0];
  // A date such as 2024/01/31 followed by a blank puts a slash at index 4 and the blank at index
  // 10. The length is tested first to keep both reads in range.
  EXPECT_TRUE(line.size() > 20 && line[4] == '/' && line[10] == ' ') << line;
  EXPECT_NE(line.find(R"("http://localhost:1313/", "*", "https://www.example.com/comments")"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("blog.example.com"), std::string::npos) << line;
  EXPECT_EQ(line.find("[::1]"), std::string::npos) << line;
}

TEST(CorsOriginsStartup, NoLineWhenEveryEntryIsWellFormedOrTheListIsUnset) {
  for (const char* list : {"", "https://blog.example.com, http://localhost:1313"}) {
    SCOPED_TRACE(list);
    Server server;
    Env env = Server::DefaultEnv();
    env["CORS_ORIGINS"] = list;
    ASSERT_TRUE(server.Start(env)) << server.Output();
    EXPECT_EQ(server.Stderr().find("CORS_ORIGINS"), std::string::npos) << server.Stderr();
  }
}

}  // namespace
}  // namespace e2e
