/*
 * Builds Atom documents as strings from micro-posts and comments. Each public feed function turns
 * its records into Entry values holding raw text, works out the feed's own URL and title, and
 * hands everything to render, which writes the XML in one pass. Escaping happens only while
 * writing, so text must not be escaped earlier or it would be escaped twice. Ids are hashes of API
 * URLs, so they stay the same when the links to HTML pages change.
 */
#include "internal/feeds/atom.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <optional>

#include "internal/json/reader.h"
#include "internal/json/utf8.h"
#include "internal/models/time.h"

namespace feeds {
namespace {

// The URL namespace of RFC 4122, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
constexpr std::array<unsigned char, 16> kURLNamespace = {
    0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
// Counted in code points, not bytes; the three dots of a shortened title come on top of it.
constexpr size_t kTitleChars = 80;
// The updated time of a feed without entries, so that an empty feed does not change.
constexpr std::string_view kEmptyFeedUpdated = "1970-01-01T00:00:00Z";

// The character ranges of XML 1.0. Surrogates, U+FFFE, U+FFFF and the controls other than tab,
// line feed and carriage return fall outside, and a single one of them would make the whole
// document ill-formed.
bool allowedInXML(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// The first line of `content`, controls as blanks, at most kTitleChars code points.
std::string titleOf(std::string_view content) {
  std::string out;
  size_t chars = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  for (size_t i = 0; i < content.size();) {
    char32_t r;
    size_t len = json::DecodeRune(p + i, content.size() - i, r);
    // A byte that does not decode is skipped alone, so the loop always advances and picks up again
    // at the next valid character.
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    // Line breaks before any text are skipped, later ones end the title: "\n\nHi\nthere" gives
    // "Hi".
    if (r == '\n' || r == '\r') {
      if (!out.empty()) break;
      continue;
    }
    // Tested before appending, so a line of exactly 80 characters stays whole and only the 81st
    // brings the dots.
    if (chars == kTitleChars) {
      out += "...";
      break;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) r = ' ';
    json::AppendRune(out, r);
    ++chars;
  }
  // A line of blanks only has no last non-blank, and everything is erased. MicrosFeed relies on
  // the empty result to put its own title in place.
  const size_t end = out.find_last_not_of(' ');
  out.erase(end == std::string::npos ? 0 : end + 1);
  return out;
}

// Nickname first, then user name, then a fixed word, so the author element is never empty.
std::string authorName(const models::User& u) {
  if (!u.Nickname.empty()) return u.Nickname;
  if (!u.Username.empty()) return u.Username;
  return "unknown";
}

// The texts of a JSON array of strings; anything else gives none.
std::vector<std::string> stringList(std::string_view json_text) {
  std::vector<std::string> out;
  // Text that does not parse is treated like a value of another kind: no items and no error. In an
  // array, other kinds and empty strings are passed over, so ["a", "", 3] gives only "a".
  auto v = json::ParseFirst(json_text);
  if (!v || v->kind != json::Value::Kind::Array) return out;
  for (const json::Value& item : v->items) {
    if (item.kind == json::Value::Kind::String && !item.text.empty()) out.push_back(item.text);
  }
  return out;
}

// The scheme is compared case-sensitively, and relative paths are refused. Blanks, controls,
// quotes and angle brackets are refused anywhere in the link; bytes above 0x7F pass.
bool isWebLink(std::string_view s) {
  if (!(s.starts_with("https://") || s.starts_with("http://"))) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>') return false;
  }
  return true;
}

// One feed entry before it is written. The texts are unescaped, but id goes into the XML as it is
// and so must come from NameURN. link_type is a view and must point to text that outlives
// rendering, such as a literal.
struct Entry {
  std::string id;
  std::string title;
  std::string author;
  std::string content;
  std::string html;  // the rendered Markdown, when there is one: written instead of `content`
  models::Time published;
  models::Time updated;
  std::string link;  // alternate, "" for none
  std::string_view link_type = "application/json";
  std::vector<std::string> categories;
  std::vector<std::string> enclosures;
};

// The newest updated time among the entries, compared as instants.
std::string feedUpdated(const std::vector<Entry>& entries) {
  // Points into entries, so no copy is made; null after the loop means there were none.
  const models::Time* newest = nullptr;
  for (const Entry& e : entries) {
    if (!newest || e.updated.unix_seconds > newest->unix_seconds ||
        (e.updated.unix_seconds == newest->unix_seconds && e.updated.nanos > newest->nanos)) {
      newest = &e.updated;
    }
  }
  return newest ? models::FormatRFC3339(*newest) : std::string(kEmptyFeedUpdated);
}

// A rendered entry is carried as escaped HTML, which feed readers show as markup.
std::string contentElement(const Entry& e) {
  // Escaping turns "<p>" into "&lt;p&gt;", so the markup travels as text and even unbalanced HTML
  // cannot break the XML around it.
  if (!e.html.empty()) return "    <content type=\"html\">" + EscapeXML(e.html) + "</content>\n";
  return "    <content type=\"text\">" + EscapeXML(e.content) + "</content>\n";
}

// `alternate`: the HTML page the feed follows, "" for none.
std::string render(std::string_view title, std::string_view self, std::string_view alternate,
                   const std::vector<Entry>& entries) {
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  out += "<feed xmlns=\"http://www.w3.org/2005/Atom\">\n";
  out += "  <id>" + NameURN(self) + "</id>\n";
  out += "  <title>" + EscapeXML(title) + "</title>\n";
  out += "  <updated>" + feedUpdated(entries) + "</updated>\n";
  out += "  <link rel=\"self\" type=\"application/atom+xml\" href=\"" + EscapeXML(self) + "\"/>\n";
  if (!alternate.empty()) {
    out += "  <link rel=\"alternate\" type=\"text/html\" href=\"" + EscapeXML(alternate) + "\"/>\n";
  }
  out += "  <generator>wrenfold</generator>\n";
  for (const Entry& e : entries) {
    out += "  <entry>\n";
    // Written without escaping: a URN of hex digits and dashes has nothing to escape.
    out += "    <id>" + e.id + "</id>\n";
    out += "    <title>" + EscapeXML(e.title) + "</title>\n";
    out += "    <updated>" + models::FormatRFC3339(e.updated) + "</updated>\n";
    out += "    <published>" + models::FormatRFC3339(e.published) + "</published>\n";
    out += "    <author><name>" + EscapeXML(e.author) + "</name></author>\n";
    if (!e.link.empty()) {
      out += "    <link rel=\"alternate\" type=\"" + std::string(e.link_type) + "\" href=\"" +
             EscapeXML(e.link) + "\"/>\n";
    }
    for (const std::string& c : e.categories) {
      out += "    <category term=\"" + EscapeXML(c) + "\"/>\n";
    }
    for (const std::string& href : e.enclosures) {
      out += "    <link rel=\"enclosure\" href=\"" + EscapeXML(href) + "\"/>\n";
    }
    out += contentElement(e);
    out += "  </entry>\n";
  }
  out += "</feed>\n";
  return out;
}

}  // namespace

// Works through the text one code point at a time. Both kinds of quotes are replaced as well, so
// the result fits between tags and inside an attribute: a<"b" becomes a&lt;&quot;b&quot;.
std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    char32_t r;
    const size_t len = json::DecodeRune(p + i, text.size() - i, r);
    if (len == 0) {
      ++i;
      continue;
    }
    i += len;
    switch (r) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // A raw CR reaches XML readers as a line feed; as a character reference it stays a CR.
      case '\r':
        out += "&#13;";
        break;
      default:
        // Characters outside the XML ranges vanish without a substitute.
        if (allowedInXML(r)) json::AppendRune(out, r);
    }
  }
  return out;
}

