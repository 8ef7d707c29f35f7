#pragma once

// The validators of the feed answers (ETag, Last-Modified) and the conditional request
// headers that are checked against them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace feeds {

// A strong entity tag of a document: the quoted hex of the first 16 bytes of its SHA-256.
std::string EntityTag(std::string_view document);

// Unix seconds as an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(int64_t unix_seconds);
// The Unix seconds of an HTTP date in that form; nothing for any other text (a conditional
// header that cannot be read is ignored, so the whole answer is sent).
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Whether an If-None-Match value ("*", or a comma-separated list of entity tags, weak or
// strong) names `etag`; compared the weak way, as that header is.
bool NoneMatchNames(std::string_view header, std::string_view etag);

// Per feed address, the document it serves now and since when. A document's Last-Modified
// is the time this process first served it: the entries alone cannot tell when one was
// deleted or an author renamed. Each new document of an address gets a time later than the
// one before it, so a client's copy never shares a time with a newer document. After a
// restart every feed starts anew at the time it is first served, which only makes clients
// fetch it once more. Safe from any thread.
class Versions {
 public:
  struct Stamp {
    std::string etag;
    int64_t modified = 0;  // Unix seconds
  };

  // The stamp of `document` served for `key` at `now` (Unix seconds).
  Stamp Of(const std::string& key, std::string_view document, int64_t now);

 private:
  // Addresses are client-chosen (?post_id=): each is kept as its hash, and past this many
  // all are forgotten at once. A forgotten feed only gets a new time; its ETag stays.
  static constexpr size_t kMaxFeeds = 4096;

  std::mutex mu_;
  std::unordered_map<std::string, Stamp> seen_;
};

// Whether a request with these conditional headers is answered 304: If-None-Match when it is
// sent (If-Modified-Since is then ignored), else an If-Modified-Since not before `modified`.
bool NotModified(std::optional<std::string_view> if_none_match,
                 std::optional<std::string_view> if_modified_since, const Versions::Stamp& stamp);

}  // namespace feeds
