// PUBLIC_URL at start-up: a value that is no base for links (no host, user info, an empty
// port) is ignored with one line saying why, and what needs it stays off.

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

TEST(PublicURL, AMalformedValueIsIgnoredWithItsReason) {
  struct Case {
    const char* url;
    std::string why;  // "" for a value that is taken
  } cases[] = {
      {"http://:8080/x", "it names no host"},
      {"http://user@host", "it holds user info (\"…@\"), which links must not carry"},
      {"https://user:pw@blog.example.com/",
       "it holds user info (\"…@\"), which links must not carry"},
      {"https://host:", "its port is empty"},
      {"https://host:99999", "its port is not a number from 1 to 65535"},
      {"https://[::1", "its IPv6 address has no ']'"},
      {"ftp://host", "it is not an http(s) URL"},
      {"https://blog.example.com:8443/base/", ""},
      {"http://[::1]:8080", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Server server;
    Env env = Server::DefaultEnv();
    env["PUBLIC_URL"] = c.url;
    env["FEEDS"] = "on";
    ASSERT_TRUE(server.Start(env)) << server.Output();
    const std::string err = server.Stderr();
    const std::string line = std::string("Ignoring PUBLIC_URL \"") + c.url + "\": " + c.why +
                             "; use http(s)://host[:port][/path]\n";
    if (c.why.empty()) {
      EXPECT_EQ(err.find("Ignoring PUBLIC_URL"), std::string::npos) << err;
      EXPECT_EQ(server.Get("/api/feed/comments.atom?post_id=%2Fp%2F").status, 200);
    } else {
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_NE(err.find("FEEDS=on needs PUBLIC_URL"), std::string::npos) << err;
      EXPECT_EQ(server.Get("/api/feed/comments.atom?post_id=%2Fp%2F").status, 404);
    }
  }
}

}  // namespace
}  // namespace e2e