// Hashes the 16 namespace bytes followed by the name; swapping the two updates would change every
// id. SHA-1 gives 20 bytes, of which the first 16 form the UUID.
std::string NameURN(std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, kURLNamespace.data(), kURLNamespace.size());
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  // The upper half of byte 6 becomes the version, 5, and the top two bits of byte 8 become the
  // variant, binary 10. For example 0xAB turns into 0x5B in byte 6, and 0xFF into 0xBF in byte 8.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", digest[i]);
  }
  return "urn:uuid:" + hex;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  // Encodes byte by byte, so a two-byte UTF-8 character becomes two escapes and a blank becomes
  // %20, not a plus sign. The unsigned type matters: isalnum is undefined for negative values.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string MicrosFeed(const std::vector<models::MicroPost>& posts, std::string_view base_url,
                       std::string_view user_id, const FeedLinks& links) {
  std::string self = fmt::format("{}/api/feed/micros.atom", base_url);
  // The filter is part of the feed's URL, which gives each user's feed an id of its own.
  if (!user_id.empty()) self += "?user_id=" + QueryEscape(user_id);
  std::vector<Entry> entries;
  for (const models::MicroPost& p : posts) {
    Entry e;
    // The API address is always the source of the id, even when the entry links to an HTML page
    // below.
    const std::string link = fmt::format("{}/api/micros/{}", base_url, p.ID);
    e.id = NameURN(link);
    e.title = titleOf(p.Content);
    if (e.title.empty()) e.title = fmt::format("Micro-post {}", p.ID);
    e.author = authorName(p.Author);
    e.content = p.Content;
    e.html = p.ContentHTML.value_or("");
    e.published = p.CreatedAt;
    // A record without an update time counts as updated when it was created.
    e.updated = p.UpdatedAt.IsZero() ? p.CreatedAt : p.UpdatedAt;
    if (links.micro) {
      e.link = links.micro->Expand(std::to_string(p.ID));
      e.link_type = "text/html";
    } else {
      e.link = link;
    }
    e.categories = stringList(p.Tags);
    // Only absolute web links become enclosures; other image values are left out of the feed.
    for (std::string& image : stringList(p.Images)) {
      if (isWebLink(image)) e.enclosures.push_back(std::move(image));
    }
    entries.push_back(std::move(e));
  }
  std::string title =
      links.site_name.empty() ? "Micro-posts" : std::string(links.site_name) + ": micro-posts";
  // The name is taken from the first post, so posts must all belong to user_id when one is given.
  // Without posts there is no name to show and the title stays general.
  if (!user_id.empty() && !posts.empty()) title += " by " + authorName(posts.front().Author);
  return render(title, self, links.micro ? links.micro->Home() : "", entries);
}

