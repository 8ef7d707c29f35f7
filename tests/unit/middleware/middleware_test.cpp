/*
 * Checks the filters around the request handlers and the text helpers behind them: cross-origin
 * answers, the client address behind proxies, rate-limit keys and the request log. Most tests walk
 * a table of named cases, with SCOPED_TRACE putting the case into a failure message. The CORS and
 * logging-chain tests send requests through an http::Engine with HandleForTest, while the address
 * and formatting tests call the functions directly. The built-in origin list is loaded from the
 * configuration once and shared by the tests that need it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/http/context.h"
#include "internal/http/engine.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/middleware/recovery.h"
#include "internal/middleware/request_log.h"

namespace {

using namespace std::chrono_literals;

std::string header(const http::Engine::Response& r, std::string_view name) {
  std::string out;
  for (const auto& [k, v] : r.headers) {
    if (k != name) continue;
    if (!out.empty()) out += " | ";
    out += v;
  }
  return out.empty() ? "<none>" : out;
}

const std::vector<std::string>& origins() {
  // Built on the first call and kept for the rest of the run. JWT_SECRET is set before
  // config::Load() so that the configuration has a secret to read; the final 1 overwrites a value
  // already in the environment.
  static const std::vector<std::string> list = [] {
    setenv("JWT_SECRET", "cors-test", 1);
    return config::Load().value().CORS.AllowOrigins;
  }();
  return list;
}

// An engine with the CORS filter and one route that counts its calls.
class CorsTest : public ::testing::Test {
 protected:
  // Installs the filter ahead of the route. The handler captures this to count its calls, so the
  // engine must not outlive the fixture, which holds because it is a member.
  CorsTest() : engine_(http::EngineOptions{}) {
    engine_.Use(middleware::CORS(origins()));
    engine_.Root().POST(
        "/api/auth/login",
        [this](http::Context& ctx) {
          ++handler_runs_;
          ctx.JSON(200, "{}");
        },
        "login");
  }

  http::Engine::Response send(std::string method, std::string target, http::HeaderList headers) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers = std::move(headers);
    return engine_.HandleForTest(std::move(req));
  }

  http::Engine engine_;
  // Grows over a whole test, so callers compare it before and after a request.
  int handler_runs_ = 0;
};

TEST_F(CorsTest, AnswersByOriginAndMethod) {
  struct Case {
    std::string name, method, path;
    http::HeaderList headers;
    int want_status;
    bool want_handler;
    std::string want_allow_origin, want_vary, want_methods, want_expose;
  };
  // Three Vary headers, not one with a list: the bars come from header().
  const std::string kVaryPreflight =
      "Origin | Access-Control-Request-Method | Access-Control-Request-Headers";
  const std::string kMethods = "GET,POST,PUT,DELETE,OPTIONS";
  // An origin equal to http or https plus the Host value counts as the same site: the handler runs
  // and no CORS headers are added. That comparison minds letter case, so "Blog.example" against
  // "blog.example" gives 403. An OPTIONS request with an allowed origin is answered 204 by the
  // filter even on an unknown path; without an origin it goes on to routing, where only POST is
  // registered, and ends in 404.
  const Case cases[] = {
      {"no origin",
       "POST",
       "/api/auth/login",
       {{"Host", "api"}},
       200,
       true,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"empty origin",
       "POST",
       "/api/auth/login",
       {{"Origin", ""}},
       200,
       true,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"allowed origin, ordinary request",
       "POST",
       "/api/auth/login",
       {{"Origin", "http://localhost:4321"}},
       200,
       true,
       "http://localhost:4321",
       "Origin",
       "<none>",
       "Content-Length"},
      {"last listed origin",
       "POST",
       "/api/auth/login",
       {{"Origin", "http://127.0.0.1:3000"}},
       200,
       true,
       "http://127.0.0.1:3000",
       "Origin",
       "<none>",
       "Content-Length"},
      {"preflight on a known path",
       "OPTIONS",
       "/api/auth/login",
       {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}},
       204,
       false,
       "http://localhost:3000",
       kVaryPreflight,
       kMethods,
       "<none>"},
      {"preflight without request method, unknown path",
       "OPTIONS",
       "/anything",
       {{"Origin", "http://127.0.0.1:4326"}},
       204,
       false,
       "http://127.0.0.1:4326",
       kVaryPreflight,
       kMethods,
       "<none>"},
      {"OPTIONS without origin is unmatched",
       "OPTIONS",
       "/api/auth/login",
       {},
       404,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"port not in the list",
       "POST",
       "/api/auth/login",
       {{"Origin", "http://localhost:9999"}},
       403,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"listed origin in upper case",
       "POST",
       "/api/auth/login",
       {{"Origin", "HTTP://LOCALHOST:4321"}},
       403,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"trailing slash is another origin",
       "POST",
       "/api/auth/login",
       {{"Origin", "http://localhost:4321/"}},
       403,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"refused preflight",
       "OPTIONS",
       "/api/auth/login",
       {{"Origin", "https://localhost:4321"}},
       403,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"same host over http",
       "POST",
       "/api/auth/login",
       {{"Host", "blog.example:8080"}, {"Origin", "http://blog.example:8080"}},
       200,
       true,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"same host over https",
       "POST",
       "/api/auth/login",
       {{"Host", "blog.example"}, {"Origin", "https://blog.example"}},
       200,
       true,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
      {"same host differs in case",
       "POST",
       "/api/auth/login",
       {{"Host", "blog.example"}, {"Origin", "http://Blog.example"}},
       403,
       false,
       "<none>",
       "<none>",
       "<none>",
       "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the handler is checked by the difference: 1 when it ran, 0
    // when it was not reached.
    const int before = handler_runs_;
    const auto r = send(c.method, c.path, c.headers);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(handler_runs_ - before, c.want_handler ? 1 : 0);
    EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), c.want_allow_origin);
    EXPECT_EQ(header(r, "Vary"), c.want_vary);
    EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), c.want_methods);
    EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), c.want_expose);
    // Browsers hand over the response to a request with credentials only if this header is "true"
    // beside a named origin.
    if (c.want_allow_origin != "<none>") {
      EXPECT_EQ(header(r, "Access-Control-Allow-Credentials"), "true");
    }
    // Only the preflight answers list methods, so this branch covers the two 204 cases.
    if (c.want_methods != "<none>") {
      EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "Origin,Content-Type,Authorization");
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(header(r, "Access-Control-Max-Age"), "<none>");
    if (c.want_status == 403) {
      EXPECT_EQ(r.body, "");
    }
  }
}

// Both configured entries come down to the same origin once trimmed and lower-cased, and the
// header still appears only once. No route is registered: the 404 shows that the filter adds its
// headers to unmatched requests too.
TEST(Cors, ConfiguredOriginsAreTrimmedAndLowerCased) {
  http::Engine engine(http::EngineOptions{});
  engine.Use(middleware::CORS({" \tHTTP://Example.COM\n ", "http://example.com"}));
  http::Request req;
  req.method = "GET";
  req.target = "/x";
  req.headers = {{"Origin", "http://example.com"}};
  const auto r = engine.HandleForTest(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "http://example.com");
}

// ParseOrigins splits at commas, trims blanks and puts each entry into one of two lists; empty
// entries go to neither.
TEST(Cors, OriginListKeepsWellFormedEntriesAndNamesTheRest) {
  struct Case {
    std::string name, list;
    std::vector<std::string> want_origins, want_malformed;
  };
  // Ports run from 1 to 65535, so 0 and 65536 lie just outside the limits, and "8o" ends in a
  // letter. A scheme must start with a letter but may go on with "+", "." and "-", which is why
  // "app+x.y-z" is kept and "1http" is not. Even a lone closing slash makes an entry malformed,
  // because an Origin header carries no path.
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"only commas and spaces", " , ,\t", {}, {}},
      {"trimmed and lower-cased, order kept",
       " HTTPS://Blog.Example.com , http://localhost:1313,http://127.0.0.1:4000 ",
       {"https://blog.example.com", "http://localhost:1313", "http://127.0.0.1:4000"},
       {}},
      {"bracketed IPv6, highest port, other scheme",
       "http://[::1]:8080,https://x.example:65535,app+x.y-z://host",
       {"http://[::1]:8080", "https://x.example:65535", "app+x.y-z://host"},
       {}},
      {"paths, queries and fragments",
       "https://blog.example.com/,https://blog.example.com/comments,https://b.example?x,"
       "https://b.example#top",
       {},
       {"https://blog.example.com/", "https://blog.example.com/comments", "https://b.example?x",
        "https://b.example#top"}},
      {"not scheme://host",
       "*,null,blog.example.com,//blog.example.com,https://,https:blog.example,1http://a,"
       "ht tp://a",
       {},
       {"*", "null", "blog.example.com", "//blog.example.com", "https://", "https:blog.example",
        "1http://a", "ht tp://a"}},
      {"bad hosts",
       "https://user@host,https://a b,https://*.example.com,http://[::1,http://[],"
       "http://[::g]",
       {},
       {"https://user@host", "https://a b", "https://*.example.com", "http://[::1", "http://[]",
        "http://[::g]"}},
      {"bad ports",
       "http://a:,http://a:0,http://a:65536,http://a:123456,http://a:8o,http://a:1:2,"
       "http://[::1]8080",
       {},
       {"http://a:", "http://a:0", "http://a:65536", "http://a:123456", "http://a:8o",
        "http://a:1:2", "http://[::1]8080"}},
      {"malformed entries are named as written, trimmed, between good ones",
       "http://a.example,  Https://B.example/x  ,http://c.example",
       {"http://a.example", "http://c.example"},
       {"Https://B.example/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const middleware::OriginList got = middleware::ParseOrigins(c.list);
    EXPECT_EQ(got.origins, c.want_origins);
    EXPECT_EQ(got.malformed, c.want_malformed);
  }
}

// An origin added beside the built-in ones is answered exactly like them, and only as sent.
TEST(Cors, AddedOriginsAnswerLikeTheBuiltInOnes) {
  // A copy, because origins() hands out the shared list. The second added entry is already in it,
  // so the filter is given a duplicate.
  std::vector<std::string> list = origins();
  for (std::string& o :
       middleware::ParseOrigins("HTTPS://Blog.Example.com, http://localhost:4321").origins) {
    list.push_back(std::move(o));
  }
  http::Engine engine(http::EngineOptions{});
  engine.Use(middleware::CORS(list));
  engine.Root().POST(
      "/api/comments", [](http::Context& ctx) { ctx.JSON(201, "{}"); }, "create");
  auto send = [&](std::string method, std::string origin) {
    http::Request req;
    req.method = std::move(method);
    req.target = "/api/comments";
    req.headers = {{"Origin", std::move(origin)}, {"Access-Control-Request-Method", "POST"}};
    return engine.HandleForTest(std::move(req));
  };
  for (const char* method : {"OPTIONS", "POST"}) {
    SCOPED_TRACE(method);
    const auto builtin = send(method, "http://localhost:4321");
    const auto added = send(method, "https://blog.example.com");
    EXPECT_EQ(added.status, builtin.status);
    EXPECT_EQ(added.body, builtin.body);
    EXPECT_EQ(header(added, "Access-Control-Allow-Origin"), "https://blog.example.com");
    for (const char* name : {"Access-Control-Allow-Credentials", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers", "Access-Control-Expose-Headers",
                             "Vary", "Access-Control-Max-Age"}) {
      EXPECT_EQ(header(added, name), header(builtin, name)) << name;
    }
  }
  // Fixed codes, since two equally refused origins would pass the comparison above.
  EXPECT_EQ(send("OPTIONS", "https://blog.example.com").status, 204);
  EXPECT_EQ(send("POST", "https://blog.example.com").status, 201);
  // The configured entry was lower-cased on parsing, but the incoming origin is compared as sent.
  // A written-out default port, another scheme or a subdomain also makes a different origin.
  for (const char* refused : {"https://Blog.Example.com", "https://blog.example.com:443",
                              "http://blog.example.com", "https://www.blog.example.com"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(send("POST", refused).status, 403);
    EXPECT_EQ(send("OPTIONS", refused).status, 403);
  }
}

// --- client address ---

struct IpCase {
  std::string name;
  // Comma-separated addresses and networks whose forwarding headers are believed; an empty list
  // believes none.
  std::string trusted;
  std::string peer;
  http::HeaderList headers;
  std::string want;
};

TEST(ClientAddress, FollowsTheTrustedProxyRule) {
  // X-Forwarded-For is read from the right. Where the last of three items is a listed proxy, it is
  // skipped and the middle one is the client; the first, which the client could have written
  // itself, is not used. A bad item met on the way drops the whole header; then X-Real-IP is
  // tried, and after that the peer address is used. Mapped addresses count as IPv4: a mapped /104
  // network leaves 104 - 96 = 8 bits, the same as an IPv4 /8.
  const IpCase cases[] = {
      {"no list: headers ignored", "", "10.0.0.1", {{"X-Forwarded-For", "1.2.3.4"}}, "10.0.0.1"},
      {"peer not trusted",
       "10.0.0.0/8",
       "192.168.1.1",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "192.168.1.1"},
      {"trusted peer, one client",
       "10.0.0.0/8",
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "1.2.3.4"},
      {"trusted hops are skipped from the right",
       "10.0.0.0/8, 172.16.0.5",
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, 5.6.7.8 , 172.16.0.5"}},
       "5.6.7.8"},
      {"all items trusted: the first is taken",
       "10.0.0.0/8",
       "10.0.0.1",
       {{"X-Forwarded-For", "10.1.1.1,10.2.2.2"}},
       "10.1.1.1"},
      {"item trimmed and written in canonical form",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "  2001:DB8::1  "}},
       "2001:db8::1"},
      {"forwarded IPv6 in full groups is compressed",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "2001:DB8:0:0:0:0:0:1"}},
       "2001:db8::1"},
      {"forwarded mapped address is its IPv4 address",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Real-IP", "::FFFF:198.51.100.7"}},
       "198.51.100.7"},
      {"forwarded IPv6 with an IPv4 tail",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "2001:db8:5::0.0.0.1"}},
       "2001:db8:5::1"},
      {"an overlong item is not an address",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "0000:0000:0000:0000:0000:0000:0000:0000:0001"}},
       "10.0.0.1"},
      {"a zone index is not an address",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "fe80::1%eth0"}},
       "10.0.0.1"},
      {"bad item rejects the header, X-Real-IP used",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, unknown"}, {"X-Real-IP", "9.9.9.9"}},
       "9.9.9.9"},
      {"bad headers fall back to the peer",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "nope"}, {"X-Real-IP", "1.2.3"}},
       "10.0.0.1"},
      {"empty item is not an address",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4,"}},
       "10.0.0.1"},
      {"only the first header value counts",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}},
       "1.1.1.1"},
      {"header name in any case", "10.0.0.1", "10.0.0.1", {{"x-real-ip", "8.8.4.4"}}, "8.8.4.4"},
      {"IPv6 peer inside an IPv6 network",
       "2001:db8::/32",
       "2001:db8::7",
       {{"X-Forwarded-For", "1.2.3.4"}},
       "1.2.3.4"},
      {"IPv6 peer in compressed form",
       "",
       "2001:0db8:0000:0000:0000:0000:0000:0001",
       {},
       "2001:db8::1"},
      {"mapped peer compares as IPv4",
       "127.0.0.1",
       "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "3.3.3.3"}},
       "3.3.3.3"},
      {"mapped peer is reported as IPv4", "", "::ffff:127.0.0.1", {}, "127.0.0.1"},
      {"mapped network entry",
       "::ffff:10.0.0.0/104",
       "10.9.9.9",
       {{"X-Forwarded-For", "4.4.4.4"}},
       "4.4.4.4"},
      {"mapped item is trusted as IPv4",
       "10.0.0.1, 192.168.0.9",
       "10.0.0.1",
       {{"X-Forwarded-For", "5.5.5.5, ::ffff:192.168.0.9"}},
       "5.5.5.5"},
      {"peer not an IP", "0.0.0.0/0", "localhost", {{"X-Forwarded-For", "1.2.3.4"}}, ""},
      {"leading zeros are not an IPv4 address",
       "10.0.0.1",
       "10.0.0.1",
       {{"X-Forwarded-For", "01.2.3.4"}},
       "10.0.0.1"},
  };
  for (const IpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const middleware::ClientAddress rule(c.trusted);
    http::Request req;
    req.peer_ip = c.peer;
    req.headers = c.headers;
    EXPECT_EQ(rule.Of(req), c.want);
  }
}

TEST(ClientAddress, MalformedProxyEntriesAreSkippedAndReported) {
  // The empty item between two commas is neither used nor reported, and a prefix of 33 exceeds the
  // 32 bits of an IPv4 address. The peer below matches an entry that stands between two bad ones.
  const middleware::ClientAddress rule(
      " 10.0.0.0/8 ,bogus,, 1.2.3.4/33 , ::1 ,192.168.0.1/x,fe80::/10");
  EXPECT_EQ(rule.Malformed(), (std::vector<std::string>{"bogus", "1.2.3.4/33", "192.168.0.1/x"}));
  http::Request req;
  req.peer_ip = "::1";
  req.headers = {{"X-Forwarded-For", "7.7.7.7"}};
  EXPECT_EQ(rule.Of(req), "7.7.7.7") << "valid entries around bad ones still apply";
}

// Every spelling of one address, and every address of one IPv6 /64, is one rate-limit key;
// anything else is another.
TEST(AddressKey, SpellingsOfOneAddressShareAKeyAndIPv6IsCutToThePrefix) {
  struct Group {
    const char* name;
    // Number of leading IPv6 bits kept in the key; IPv4 addresses keep all of theirs.
    unsigned prefix;
    std::vector<std::string> same;
  };
  // In the mapped spelling, c633:6407 is the IPv4 address byte by byte: c6 is 198, 33 is 51, 64 is
  // 100 and 07 is 7. With /60 the fourth group loses its low four bits, so 0070 and 007f both
  // become 0070.
  const Group groups[] = {
      {"five spellings of one IPv6 address",
       64,
       {"2001:DB8:5::1", "2001:db8:5::1", "2001:0db8:0005:0000:0000:0000:0000:0001",
        "2001:db8:5:0:0:0:0:1", "2001:db8:5::0.0.0.1"}},
      {"an IPv4 address and its mapped spellings",
       64,
       {"198.51.100.7", "::ffff:198.51.100.7", "::FFFF:198.51.100.7", "::ffff:c633:6407",
        "0:0:0:0:0:ffff:c633:6407"}},
      {"an IPv4 client through a translator is that IPv4 client",
       64,
       {"64:ff9b::198.51.100.7", "64:ff9b::c633:6407", "198.51.100.7"}},
      {"one /64", 64, {"2001:db8:7:7::1", "2001:db8:7:7:ffff:ffff:ffff:ffff", "2001:db8:7:7::"}},
      {"one /48", 48, {"2001:db8:7::1", "2001:db8:7:ffff::1"}},
      {"one /60, cut inside a byte", 60, {"2001:db8:7:70::1", "2001:db8:7:7f::1"}},
  };
  for (const Group& g : groups) {
    SCOPED_TRACE(g.name);
    for (const std::string& a : g.same) {
      EXPECT_EQ(middleware::AddressKey(a, g.prefix), middleware::AddressKey(g.same[0], g.prefix))
          << a;
    }
  }

  struct Apart {
    const char* a;
    const char* b;
    unsigned prefix;
  };
  // At /60 the groups 0070 and 0080 still differ after the low four bits are dropped. The pair at
  // /32 has equal leading bytes, c0 00 02 01 being 192 0 2 1, so the key must also tell the
  // address family.
  const Apart apart[] = {
      {"2001:db8:7:7::1", "2001:db8:7:8::1", 64},  // neighbouring /64s
      {"2001:db8:7:70::1", "2001:db8:7:80::1", 60},
      {"2001:db8::1", "2001:db8::2", 128},  // a /128 is one address
      {"192.0.2.1", "192.0.2.2", 64},       // IPv4 is never grouped
      // A /32 of IPv6 is four bytes, like an IPv4 address, and still another key.
      {"c000:0201::", "192.0.2.1", 32},
      {"::c000:201", "192.0.2.1", 128},  // IPv4-compatible is not IPv4-mapped
      {"64:ff9b::198.51.100.7", "64:ff9b::198.51.100.8", 64},
      {"64:ff9b:1::198.51.100.7", "198.51.100.7", 64},  // only the well-known /96
      {"", "192.0.2.1", 64},
      {"not an address", "", 64},
  };
  for (const Apart& c : apart) {
    EXPECT_NE(middleware::AddressKey(c.a, c.prefix), middleware::AddressKey(c.b, c.prefix))
        << c.a << " and " << c.b << " /" << c.prefix;
  }
  // Text that is not an address keys as itself, so one unknown peer is still one client.
  EXPECT_EQ(middleware::AddressKey("", 64), middleware::AddressKey("", 64));
}

// --- request log ---

TEST(RequestLog, LatencyUsesTheShortestUnit) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // Units change at exact powers of 1000 up to the second and nothing is rounded, so 999999999ns
  // stays in milliseconds. Trailing zeros of a fraction are dropped: 1500ns is "1.5µs". From a
  // minute on, the smaller units are written even when zero. 3723.5s is 3600 + 2 * 60 + 3.5, hence
  // "1h2m3.5s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {512ns, "512ns"},
      {999ns, "999ns"},
      {1000ns, "1µs"},
      {1500ns, "1.5µs"},
      {25548ns, "25.548µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1000000001ns, "1.000000001s"},
      {59s + 999ms, "59.999s"},
      {60s, "1m0s"},
      {123s, "2m3s"},
      {3600s, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(middleware::FormatLatency(c.in), c.want);
  }
}

TEST(RequestLog, PathIsQuotedWithBackslashEscapes) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "/health", R"("/health")"},
      {"quote and backslash", "/a\"b\\c", R"("/a\"b\\c")"},
      {"named controls", std::string("/\a\b\f\n\r\t\v"), R"("/\a\b\f\n\r\t\v")"},
      {"other controls", std::string("/\x01\x1f\x7f", 4), R"("/\x01\x1f\x7f")"},
      {"nul byte", std::string("/a\0b", 4), R"("/a\x00b")"},
      {"printable UTF-8 stays", "/评论/é", "\"/评论/é\""},
      {"invalid UTF-8 bytes", "/\xff\xc3", R"("/\xff\xc3")"},
      {"overlong form", "/\xc0\xaf\xe0\x80\xaf", R"("/\xc0\xaf\xe0\x80\xaf")"},
      {"surrogate", "/\xed\xa0\x80", R"("/\xed\xa0\x80")"},
      {"above U+10FFFF", "/\xf4\x90\x80\x80", R"("/\xf4\x90\x80\x80")"},
      {"truncated, then a letter",
       "/\xe2\x82"
       "a",
       R"("/\xe2\x82a")"},
      {"non-printable code points", "/\u00a0\u200b\u2028", R"("/\u00a0\u200b\u2028")"},
      {"C1 control", "/\u0085", R"("/\u0085")"},
      {"astral private use", "/\U000F0001", R"("/\U000f0001")"},
      {"astral printable", "/\U0001F600", "\"/\U0001F600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(middleware::QuoteLogText(c.in), c.want);
  }
}

// Long paths and queries are cut with the count of what was left out, credentials in the
// query are masked, and everything else is kept byte for byte.
TEST(RequestLog, PathTextIsCutAndCredentialsMasked) {
  const std::string a1000(1000, 'a');
  std::string e_acute;
  for (int i = 0; i < 600; ++i) e_acute += "\u00e9";  // 1,200 bytes
  struct Case {
    std::string name, path, query, want;
  };
  // The bound is 1000 bytes, counted apart for path and query. The accented path has 1 + 1200
  // bytes and a cut at 1000 would split a two-byte character, so 999 bytes stay and 1201 - 999 =
  // 202 are reported. The long query has 1002 bytes and loses 2. Credential names are compared
  // after percent-decoding and without regard to case, so "api%4Bey" is recognised as "apiKey",
  // yet the name is written as it came.
  const Case cases[] = {
      {"no query", "/health", "", "/health"},
      {"ordinary query kept", "/api/micros", "page=1&page_size=10",
       "/api/micros?page=1&page_size=10"},
      {"odd pieces kept", "/x", "&a&&b=&=c&", "/x?&a&&b=&=c&"},
      {"path at the bound", "/" + a1000.substr(1), "", "/" + a1000.substr(1)},
      {"path over the bound", "/" + a1000, "", "/" + a1000.substr(1) + "\u2026(+1 bytes)"},
      {"cut backs off to a character start", "/" + e_acute, "",
       "/" + e_acute.substr(0, 998) + "\u2026(+202 bytes)"},
      {"query cut apart from the path", "/" + a1000, "q=" + a1000,
       "/" + a1000.substr(1) + "\u2026(+1 bytes)?q=" + a1000.substr(0, 998) + "\u2026(+2 bytes)"},
      {"unsubscribe token", "/api/notify/unsubscribe", "token=abc.def",
       "/api/notify/unsubscribe?token=***"},
      {"credential names in any case and spelling", "/x",
       "Token=1&guest_key=2&CODE=3&client_secret=4&password=5&sig=6&api%4Bey=7&page=8",
       "/x?Token=***&guest_key=***&CODE=***&client_secret=***&password=***&sig=***&api%4Bey=***&"
       "page=8"},
      {"empty credential stays empty", "/x", "token=&token", "/x?token=&token"},
      {"names that only resemble one are kept", "/x", "codec=1&post_id=2", "/x?codec=1&post_id=2"},
      {"masking happens before the cut", "/x", "token=" + a1000 + "&b=1", "/x?token=***&b=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(middleware::RequestLogPath(c.path, c.query), c.want);
  }
}

TEST(RequestLog, LineLayoutWithAndWithoutColours) {
  middleware::RequestLogEntry e;
  e.time = "2024/05/01 - 09:30:15";
  e.status = 200;
  e.latency = 1234567ns;
  e.client_ip = "127.0.0.1";
  e.method = "GET";
  e.path = "/health";
  // The latency is right-aligned in 13 columns and the address in 15, and the method is
  // left-aligned in 7.
  EXPECT_EQ(middleware::FormatRequestLog(e, false),
            "[WREN] 2024/05/01 - 09:30:15 | 200 |    1.234567ms |       127.0.0.1 | GET      "
            "\"/health\"\n");

  e.latency = 1500ns;  // "µ" is one column
  e.status = 404;
  e.method = "OPTIONS";
  e.client_ip = "2001:db8::1";
  e.path = "/api/comments?post_id=a b";
  // Each error follows on its own line, numbered from 01; without errors the entry is a single
  // line.
  e.errors = {"write: broken pipe", "second"};
  EXPECT_EQ(middleware::FormatRequestLog(e, false),
            "[WREN] 2024/05/01 - 09:30:15 | 404 |         1.5µs |     2001:db8::1 | OPTIONS  "
            "\"/api/comments?post_id=a b\"\nError #01: write: broken pipe\nError #02: second\n");

  struct Colour {
    int status;
    std::string method, want_status, want_method;
  };
  // The status and method colours are chosen independently. 101 lies outside the 200 to 499
  // classes and shares the colour of 500; a method without a colour of its own gets the plain
  // reset sequence.
  const Colour colours[] = {
      {200, "GET", "\x1b[97;42m", "\x1b[97;44m"},     {204, "POST", "\x1b[97;42m", "\x1b[97;46m"},
      {301, "PUT", "\x1b[90;47m", "\x1b[90;43m"},     {404, "DELETE", "\x1b[90;43m", "\x1b[97;41m"},
      {500, "PATCH", "\x1b[97;41m", "\x1b[97;42m"},   {101, "HEAD", "\x1b[97;41m", "\x1b[97;45m"},
      {403, "OPTIONS", "\x1b[90;43m", "\x1b[90;47m"}, {200, "BREW", "\x1b[97;42m", "\x1b[0m"},
  };
  for (const Colour& c : colours) {
    SCOPED_TRACE(c.method);
    middleware::RequestLogEntry ce;
    ce.time = "2024/05/01 - 09:30:15";
    ce.status = c.status;
    ce.latency = 512ns;
    ce.client_ip = "1.2.3.4";
    ce.method = c.method;
    ce.path = "/";
    // Seven columns fit "OPTIONS", the longest name in the table; a longer one would wrap the
    // unsigned subtraction.
    const std::string padded_method = c.method + std::string(7 - c.method.size(), ' ');
    EXPECT_EQ(middleware::FormatRequestLog(ce, true),
              "[WREN] 2024/05/01 - 09:30:15 |" + c.want_status + " " + std::to_string(c.status) +
                  " \x1b[0m|         512ns |         1.2.3.4 |" + c.want_method + " " +
                  padded_method + " \x1b[0m \"/\"\n");
  }
}

TEST(RequestLog, LogsEveryRequestThroughTheChainInOneLine) {
  http::Engine engine(http::EngineOptions{});
  // The logger comes first so that it wraps the other two: it reads the status after Recovery has
  // turned an exception into 500 or CORS has refused with 403.
  engine.Use(middleware::RequestLogger());
  engine.Use(middleware::Recovery(false));
  engine.Use(middleware::CORS(origins()));
  engine.Root().GET(
      "/health", [](http::Context& ctx) { ctx.JSON(200, "{}"); }, "health");
  engine.Root().GET(
      "/boom", [](http::Context&) { throw std::runtime_error("x"); }, "boom");

  struct Case {
    std::string name, method, target;
    http::HeaderList headers;
    std::string want_status, want_tail;
  };
  // The path is logged decoded, with %20 as a space, while the query keeps its %41 as sent.
  const Case cases[] = {
      {"matched with query", "GET", "/health?x=%41", {}, " 200 ", " GET      \"/health?x=%41\"\n"},
      {"unmatched, decoded path", "POST", "/no%20where", {}, " 404 ", " POST     \"/no where\"\n"},
      {"CORS refusal",
       "GET",
       "/health",
       {{"Origin", "http://evil.example"}},
       " 403 ",
       " GET      \"/health\"\n"},
      {"handler failure", "GET", "/boom", {}, " 500 ", " GET      \"/boom\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.method = c.method;
    req.target = c.target;
    req.headers = c.headers;
    req.peer_ip = "127.0.0.1";
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    engine.HandleForTest(std::move(req));
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Fields between the bars: time, status, latency, client address, method and path.
    std::vector<std::string> fields;
    // Splits at the bars; the rest after the last bar becomes a field of its own, so four bars
    // give five fields. No path in the table contains a bar, which would add a field.
    for (size_t start = 0;;) {
      const size_t bar = out.find('|', start);
      fields.push_back(out.substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    // Stops the test here on a mismatch, since the checks below index up to fields[4].
    ASSERT_EQ(fields.size(), 5u) << out;
    // 7 for the tag with its space, 21 for the time and 1 before the bar.
    EXPECT_EQ(fields[0].size(), 29u) << out;
    EXPECT_EQ(fields[0].rfind("[WREN] ", 0), 0u) << out;
    // Picks out only the separators of the timestamp, as its digits change from run to run: the
    // slashes at 11 and 14, " - " from 17, the colons at 22 and 25 and the closing space at 28.
    EXPECT_EQ(fields[0].substr(11, 1) + fields[0].substr(14, 1) + fields[0].substr(17, 3) +
                  fields[0].substr(22, 1) + fields[0].substr(25, 1) + fields[0].substr(28),
              "// - :: ")
        << out;
    EXPECT_EQ(fields[1], c.want_status) << out;
    EXPECT_EQ(fields[2].front(), ' ');
    // The duration varies, but its text ends in "s" whatever the unit. The field is a space, at
    // least 13 columns and a space, so 15 or more.
    EXPECT_EQ(fields[2].substr(fields[2].size() - 2), "s ") << out;
    EXPECT_GE(fields[2].size(), 15u) << out;
    EXPECT_EQ(fields[3], "       127.0.0.1 ");
    EXPECT_EQ(fields[4], c.want_tail) << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << "no colours when stdout is not a terminal";
  }
}

}  // namespace
