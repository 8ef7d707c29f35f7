// Request framing: the head through Beast's parser, the body (Content-Length or chunked) here,
// so that chunk lines and trailers are bounded before anything is buffered for them.

#include "internal/http/framing.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

#include "internal/http/router.h"

namespace http::detail {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr size_t kMinBodyBlock = 4 << 10;

bool isWhite(char c) { return c == ' ' || c == '\t'; }
// Control characters other than the tab never appear in chunk extensions or field values.
bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// A chunk-size line seen so far (without its line end) could still become valid:
// 1*HEXDIG, then nothing or blanks, ";" and an extension free of control characters.
bool chunkLinePrefixValid(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && hexValue(line[i]) >= 0) ++i;
  if (i == 0) return line.empty();
  while (i < line.size() && isWhite(line[i])) ++i;
  if (i == line.size()) return true;
  if (line[i] != ';') return false;
  return std::none_of(line.begin() + static_cast<std::ptrdiff_t>(i), line.end(), isControl);
}

bool validTrailerLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenChar))
    return false;
  return std::none_of(line.begin() + static_cast<std::ptrdiff_t>(colon) + 1, line.end(), isControl);
}

// True when the listed codings are exactly one "chunked".
bool loneChunked(std::string_view list, int& codings) {
  size_t start = 0;
  bool ok = true;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view item = list.substr(start, comma - start);
    while (!item.empty() && isWhite(item.front())) item.remove_prefix(1);
    while (!item.empty() && isWhite(item.back())) item.remove_suffix(1);
    if (!item.empty()) {
      ++codings;
      if (!EqualsIgnoreCase(item, "chunked")) ok = false;
    }
    start = comma + 1;
  }
  return ok;
}

}  // namespace

struct RequestFramer::HeadParser {
  bhttp::request_parser<bhttp::empty_body> parser;
};

RequestFramer::RequestFramer(size_t max_header_bytes, size_t max_body_bytes)
    : max_header_bytes_(max_header_bytes),
      max_body_bytes_(max_body_bytes),
      head_(std::make_unique<HeadParser>()) {
  head_->parser.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  head_->parser.body_limit(max_body_bytes);
}

RequestFramer::~RequestFramer() = default;

size_t RequestFramer::MaxPendingBytes() const {
  return std::max(max_header_bytes_, kMaxChunkLineBytes) + 16;
}

size_t RequestFramer::Feed(std::string_view data, size_t body_room) {
  room_wanted_ = 0;
  size_t used = 0;
  while (state_ == State::kHead || state_ == State::kBody) {
    const std::string_view rest = data.substr(used);
    if (rest.empty()) return used;
    started_ = true;
    switch (stage_) {
      case Stage::kEmptyLines:
        // Empty lines before a request line are ignored (a stray CRLF after a body).
        if (rest[0] == '\n') {
          used += 1;
        } else if (rest[0] == '\r') {
          if (rest.size() < 2) return used;
          if (rest[1] != '\n') {
            stage_ = Stage::kHead;
          } else {
            used += 2;
          }
        } else {
          stage_ = Stage::kHead;
        }
        break;
      case Stage::kHead: {
        const size_t n = feedHead(rest);
        used += n;
        if (stage_ == Stage::kHead) return used;
        break;
      }
      case Stage::kLength: {
        const size_t n = appendBody(rest.substr(0, remaining_), body_room);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          finishBody();
        } else if (n == 0) {
          return used;
        }
        break;
      }
      case Stage::kChunkLine: {
        const std::string_view window = rest.substr(0, kMaxChunkLineBytes);
        const size_t eol = window.find("\r\n");
        if (eol == std::string_view::npos) {
          if (window.size() >= kMaxChunkLineBytes ||
              !chunkLinePrefixValid(window.substr(0, window.size() - (window.back() == '\r')))) {
            fail(Failure::kBadRequest);
          }
          return used;
        }
        if (!parseChunkLine(window.substr(0, eol))) return used;
        used += eol + 2;
        break;
      }
      case Stage::kChunkData: {
        const size_t n = appendBody(rest.substr(0, remaining_), body_room);
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          stage_ = Stage::kChunkEnd;
        } else if (n == 0) {
          return used;
        }
        break;
      }
      case Stage::kChunkEnd:
        if (rest.size() < 2) {
          if (rest[0] != '\r') fail(Failure::kBadRequest);
          return used;
        }
        if (rest[0] != '\r' || rest[1] != '\n') {
          fail(Failure::kBadRequest);
          return used;
        }
        used += 2;
        stage_ = Stage::kChunkLine;
        break;
      case Stage::kTrailers: {
        // Trailer fields are checked for form and counted against the head limit, then
        // dropped: nothing downstream reads them.
        const size_t eol = rest.find("\r\n");
        const size_t line_bytes = eol == std::string_view::npos ? rest.size() : eol + 2;
        if (head_bytes_ + line_bytes > max_header_bytes_) {
          fail(Failure::kHeadTooLarge);
          return used;
        }
        if (eol == std::string_view::npos) return used;
        head_bytes_ += line_bytes;
        used += line_bytes;
        if (eol == 0) {
          finishBody();
        } else if (!validTrailerLine(rest.substr(0, eol))) {
          fail(Failure::kBadRequest);
          return used;
        }
        break;
      }
    }
  }
  return used;
}

