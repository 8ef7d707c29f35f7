/*
 * Checks how a link template is parsed, filled with a post id and reduced to its home address, and
 * which fixed page addresses are accepted. LinkTemplate::Parse takes the template and the
 * placeholder to look for and returns an optional; Expand and Home are called on the value inside
 * it. CheckPageURL covers addresses without a placeholder and hands back the accepted address as
 * its value.
 */
#include "internal/text/links.h"

#include <gtest/gtest.h>

namespace {

// Encoding works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. A percent
// sign in the value is encoded too, so "100%" becomes "100%25" and an already encoded value would
// be encoded a second time.
TEST(LinkTemplate, ExpandsEncodingAllButUnreservedAndSlash) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* value;
    const char* want;
  } cases[] = {
      {"path id at the end", "https://blog.example.com{post_id}", "/about/page-with-comments/",
       "https://blog.example.com/about/page-with-comments/"},
      {"slug inside a path", "https://blog.example.com/posts/{post_id}/", "hello_world.v2~x",
       "https://blog.example.com/posts/hello_world.v2~x/"},
      {"query", "http://b.example:8080/p?id={post_id}&x=1", "a b&c=d#e",
       "http://b.example:8080/p?id=a%20b%26c%3Dd%23e&x=1"},
      {"percent and non-ASCII", "https://b.example/{post_id}", "100%/café",
       "https://b.example/100%25/caf%C3%A9"},
      {"controls and quotes", "https://b.example/{post_id}", "a\n\"<>'\\",
       "https://b.example/a%0A%22%3C%3E%27%5C"},
      {"empty value", "https://b.example/x/{post_id}", "", "https://b.example/x/"},
      // Post ids are chosen by commenters: none may move the link to another host.
      {"host lengthened", "https://blog.example.com{post_id}", ".evil.example/x",
       "https://blog.example.com/.evil.example/x"},
      {"user part", "https://blog.example.com{post_id}", "@evil.example/",
       "https://blog.example.com/%40evil.example/"},
      {"port", "https://blog.example.com{post_id}", ":1/", "https://blog.example.com/%3A1/"},
      {"slug after the host", "https://blog.example.com{post_id}", "hello",
       "https://blog.example.com/hello"},
      {"empty after the host", "https://blog.example.com{post_id}", "", "https://blog.example.com"},
      {"not at the host", "https://b.example/p{post_id}", ".x", "https://b.example/p.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t = text::LinkTemplate::Parse(c.tmpl, "{post_id}");
    // ASSERT ends the whole test here, since the next line reads through the optional. A template
    // that fails to parse therefore also keeps the rows after it from running.
    ASSERT_TRUE(t.has_value());
    // When the placeholder directly follows the host, a value that does not begin with a slash
    // gets one in front: "hello" becomes "/hello". A value that has its own slash gets no second
    // one, and an empty value adds nothing. After "/p" the host has already ended, so ".x" is
    // appended as it is.
    EXPECT_EQ(t->Expand(c.value), c.want);
  }
}

// The port and the letter case of the host are kept, path and query are dropped, and the result
// ends in one slash even when the template has none after its host.
TEST(LinkTemplate, HomeIsTheSchemeAndAuthority) {
  EXPECT_EQ(text::LinkTemplate::Parse("https://Blog.example.com:8443/m/{id}", "{id}")->Home(),
            "https://Blog.example.com:8443/");
  EXPECT_EQ(text::LinkTemplate::Parse("http://b.example{id}", "{id}")->Home(), "http://b.example/");
  EXPECT_EQ(text::LinkTemplate::Parse("http://b.example?p={id}", "{id}")->Home(),
            "http://b.example/");
}

// The placeholder has to occur exactly once, after a complete http or https host. Other braces,
// user names, a colon without a port, fragments, blanks, quotes, backslashes and non-ASCII bytes
// all make Parse return an empty optional.
TEST(LinkTemplate, RefusesWhatCannotBeAPageAddress) {
  for (const char* bad : {"",
                          "{post_id}",
                          "https://b.example/",
                          "https://b.example/{post_id}{post_id}",
                          "https://{post_id}",
                          "https://{post_id}.b.example/",
                          "https://b.example:{post_id}",
                          "https://b.example:/{post_id}",
                          "https://u@b.example/{post_id}",
                          "https://u:p@b.example/{post_id}",
                          "ftp://b.example/{post_id}",
                          "//b.example/{post_id}",
                          "javascript:{post_id}",
                          "https://b.example/{post_id}#c",
                          "https://b.example/{id}",
                          "https://b.example/{post_id}/{x}",
                          "https://b.example/ {post_id}",
                          "https://b.example/\t{post_id}",
                          "https://b.example/\"{post_id}",
                          "https://b.example/<{post_id}>",
                          "https://b.example\\{post_id}",
                          "https://b.example/caf\xc3\xa9{post_id}",
                          "https://b_x.example/{post_id}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(text::LinkTemplate::Parse(bad, "{post_id}").has_value());
  }
}

TEST(CheckPageURL, TakesPagesWithFragmentsRefusesTheRest) {
  EXPECT_EQ(text::CheckPageURL("https://b.example/admin/#queue").value_or(""),
            "https://b.example/admin/#queue");
  EXPECT_EQ(text::CheckPageURL("http://b.example").value_or(""), "http://b.example");
  for (const char* bad :
       {"", "b.example/admin", "javascript:alert(1)", "https://u@b.example/", "https://b.example:/",
        "https://b.example/{x}", "https:///admin", "https://b.example/a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(text::CheckPageURL(bad).has_value());
  }
}

}  // namespace
