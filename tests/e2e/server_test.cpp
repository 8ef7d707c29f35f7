// The engine over the wire: start-up lines and exit statuses, routing answers, CORS, the
// request log, protocol handling (limits, HTTP/1.0, chunked bodies, keep-alive, pipelining).

#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& line : Lines(text))
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// The empty check comes first because std::all_of is true for an empty range. The comparison with
// '0' and '9' accepts ASCII digits alone and does not depend on the locale.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "YYYY/MM/DD HH:MM:SS " at the start of a start-up line.
bool HasLogDate(const std::string& line) {
  // The size test must come first: it guards the indexing up to line[19] and also demands at least
  // one character after the 20-character date. Just the shape is checked, so a month of 99 would
  // pass.
  return line.size() > 20 && IsDigits(line.substr(0, 4)) && line[4] == '/' &&
         IsDigits(line.substr(5, 2)) && line[7] == '/' && IsDigits(line.substr(8, 2)) &&
         line[10] == ' ' && IsDigits(line.substr(11, 2)) && line[13] == ':' &&
         IsDigits(line.substr(14, 2)) && line[16] == ':' && IsDigits(line.substr(17, 2)) &&
         line[19] == ' ';
}

// Compared byte for byte, so key order and spacing count. Its size, 51 bytes, is also the
// Content-Length the health test expects.
const std::string kHealthBody = R"({"message":"Wrenfold API is running","status":"ok"})";

