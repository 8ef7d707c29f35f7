#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace text {

// An address template of the blog's own pages, such as "https://blog.example.com{post_id}":
// absolute http(s), a host without user part, and exactly one placeholder after the host.
// Expand puts a value in the placeholder's place.
class LinkTemplate {
 public:
  // Nothing for text that is not such a template: another scheme, no host, a user part, an
  // empty port, a '#' (the comment links add their own), blanks, controls, quotes, angle
  // brackets, bytes beyond ASCII, or the placeholder missing, repeated or inside the host.
  static std::optional<LinkTemplate> Parse(std::string_view text, std::string_view placeholder);

  // `value` percent-encoded but for unreserved characters and '/', in the placeholder's place.
  // Right after the host, a value that does not begin with '/' gets one, so that no value
  // can lengthen the host ("https://blog.example.com{post_id}" with ".evil.example/").
  std::string Expand(std::string_view value) const;
  // The scheme and authority with a '/': the home of the site the pages are on.
  const std::string& Home() const { return home_; }

 private:
  LinkTemplate(std::string before, std::string after, std::string home, bool at_host)
      : before_(std::move(before)),
        after_(std::move(after)),
        home_(std::move(home)),
        at_host_(at_host) {}
  std::string before_;
  std::string after_;
  std::string home_;
  bool at_host_;  // the placeholder ends the host
};

// An absolute http(s) address of a page, checked as a template's text is (without the
// placeholder); nothing for anything else.
std::optional<std::string> CheckPageURL(std::string_view text);

}  // namespace text
