// What one request can put in the request log: long paths and queries are cut with the
// count of what was left out, and the values of credential-named query parameters (the
// links mailed to people carry their tokens in the query) are never written.

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// The request-log lines of the server's output so far.
std::vector<std::string> RequestLines(const Server& s) {
  std::vector<std::string> lines;
  const std::string out = s.Stdout();
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    if (line.rfind("[WREN] ", 0) == 0) lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The quoted path text at the end of a request-log line.
std::string LoggedPath(const std::string& line) {
  const size_t open = line.find(" \"");
  return open == std::string::npos ? "" : line.substr(open + 2, line.size() - open - 3);
}

TEST(RequestLog, LongPathsAndQueriesAreCutAndCredentialsMasked) {
  Server server;
  ASSERT_TRUE(server.Start()) << server.Output();
  const std::string long_path = "/" + std::string(60000, 'p');
  const std::string long_query = "post_id=" + std::string(60000, 'q');
  struct Case {
    std::string name, target, want;
  };
  const Case cases[] = {
      {"a 60 KB path of a 404", long_path, "/" + std::string(999, 'p') + "\u2026(+59001 bytes)"},
      {"a 60 KB query", "/api/comments?" + long_query,
       "/api/comments?post_id=" + std::string(992, 'q') + "\u2026(+59008 bytes)"},
      {"the unsubscribe token", "/api/notify/unsubscribe?token=3.c2VjcmV0.abcdef",
       "/api/notify/unsubscribe?token=***"},
      {"credential names in any case and spelling", "/api/likes?post_id=a&Key=k1&guest%5Fkey=k2",
       "/api/likes?post_id=a&Key=***&guest%5Fkey=***"},
      {"an ordinary query stays as it came", "/api/comments?post_id=hello-world&page=2",
       "/api/comments?post_id=hello-world&page=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = RequestLines(server).size();
    const Response r = server.Get(c.target);
    EXPECT_NE(r.status, 0);
    const auto lines = RequestLines(server);
    ASSERT_EQ(lines.size(), before + 1) << server.Output();
    EXPECT_EQ(LoggedPath(lines.back()), c.want);
    EXPECT_LT(lines.back().size(), size_t{1200});
  }
  const std::string out = server.Stdout();
  EXPECT_EQ(out.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(out.find("k1"), std::string::npos);
}

}  // namespace
}  // namespace e2e
