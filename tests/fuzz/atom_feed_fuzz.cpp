// The Atom writer on any records: the input is split at 0x01 bytes into a base URL (used only
// when it passes the server's PUBLIC_URL check, as the server does), a post id, and pairs of
// content and author name; each pair becomes a comment and a micro-post, with ids and times
// from the bytes. Both feeds must be well-formed XML (expat parses them) with <feed> as root.

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/public_url.h"
#include "internal/feeds/atom.h"
#include "internal/models/models.h"
#include "internal/models/time.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Root {
  int depth = 0;
  std::string name;
};

void wellFormedFeed(const std::string& xml) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  Root root;
  XML_SetUserData(parser, &root);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* r = static_cast<Root*>(data);
        if (r->depth++ == 0) r->name = name;
      },
      [](void* data, const XML_Char*) { --static_cast<Root*>(data)->depth; });
  const bool ok =
      XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  Check(ok);
  Check(root.name == "feed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  auto base = config::CheckPublicURL(parts[0]);
  const std::string base_url = base ? *base : "https://blog.example.com";
  const std::string post_id = parts.size() > 1 ? parts[1] : "/";
  std::vector<models::Comment> comments;
  std::vector<models::MicroPost> posts;
  for (size_t i = 2; i + 1 < parts.size() && comments.size() < feeds::kFeedEntries; i += 2) {
    uint64_t seed = 0;
    for (char c : parts[i + 1]) seed = seed * 131 + static_cast<unsigned char>(c);
    // Times from the year 1970 to 9999, as stored ones are.
    const int64_t seconds = static_cast<int64_t>(seed % 253402300800ULL);
    const models::Time t = models::FromUnix(seconds, static_cast<int32_t>(seed % 1000000000),
                                            static_cast<int32_t>(seed % 97 - 48) * 900);
    models::Comment c;
    c.ID = seed % 100000 + 1;
    c.CreatedAt = t;
    c.UpdatedAt = seed % 3 == 0 ? models::Time{} : t;
    c.PostID = post_id;
    c.Content = parts[i];
    c.Status = "approved";
    c.Author.ID = seed % 1000 + 1;
    c.Author.Nickname = parts[i + 1];
    c.Author.Username = seed % 2 == 0 ? parts[i + 1] : std::string();
    comments.push_back(c);
    models::MicroPost p;
    p.ID = c.ID;
    p.CreatedAt = t;
    p.UpdatedAt = c.UpdatedAt;
    p.Content = parts[i];
    p.Author = c.Author;
    posts.push_back(p);
  }
  wellFormedFeed(feeds::CommentsFeed(comments, base_url, post_id));
  wellFormedFeed(feeds::MicrosFeed(posts, base_url, parts.size() > 1 ? parts[1] : ""));
  return 0;
}
