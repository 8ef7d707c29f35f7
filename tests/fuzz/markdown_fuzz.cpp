// Markdown of any text, rendered and turned into plain text, checked for what the renderer
// promises whatever the input: every tag it writes is one of its own few (no raw HTML passes),
// every attribute is an href or rel of a link or a list's start number, and every link is
// http(s) or mailto.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/text/markdown.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Schemes are read without regard to case ("mailtO:" is mailto).
bool startsNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

constexpr std::string_view kTags[] = {"a",  "blockquote", "br", "code", "em",  "h4",     "h5", "h6",
                                      "hr", "li",         "ol", "p",    "pre", "strong", "ul"};

bool ownTag(std::string_view name) {
  for (std::string_view t : kTags) {
    if (name == t) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  const std::string html = text::RenderMarkdown(source);
  (void)text::MarkdownPlainText(source);
  for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
    const size_t close = html.find('>', at);
    Check(close != std::string::npos);
    std::string_view tag(html.data() + at + 1, close - at - 1);
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    const size_t name_end = tag.find_first_of(" /");
    const std::string_view name = tag.substr(0, name_end);
    Check(ownTag(name));
    if (name_end == std::string_view::npos || tag.substr(name_end) == "/" ||
        tag.substr(name_end) == " /")
      continue;
    const std::string_view attrs = tag.substr(name_end);
    // A list's first number, digits only.
    if (name == "ol") {
      Check(startsWith(attrs, " start=\""));
      const std::string_view digits = attrs.substr(8, attrs.size() - 9);
      Check(!digits.empty() && attrs.back() == '"' &&
            digits.find_first_not_of("0123456789") == std::string_view::npos);
      continue;
    }
    // Other attributes only on links: an escaped address, then rel.
    Check(name == "a");
    Check(startsWith(attrs, " href=\""));
    const std::string_view url = attrs.substr(7);
    Check(startsNoCase(url, "http://") || startsNoCase(url, "https://") ||
          startsNoCase(url, "mailto:"));
    Check(url.find('"') != std::string_view::npos);
    Check(attrs.find(" rel=\"nofollow ugc noopener\"") != std::string_view::npos);
  }
  return 0;
}
