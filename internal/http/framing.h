#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace http::detail {

// Longest chunk-size line, extensions and line end included.
inline constexpr size_t kMaxChunkLineBytes = 4 << 10;

// Cuts one request out of a byte stream, without any I/O: the caller keeps the bytes that
// `Feed` did not consume and offers them again with more appended. Only the request head is
// held whole; body bytes move into the request as they arrive, so what the caller must
// buffer stays below `MaxPendingBytes()`.
class RequestFramer {
 public:
  enum class State {
    kHead,    // before or inside the request head
    kBody,    // head done, body still coming
    kDone,    // the request is complete
    kFailed,  // see `Failure()`
  };
  enum class Failure {
    kNone,
    kBadRequest,      // 400: malformed head or chunk framing
    kHeadTooLarge,    // 431: head, or head and trailers together, over the head limit
    kBodyTooLarge,    // 413
    kNotImplemented,  // 501: a transfer coding other than a lone final "chunked"
  };

  RequestFramer(size_t max_header_bytes, size_t max_body_bytes);
  ~RequestFramer();
  RequestFramer(const RequestFramer&) = delete;
  RequestFramer& operator=(const RequestFramer&) = delete;

  // Consumes bytes from the front of `data` and returns how many. The body may grow to at
  // most `body_room` bytes of memory; when it needs more, `Feed` stops early and
  // `RoomWanted()` says how much memory its next step needs (at most twice what it holds,
  // so memory follows the bytes received, not the announced length).
  size_t Feed(std::string_view data, size_t body_room);

  State state() const { return state_; }
  Failure failure() const { return failure_; }
  // True once a byte of this request (a skipped empty line included) has been seen.
  bool Started() const { return started_; }
  // Body memory the framer is waiting for in all; 0 when it is not waiting.
  size_t RoomWanted() const { return room_wanted_; }
  // Memory the body currently holds.
  size_t BodyCapacity() const;
  // Unconsumed input never needs to grow beyond this before `Feed` decides.
  size_t MaxPendingBytes() const;

  // Valid from kBody on. The body is complete in kDone.
  Request& request() { return req_; }
  bool KeepAlive() const { return keep_alive_; }
  // The value of the Expect header ("" when absent or empty).
  const std::string& Expect() const { return expect_; }

 private:
  enum class Stage { kEmptyLines, kHead, kLength, kChunkLine, kChunkData, kChunkEnd, kTrailers };
  struct HeadParser;

  size_t feedHead(std::string_view data);
  size_t appendBody(std::string_view data, size_t body_room);
  // Joins the blocks into the request's body; the request is then complete.
  void finishBody();
  bool parseChunkLine(std::string_view line);
  void fail(Failure f) {
    state_ = State::kFailed;
    failure_ = f;
  }

  size_t max_header_bytes_;
  size_t max_body_bytes_;
  std::unique_ptr<HeadParser> head_;
  State state_ = State::kHead;
  Failure failure_ = Failure::kNone;
  Stage stage_ = Stage::kEmptyLines;
  bool started_ = false;
  bool keep_alive_ = true;
  std::string expect_;
  Request req_;
  size_t head_bytes_ = 0;  // head and trailers so far, against the head limit
  size_t head_fed_ = 0;    // head bytes the parser has taken
  size_t remaining_ = 0;   // body bytes still due in this chunk (or the whole body)
  size_t body_total_ = 0;  // body bytes announced so far
  size_t room_wanted_ = 0;
  // The body while it arrives: blocks filled in order, joined when it is complete.
  std::vector<std::string> blocks_;
  size_t block_bytes_ = 0;  // capacity of the blocks
  size_t body_size_ = 0;    // bytes in the blocks
};

}  // namespace http::detail
