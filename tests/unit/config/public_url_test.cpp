/*
 * Runs config::CheckPublicURL over a table of URLs and compares either the base URL it gives back
 * or the text of its refusal.
 */
#include "internal/config/public_url.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckPublicURL, TakesBaseURLsAndSaysWhatIsWrongWithOthers) {
  struct Case {
    const char* url;
    const char* want;  // the URL taken, or the error
    bool ok;
  } cases[] = {
      {"https://blog.example.com", "https://blog.example.com", true},
      {"https://blog.example.com///", "https://blog.example.com", true},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api", true},
      {"http://[2001:db8::1]:443/x", "http://[2001:db8::1]:443/x", true},
      {"http://:8080/x", "it names no host", false},
      {"http://", "it names no host", false},
      {"http:///path", "it names no host", false},
      {"http://user@host", "it holds user info (\"…@\"), which links must not carry", false},
      {"http://host/a@b", "http://host/a@b", true},  // an @ in the path is no user info
      {"https://host:", "its port is empty", false},
      {"https://host:0", "its port is not a number from 1 to 65535", false},
      {"https://host:65536", "its port is not a number from 1 to 65535", false},
      {"https://host:8o", "its port is not a number from 1 to 65535", false},
      {"https://[]:80", "it names no host", false},
      {"https://[::1]x", "text follows its IPv6 address", false},
      {"https://[zz]", "its IPv6 address is not one", false},
      {"https://ho%73t", "its host is not a name or an address", false},
      {"https://host?x=1", "it holds a query or a fragment", false},
      {"https://ho st", "it holds a blank, a control or a non-ASCII byte", false},
      {"HTTPS://host", "it is not an http(s) URL", false},
      {"host", "it is not an http(s) URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = config::CheckPublicURL(c.url);
    // Checked before the value is read, since the next line may dereference the result only on
    // success. The message shows whichever side it holds.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
}

}  // namespace