std::string CommentsFeed(const std::vector<models::Comment>& comments, std::string_view base_url,
                         std::string_view post_id, const FeedLinks& links) {
  // Empty without a page template; the entries then carry no link and the feed no alternate.
  const std::string page = links.page ? links.page->Expand(post_id) : "";
  const std::string self =
      fmt::format("{}/api/feed/comments.atom?post_id={}", base_url, QueryEscape(post_id));
  std::vector<Entry> entries;
  for (const models::Comment& c : comments) {
    Entry e;
    e.id = NameURN(fmt::format("{}/api/comments/{}", base_url, c.ID));
    e.author = authorName(c.Author);
    e.title = fmt::format("{} by {}", c.ParentID ? "Reply" : "Comment", e.author);
    e.content = c.Content;
    e.html = c.ContentHTML.value_or("");
    e.published = c.CreatedAt;
    e.updated = c.UpdatedAt.IsZero() ? c.CreatedAt : c.UpdatedAt;
    if (!page.empty()) {
      e.link = fmt::format("{}#comment-{}", page, c.ID);
      e.link_type = "text/html";
    }
    entries.push_back(std::move(e));
  }
  const std::string title = links.site_name.empty()
                                ? fmt::format("Comments on {}", post_id)
                                : fmt::format("{}: comments on {}", links.site_name, post_id);
  return render(title, self, page, entries);
}

std::string SiteCommentsFeed(const std::vector<models::Comment>& comments,
                             std::string_view base_url, const FeedLinks& links) {
  // Without post_id the URL differs from that of an article's feed, and so does the feed id. Entry
  // ids are built as in CommentsFeed, so a comment has the same id in both.
  const std::string self = fmt::format("{}/api/feed/comments.atom", base_url);
  std::vector<Entry> entries;
  for (const models::Comment& c : comments) {
    Entry e;
    e.id = NameURN(fmt::format("{}/api/comments/{}", base_url, c.ID));
    e.author = authorName(c.Author);
    e.title = fmt::format("{} on {} by {}", c.ParentID ? "Reply" : "Comment", c.PostID, e.author);
    e.content = c.Content;
    e.html = c.ContentHTML.value_or("");
    e.published = c.CreatedAt;
    e.updated = c.UpdatedAt.IsZero() ? c.CreatedAt : c.UpdatedAt;
    // The page is expanded for each comment, since the comments may belong to different articles.
    // For the same reason the feed itself gets no alternate page.
    if (links.page) {
      e.link = fmt::format("{}#comment-{}", links.page->Expand(c.PostID), c.ID);
      e.link_type = "text/html";
    }
    entries.push_back(std::move(e));
  }
  const std::string title = links.site_name.empty()
                                ? std::string("Recent comments")
                                : fmt::format("{}: recent comments", links.site_name);
  return render(title, self, "", entries);
}

}  // namespace feeds