namespace {

// A later HTTP/1 minor version ("HTTP/1.2") is served as 1.1, its highest version we
// implement; the parser only knows 1.0 and 1.1, so the digit is rewritten in a copy of the
// head. Empty when the request line asks for nothing of the kind.
std::string asHighestMinorVersion(std::string_view data) {
  const size_t eol = data.find("\r\n");
  constexpr std::string_view kMajor = " HTTP/1.";
  if (eol == std::string_view::npos || eol < kMajor.size() + 1) return {};
  const std::string_view line = data.substr(0, eol);
  const char minor = line.back();
  if (line.substr(line.size() - 1 - kMajor.size(), kMajor.size()) != kMajor || minor < '2' ||
      minor > '9') {
    return {};
  }
  std::string copy(data);
  copy[eol - 1] = '1';
  return copy;
}

}  // namespace

size_t RequestFramer::feedHead(std::string_view data) {
  auto& parser = head_->parser;
  error_code ec;
  // Only while the request line is still ahead: once the parser has taken it, the data
  // starts with a field.
  const std::string rewritten = head_fed_ == 0 ? asHighestMinorVersion(data) : std::string();
  if (!rewritten.empty()) data = rewritten;
  const size_t n = parser.put(boost::asio::buffer(data.data(), data.size()), ec);
  head_fed_ += n;
  if (ec == bhttp::error::need_more) return n;
  if (ec == bhttp::error::header_limit) {
    fail(Failure::kHeadTooLarge);
    return n;
  }
  if (ec == bhttp::error::body_limit) {
    fail(Failure::kBodyTooLarge);
    return n;
  }
  if (ec || !parser.is_header_done()) {
    fail(Failure::kBadRequest);
    return n;
  }
  head_bytes_ = n;

  const auto& msg = parser.get();
  int codings = 0;
  bool chunked_only = true;
  bool has_coding_field = false;
  for (const auto& field : msg) {
    if (field.name() == bhttp::field::transfer_encoding) {
      has_coding_field = true;
      if (!loneChunked(field.value(), codings)) chunked_only = false;
    } else if (field.name() == bhttp::field::expect && !field.value().empty()) {
      if (!expect_.empty()) expect_ += ", ";
      expect_.append(field.value());
    }
  }
  // A 1.0 message cannot be framed by a transfer coding; trusting one anyway invites
  // request smuggling behind proxies that read the Content-Length.
  if (has_coding_field && msg.version() < 11) {
    fail(Failure::kBadRequest);
    return n;
  }
  if (has_coding_field && (!chunked_only || codings != 1)) {
    fail(Failure::kNotImplemented);
    return n;
  }

  req_.method = std::string(msg.method_string());
  req_.target = std::string(msg.target());
  req_.version = msg.version() == 10 ? 10 : 11;
  req_.headers.reserve(8);
  for (const auto& field : msg) {
    req_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  keep_alive_ = msg.keep_alive();
  const bool chunked = parser.chunked();
  const auto length = parser.content_length();
  // The fields now live in the request; the parser's copy is not kept while the body arrives.
  head_.reset();

  if (chunked) {
    stage_ = Stage::kChunkLine;
    state_ = State::kBody;
  } else if (length && *length > 0) {
    remaining_ = static_cast<size_t>(*length);
    stage_ = Stage::kLength;
    state_ = State::kBody;
  } else {
    stage_ = Stage::kLength;
    state_ = State::kDone;
  }
  return n;
}

bool RequestFramer::parseChunkLine(std::string_view line) {
  // Blanks after the size only lead up to an extension.
  const bool dangling_blank =
      !line.empty() && isWhite(line.back()) && line.find(';') == std::string_view::npos;
  if (!chunkLinePrefixValid(line) || line.empty() || dangling_blank) {
    fail(Failure::kBadRequest);
    return false;
  }
  uint64_t size = 0;
  for (char c : line) {
    const int v = hexValue(c);
    if (v < 0) break;
    if (size > (std::numeric_limits<uint64_t>::max() >> 4)) {
      fail(Failure::kBodyTooLarge);
      return false;
    }
    size = (size << 4) | static_cast<uint64_t>(v);
  }
  if (size > max_body_bytes_ - body_total_) {
    fail(Failure::kBodyTooLarge);
    return false;
  }
  if (size == 0) {
    stage_ = Stage::kTrailers;
    return true;
  }
  body_total_ += static_cast<size_t>(size);
  remaining_ = static_cast<size_t>(size);
  stage_ = Stage::kChunkData;
  return true;
}

// Adds to the body in blocks, each about as large as all before it, so memory stays within
// twice what arrived and no byte is copied until the body is complete; never past
// `body_room` bytes of memory.
size_t RequestFramer::appendBody(std::string_view data, size_t body_room) {
  size_t n = data.size();
  if (n == 0) return 0;
  if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
    // A Content-Length body never gets more than it still needs.
    const size_t due = stage_ == Stage::kLength ? remaining_ : max_body_bytes_ - body_size_;
    size_t want = std::min(std::max(kMinBodyBlock, block_bytes_), std::max<size_t>(due, 1));
    if (block_bytes_ + want > body_room) {
      if (body_room < block_bytes_ + std::min(want, kMinBodyBlock)) {
        // Asks only for the next step: memory follows the bytes that arrived, never what the
        // head announced.
        room_wanted_ = block_bytes_ + want;
        return 0;
      }
      want = body_room - block_bytes_;
    }
    blocks_.emplace_back();
    blocks_.back().reserve(want);
    block_bytes_ += blocks_.back().capacity();
  }
  std::string& block = blocks_.back();
  n = std::min(n, block.capacity() - block.size());
  block.append(data.substr(0, n));
  body_size_ += n;
  return n;
}

void RequestFramer::finishBody() {
  state_ = State::kDone;
  if (blocks_.size() == 1) {
    req_.body = std::move(blocks_.front());
  } else if (!blocks_.empty()) {
    req_.body.reserve(body_size_);
    for (const std::string& block : blocks_) req_.body += block;
  }
  blocks_.clear();
  block_bytes_ = 0;
}

size_t RequestFramer::BodyCapacity() const {
  return blocks_.empty() ? req_.body.capacity() : block_bytes_;
}

}  // namespace http::detail