TEST_F(ServerTest, HealthAnswersExactJsonWithLengthAndDate) {
  Response r = server_.Get("/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kHealthBody);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(kHealthBody.size()));
  EXPECT_TRUE(r.Header("Date").has_value());
  EXPECT_FALSE(r.Header("Server").has_value());
  // rfind with position 0 can match just at the start of the string, which makes it a prefix test.
  // The same idiom checks status lines further down.
  EXPECT_EQ(r.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.raw;
}

TEST_F(ServerTest, UnmatchedRequestsAnswerPlain404) {
  struct Case {
    std::string method, target;
    Headers headers;
  };
  // A known path with the wrong method answers 404 here, not 405, and a worthless token on an
  // admin path gets that same 404 rather than a 401. The OPTIONS request carries no Origin header,
  // so it is not treated as a CORS preflight.
  const Case cases[] = {
      {"GET", "/api/auth/register", {}}, {"PATCH", "/api/micros/1", {}},
      {"GET", "/api/admin", {}},         {"GET", "/api/admin/users", Bearer("not-even-a-token")},
      {"OPTIONS", "/api/comments", {}},  {"GET", "/nowhere?x=1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = server_.Do(c.method, c.target, {}, c.headers);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain");
    // "404 page not found" is 18 bytes, with no newline after it.
    EXPECT_EQ(r.Header("Content-Length").value_or(""), "18");
  }
}

TEST_F(ServerTest, TrailingSlashRedirectsAreNotLogged) {
  struct Case {
    std::string method, target;
    Headers headers;
    int want_status;
    std::string want_location;
  };
  // GET is redirected with 301 but POST with 307, because a client may turn a POST into a GET on a
  // 301, while 307 keeps method and body. The query string survives the redirect, and a forwarded
  // prefix is put in front of the path: "/health/" with "/blog" becomes "/blog/health".
  const Case cases[] = {
      {"GET", "/api/comments/?post_id=a&page=2", {}, 301, "/api/comments?post_id=a&page=2"},
      {"POST", "/api/likes/", {}, 307, "/api/likes"},
      {"GET", "/health/", {{"X-Forwarded-Prefix", "/blog"}}, 301, "/blog/health"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = server_.Do(c.method, c.target, {}, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.Header("Location").value_or(""), c.want_location);
    EXPECT_FALSE(r.Header("Access-Control-Allow-Origin").has_value());
  }
  ASSERT_EQ(server_.Get("/health").status, 200);
  const std::string out = server_.Stdout();
  EXPECT_EQ(LinesWith(out, "[WREN]").size(), 2u) << out;  // start-up probe and this /health
  // These two look-ups name the redirected paths. The third redirect, "/health/", cannot be looked
  // for this way, since "/health" is in the log legitimately; the count of two above is what would
  // reveal it.
  EXPECT_TRUE(LinesWith(out, "/api/comments").empty()) << out;
  EXPECT_TRUE(LinesWith(out, "/api/likes").empty()) << out;
}

TEST_F(ServerTest, CorsOverTheWire) {
  // Preflight from a configured origin.
  Response pre =
      server_.Do("OPTIONS", "/api/comments", {},
                 {{"Origin", "http://localhost:4321"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin").value_or(""), "http://localhost:4321");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials").value_or(""), "true");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods").value_or(""), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers").value_or(""),
            "Origin,Content-Type,Authorization");
  // HeaderValues gives one entry for each Vary field, so the preflight must send three separate
  // fields in this order, not one joined by commas. The ordinary answer below varies on Origin
  // alone.
  EXPECT_EQ(pre.HeaderValues("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                      "Access-Control-Request-Headers"}));
  EXPECT_FALSE(pre.Header("Access-Control-Max-Age").has_value());

  // An ordinary request from a configured origin.
  Response ok = server_.Get("/health", {{"Origin", "http://127.0.0.1:3000"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin").value_or(""), "http://127.0.0.1:3000");
  EXPECT_EQ(ok.Header("Access-Control-Expose-Headers").value_or(""), "Content-Length");
  EXPECT_EQ(ok.HeaderValues("Vary"), (std::vector<std::string>{"Origin"}));

  // Refusals: the login handler never runs, so no user table look-up is logged.
  const size_t statements_before = server_.Stdout().size();
  // The second origin is the configured one in upper case: origins are compared exactly, so it is
  // refused like an unknown one.
  for (const char* origin : {"http://localhost:9999", "HTTP://LOCALHOST:4321"}) {
    SCOPED_TRACE(origin);
    Response r =
        server_.Post("/api/auth/login", R"({"username":"a","password":"b"})", {{"Origin", origin}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "");
  }
  // Cutting at the size saved before the loop leaves just the output of the two refused logins.
  // Without the cut, statements logged earlier, at start-up for example, could contain "users" and
  // fail the check.
  const std::string after = server_.Stdout().substr(statements_before);
  EXPECT_EQ(after.find("users"), std::string::npos) << after;
  // A refused origin still gets its request log line, one for each of the two logins, unlike a
  // trailing-slash redirect.
  EXPECT_EQ(LinesWith(after, "| 403 |").size(), 2u) << after;

  // Same host as the request: passes without CORS headers.
  Response same = server_.Get(
      "/health", {{"Host", "blog.example:8080"}, {"Origin", "http://blog.example:8080"}});
  // The Origin's host and port equal the Host header, so the request is not cross-origin. The
  // missing Allow-Origin header shows that it passed for this reason and not as a configured
  // origin.
  EXPECT_EQ(same.status, 200);
  EXPECT_FALSE(same.Header("Access-Control-Allow-Origin").has_value());
}

TEST_F(ServerTest, RequestLogLineLayout) {
  ASSERT_EQ(server_.Get("/api/nothing?a=1&b=%22").status, 404);
  const auto lines = LinesWith(server_.Stdout(), "/api/nothing");
  ASSERT_EQ(lines.size(), 1u) << server_.Stdout();
  const std::string& line = lines[0];
  // [WREN] YYYY/MM/DD - HH:MM:SS | 404 | <latency in 13> |       127.0.0.1 | GET      "..."
  ASSERT_GT(line.size(), 60u) << line;
  // The fixed offsets follow from the layout: the tag fills 0 to 6, the date 7 to 16, " - " 17 to
  // 19, the time 20 to 27, and " | 404 | " 28 to 36, so the latency starts at 37. The size
  // assertion above keeps these reads inside the line.
  EXPECT_EQ(line.substr(0, 7), "[WREN] ");
  EXPECT_TRUE(IsDigits(line.substr(7, 4)) && line[11] == '/' && line[14] == '/' &&
              line.substr(17, 3) == " - " && line[22] == ':' && line[25] == ':')
      << line;
  EXPECT_EQ(line.substr(28, 9), " | 404 | ") << line;
  // The latency varies from run to run, so its text is skipped: the search starts where it begins
  // and finds the separator after it. At 13 columns wide that separator is at 50.
  const size_t after_latency = line.find(" | ", 37);
  ASSERT_NE(after_latency, std::string::npos);
  // The address is right-aligned in 15 columns, here six spaces of padding and nine characters.
  // The target is logged as it was sent, with its query and with %22 left undecoded.
  EXPECT_EQ(line.substr(after_latency), " |       127.0.0.1 | GET      \"/api/nothing?a=1&b=%22\"")
      << line;
}

TEST_F(ServerTest, BodyAndHeaderLimits) {
  {
    Connection conn(server_.port());
    // 2 << 20 is 2,097,152 bytes, announced in full by the request, in contrast to the chunked
    // case below, where the server learns the size as it reads.
    const std::string big(2 << 20, 'x');
    Response r = conn.Request("POST", "/api/likes", big);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, R"({"error":"request body too large"})");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json; charset=utf-8");
    // The connection has to end after the refusal: body bytes still on their way would otherwise
    // be read as the next request.
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    // A chunked body that grows past the limit.
    Connection conn(server_.port());
    std::string req =
        "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 64 << 10 is 65,536 bytes, which is 10000 in hexadecimal, the size line written before each
    // chunk. The two must change together. Twenty chunks make 1,310,720 bytes.
    const std::string chunk(64 << 10, 'y');
    for (int i = 0; i < 20; ++i) req += "10000\r\n" + chunk + "\r\n";
    req += "0\r\n\r\n";
    // The result is not checked, because a server that stops reading at the limit may close before
    // the whole body is sent. What counts is the answer read next.
    conn.SendRaw(req);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, R"({"error":"request body too large"})");
  }
  {
    Connection conn(server_.port());
    Response r = conn.Request("GET", "/health", {}, {{"X-Big", std::string(100 << 10, 'h')}});
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(conn.PeerClosed());
  }
  // A body just under the limit is read and handled.
  Response fine = server_.Post("/api/likes", std::string(1 << 19, ' ') + R"({"post_id":"big"})");
  // The body is 524,288 spaces and 17 bytes of JSON. Leading whitespace is valid JSON, so the
  // large body still parses and the like is recorded.
  EXPECT_EQ(fine.status, 200) << fine.body;
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(ServerTest, MalformedRequestsAnswer400AndClose) {
  // In order: a broken percent escape, a line that is no request line, a Content-Length that is no
  // number, an HTTP/1.1 request without the required Host, and one with two Hosts.
  for (const std::string& raw :
       {std::string("GET /he%zzalth HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("NOT A REQUEST\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\n\r\n"),
        std::string("GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")}) {
    SCOPED_TRACE(raw);
    const std::string out = RawExchange(server_.port(), raw);
    EXPECT_EQ(out.rfind("HTTP/1.1 400 ", 0), 0u) << out;
  }
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveIsAsked) {
  {
    Connection conn(server_.port());
    // HTTP/1.0 does not require a Host header, so this request is accepted, while the same request
    // as HTTP/1.1 is a 400 in the test above.
    conn.SendRaw("GET /health HTTP/1.0\r\n\r\n");
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r->raw;
    EXPECT_EQ(r->body, kHealthBody);
    EXPECT_TRUE(conn.PeerClosed());
  }
  {
    Connection conn(server_.port());
    // Both rounds use one connection, so the second succeeds just when the server really kept it
    // open. The answer must say keep-alive because closing is the default in HTTP/1.0.
    for (int i = 0; i < 2; ++i) {
      conn.SendRaw("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      auto r = conn.ReadResponse();
      ASSERT_TRUE(r.has_value()) << i;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(ToLower(r->Header("Connection").value_or("")), "keep-alive");
    }
  }
}

TEST_F(ServerTest, ChunkedBodiesAndExpectContinue) {
  Connection conn(server_.port());
  // Chunk sizes are hexadecimal: 5 bytes, then b for 11. The cut falls inside the key, so the
  // handler sees valid JSON, {"post_id":"ch"}, only if the chunks are joined without their
  // framing.
  conn.SendRaw(
      "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\n{\"pos\r\n"
      "b\r\nt_id\":\"ch\"}\r\n"
      "0\r\n\r\n");
  auto r = conn.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"liked":true,"like_count":1})");

  // The client waits for the interim answer before sending its body.
  const std::string body = R"({"post_id":"ch2"})";
  // This goes out on the same connection, so it also shows that the server consumed the chunked
  // body exactly to its final empty chunk.
  conn.SendRaw(
      "POST /api/likes HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // The 100 is read as a response of its own. The final answer to the same request follows after
  // the body has been sent.
  auto interim = conn.ReadResponse();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  conn.SendRaw(body);
  r = conn.ReadResponse();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200) << r->body;
}

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  Connection conn(server_.port());
  for (int i = 0; i < 3; ++i) {
    Response r = conn.Request("GET", "/health");
    EXPECT_EQ(r.status, 200);
    // Persistence is the default in HTTP/1.1, so the server does not announce it.
    EXPECT_FALSE(r.Header("Connection").has_value());
  }
  std::string batch;
  batch += BuildRequest("GET", "/api/nothing", {}, {}, true);
  batch += BuildRequest("GET", "/health", {}, {}, true);
  batch += BuildRequest("GET", "/api/comments/", {}, {}, true);
  // The three requests are sent together, before any answer is read. Their expected statuses all
  // differ, so answers in the wrong order would show in the comparison below.
  ASSERT_TRUE(conn.SendRaw(batch));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r.has_value()) << i;
    statuses.push_back(r->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{404, 200, 301}));
  // A normal request on the same connection shows that nothing of the batch was left over; it also
  // asks for the close that is checked next.
  Response closing = conn.Request("GET", "/health", {}, {{"Connection", "close"}});
  EXPECT_EQ(ToLower(closing.Header("Connection").value_or("")), "close");
  EXPECT_TRUE(conn.PeerClosed());
}

TEST_F(ServerTest, ListensOnIpv6LoopbackAndReportsPlainIpv4) {
  ASSERT_EQ(server_.Get("/health?v4").status, 200);
  EXPECT_EQ(LinesWith(server_.Stdout(), "|       127.0.0.1 | GET      \"/health?v4\"").size(), 1u)
      << server_.Stdout();

  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(static_cast<uint16_t>(server_.port()));
  // connect is tried only with a valid descriptor. A machine without an IPv6 loopback skips the
  // rest of the test, but the IPv4 check above has already run.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(SendAll(fd, "GET /health?v6 HTTP/1.1\r\nHost: [::1]\r\nConnection: close\r\n\r\n"));
  std::string out;
  char buf[4096];
  // The loop ends when recv returns 0, which depends on the "Connection: close" in the request: on
  // a kept-alive connection it would go on waiting.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
  EXPECT_EQ(LinesWith(server_.Stdout(), "|             ::1 | GET      \"/health?v6\"").size(), 1u)
      << server_.Stdout();
}

TEST(ServerClientAddress, ForwardedHeadersCountOnlyFromTrustedProxies) {
  struct Case {
    std::string name, trusted, forwarded, want_field;
  };
  const Case cases[] = {
      {"nothing trusted", "", "203.0.113.7", "|       127.0.0.1 |"},
      {"loopback trusted", " 127.0.0.1 , bogus", "203.0.113.7, 127.0.0.1", "|     203.0.113.7 |"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Env env = Server::DefaultEnv();
    env["TRUSTED_PROXIES"] = c.trusted;
    ASSERT_TRUE(server.Start(env)) << server.Output();
    ASSERT_EQ(server.Get("/health?fwd", {{"X-Forwarded-For", c.forwarded}}).status, 200);
    const auto lines = LinesWith(server.Stdout(), "\"/health?fwd\"");
    ASSERT_EQ(lines.size(), 1u) << server.Output();
    EXPECT_NE(lines[0].find(c.want_field), std::string::npos) << lines[0];
    // The warning must name the bad entry, and must be absent when the list has none, so the two
    // conditions are compared for equality.
    const bool warned = server.Stderr().find("bogus") != std::string::npos;
    EXPECT_EQ(warned, c.trusted.find("bogus") != std::string::npos) << server.Output();
  }
}

// --- start-up ---

TEST(ServerStartup, MissingSecretExitsWith1) {
  // The value starting with byte 1 marks a variable to be left unset, as the trace says, to tell
  // it from one that is set but empty. The escape ends at the 'u', which is no hexadecimal digit.
  for (const std::string& secret : {std::string("\x01unset"), std::string("")}) {
    SCOPED_TRACE(secret.empty() ? "empty" : "unset");
    Server server;
    Env env = Server::DefaultEnv();
    env["JWT_SECRET"] = secret;
    EXPECT_EQ(server.RunToExit(env), 1);
    const auto lines = Lines(server.Stderr());
    ASSERT_EQ(lines.size(), 1u) << server.Output();
    EXPECT_TRUE(HasLogDate(lines[0])) << lines[0];
    EXPECT_NE(lines[0].find("JWT_SECRET"), std::string::npos) << lines[0];
    // The secret is checked before the database is opened, so a failed start leaves no file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(server.DbPath()));
  }
}

TEST(ServerStartup, UnknownModeExitsWith2BeforeTouchingTheDatabase) {
  Server server;
  Env env = Server::DefaultEnv();
  // Mode names are case-sensitive, so the capital R makes this an unknown mode.
  env["SERVER_MODE"] = "Release";
  EXPECT_EQ(server.RunToExit(env), 2);
  const std::string err = server.Stderr();
  // The message must echo the bad value and list the valid modes in this order. find is
  // case-sensitive too, so the echoed "Release" cannot be taken for the listed "release".
  const size_t debug = err.find("debug"), release = err.find("release"), test = err.find("test");
  EXPECT_NE(err.find("Release"), std::string::npos) << err;
  ASSERT_NE(debug, std::string::npos) << err;
  ASSERT_NE(release, std::string::npos) << err;
  ASSERT_NE(test, std::string::npos) << err;
  EXPECT_LT(debug, release);
  EXPECT_LT(release, test);
  EXPECT_FALSE(std::filesystem::exists(server.DbPath()));
}

TEST(ServerStartup, PortBeatsServerPort) {
  Server server;
  int port = 0;
  // The test names the port, so the harness cannot move to another one when a parallel test
  // takes it first: try again with a fresh pick.
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    port = FreePort();
    Env env = Server::DefaultEnv();
    env["PORT"] = std::to_string(port);
    env["SERVER_PORT"] = std::to_string(FreePort());
    started = server.Start(env);
    // A port lost to another process is worth another attempt. Any other failure ends the loop at
    // once, and the assertion below prints its output.
    if (!started && server.Stderr().find("address already in use") == std::string::npos) break;
  }
  ASSERT_TRUE(started) << server.Output();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(
      LinesWith(server.Stderr(), "Server starting on port " + std::to_string(port) + "...").size(),
      1u)
      << server.Output();
}

// A busy SERVER_PORT shows which port was chosen without relying on timing.
TEST(ServerStartup, ServerPortIsUsedWhenPortIsUnsetOrEmpty) {
  Server first;
  ASSERT_TRUE(first.Start()) << first.Output();
  const std::string busy = std::to_string(first.port());
  for (const std::string& port : {std::string("\x01unset"), std::string("")}) {
    SCOPED_TRACE(port.empty() ? "empty" : "unset");
    Server server;
    Env env = Server::DefaultEnv();
    env["PORT"] = port;
    env["SERVER_PORT"] = busy;
    // The first server holds the port, so the bind fails and the process ends by itself. Both the
    // start line and the error must name that port.
    EXPECT_EQ(server.RunToExit(env), 1) << server.Output();
    EXPECT_EQ(LinesWith(server.Stderr(), "Server starting on port " + busy + "...").size(), 1u)
        << server.Output();
    EXPECT_EQ(LinesWith(server.Stderr(), "Failed to start server: listen tcp :" + busy +
                                             ": bind: address already in use")
                  .size(),
              1u)
        << server.Output();
  }
}

TEST(ServerStartup, UnusablePortsEndServingWithStatus1) {
  Server first;
  ASSERT_TRUE(first.Start()) << first.Output();
  const std::string busy = std::to_string(first.port());

  struct Case {
    // An empty want_error means that the failure line must be there but its wording is not
    // compared.
    std::string name, port, want_error;
  };
  // The port is not trimmed, so " 8080" fails, and 70000 is above the highest port, 65535.
  const Case cases[] = {
      {"port in use", busy, "listen tcp :" + busy + ": bind: address already in use"},
      {"leading space", " 8080", ""},
      {"not a number", "abc", ""},
      {"out of range", "70000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    Env env = Server::DefaultEnv();
    env["PORT"] = c.port;
    EXPECT_EQ(server.RunToExit(env), 1) << server.Output();
    const auto lines = Lines(server.Stderr());
    // The start line comes before the port is tried and repeats the value as given, so even "abc"
    // appears in it.
    const auto start = LinesWith(server.Stderr(), "Server starting on port " + c.port + "...");
    const auto failed = LinesWith(server.Stderr(), "Failed to start server: ");
    ASSERT_EQ(start.size(), 1u) << server.Output();
    ASSERT_EQ(failed.size(), 1u) << server.Output();
    EXPECT_TRUE(HasLogDate(failed[0])) << failed[0];
    if (!c.want_error.empty()) {
      // The date prefix is 20 characters: ten for the date, eight for the time and a space after
      // each. Cutting it off allows an exact comparison of the rest.
      EXPECT_EQ(failed[0].substr(20), "Failed to start server: " + c.want_error);
    }
  }
  // The failed starts, one of them on this server's own port, must not have disturbed it.
  EXPECT_EQ(first.Get("/health").status, 200);
}

TEST(ServerStartup, LeadingSpaceInServerPortFailsToListen) {
  Server server;
  Env env = Server::DefaultEnv();
  env["SERVER_PORT"] = " 8080";
  EXPECT_EQ(server.RunToExit(env), 1) << server.Output();
  // The two spaces are intended: one belongs to the message, the other is the leading space of the
  // value.
  EXPECT_EQ(LinesWith(server.Stderr(), "Server starting on port  8080...").size(), 1u)
      << server.Output();
  EXPECT_EQ(LinesWith(server.Stderr(), "Failed to start server: ").size(), 1u) << server.Output();
}

TEST(ServerStartup, DebugModeLines) {
  Server server;
  Env env = Server::DefaultEnv();
  env["SERVER_MODE"] = "debug";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  // This request has to come before stdout is read, because it produces the redirect line checked
  // at the end.
  ASSERT_EQ(server.Get("/api/comments/").status, 301);
  const std::string out = server.Stdout();
  EXPECT_EQ(LinesWith(out, "[WREN-debug] [WARNING] ").size(), 1u) << out;
  // The method is padded to seven columns, so GET is followed by four spaces and DELETE by one.
  EXPECT_EQ(LinesWith(out, "[WREN-debug] GET    /health                   --> ").size(), 1u) << out;
  const auto route = LinesWith(out, "[WREN-debug] DELETE /api/comments/:id         --> ");
  ASSERT_EQ(route.size(), 1u) << out;
  // The number counts the route's whole handler chain, so adding or removing a middleware on this
  // route changes it.
  EXPECT_NE(route[0].find(" (5 handlers)"), std::string::npos) << route[0];
  EXPECT_EQ(
      LinesWith(out, "[WREN-debug] Listening and serving HTTP on :" + std::to_string(server.port()))
          .size(),
      1u)
      << out;
  // Redirects are missing from the request log but do get this line in debug mode.
  const auto redirect = LinesWith(out, "[WREN-debug] redirecting request 301: /api/comments/");
  ASSERT_EQ(redirect.size(), 1u) << out;
  EXPECT_NE(redirect[0].find("/api/comments"), std::string::npos);
}

TEST(ServerStartup, ReleaseModeHasNoDebugLines) {
  Server server;
  Env env = Server::DefaultEnv();
  env["SERVER_MODE"] = "release";
  ASSERT_TRUE(server.Start(env)) << server.Output();
  EXPECT_EQ(server.Stdout().find("[WREN-debug]"), std::string::npos) << server.Output();
}

}  // namespace
}  // namespace e2e
