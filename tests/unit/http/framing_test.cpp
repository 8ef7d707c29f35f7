/*
 * Feeds raw HTTP/1 requests to the framer in pieces and checks its final state, failure, body and
 * use of input. Each Feed call looks at the pending bytes and returns how many it used; the caller
 * erases those, appends more and calls again until the state is done or failed. How the input is
 * cut must not change the result, so the case tables run at several piece sizes. Two further tests
 * check that pending input and body storage stay bounded.
 */
#include "internal/http/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using http::detail::RequestFramer;
using State = RequestFramer::State;
using Failure = RequestFramer::Failure;

// The cases are sized against these limits of 64 KiB and 1 MiB: 70 KiB of header is too much, and
// a length of 1048577 is one byte over.
constexpr size_t kHead = 64 << 10;
constexpr size_t kBody = 1 << 20;

struct Outcome {
  State state;
  Failure failure;
  std::string body;
  size_t consumed;
};

// Feeds `input` in pieces of `step` bytes, keeping what was not consumed as a socket reader does.
Outcome frame(const std::string& input, size_t step = SIZE_MAX) {
  RequestFramer f(kHead, kBody);
  std::string pending;
  // `offered` counts bytes handed over and `consumed` those the framer used; the difference is
  // what still sits in `pending`.
  size_t offered = 0, consumed = 0;
  while (f.state() == State::kHead || f.state() == State::kBody) {
    // An unfinished request runs out of input here and is returned in its head or body state,
    // instead of looping forever.
    if (offered == input.size()) break;
    // Limits the piece to what is left, so a step of SIZE_MAX means everything at once.
    const size_t n = std::min(step, input.size() - offered);
    pending.append(input, offered, n);
    offered += n;
    const size_t used = f.Feed(pending, SIZE_MAX);
    pending.erase(0, used);
    consumed += used;
  }
  // The body is read only from a finished request; other outcomes report an empty one.
  return {f.state(), f.failure(), f.state() == State::kDone ? f.request().body : "", consumed};
}

const std::string kChunkedHead =
    "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(Framer, CompleteRequestsInOnePieceAndByteByByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
  };
  // Chunk sizes are hexadecimal: "A" announces the ten bytes 0123456789, and "000" is a zero size
  // that ends the body just as "0" does.
  const Case cases[] = {
      {"no body", "GET /health HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"length", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunks", kChunkedHead + "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", "hello0123456789"},
      {"extensions, trailers, upper-case coding",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5 ;a=b;c=\"q\\\"\xe9\"\r\nhello\r\n000;last\r\nX-Sum: 1\r\nY: \r\n\r\n",
       "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t step : {SIZE_MAX, size_t{1}, size_t{7}}) {
      const Outcome o = frame(c.input, step);
      ASSERT_EQ(o.state, State::kDone) << "step " << step;
      EXPECT_EQ(o.body, c.body);
      // Leading empty lines, chunk lines and trailers count as consumed too, so nothing may be
      // left over for a following request.
      EXPECT_EQ(o.consumed, c.input.size());
    }
  }
}

TEST(Framer, RefusesBadFramingAtTheFirstWrongByte) {
  struct Case {
    const char* name;
    std::string input;
    Failure want;
  };
  // Oversized chunks are refused from the size line, before their data arrives: 0x80000 + 0x80001
  // is 1048577, one over the body limit. The size with 17 hex digits needs 65 bits and must be
  // reported as too large, not wrap round to a small number.
  const Case cases[] = {
      {"stray byte after the last chunk size", kChunkedHead + "0\xff\r\n", Failure::kBadRequest},
      {"stray byte, line unfinished", kChunkedHead + "0\xff", Failure::kBadRequest},
      {"no size", kChunkedHead + ";x\r\n", Failure::kBadRequest},
      {"empty chunk line", kChunkedHead + "\r\n", Failure::kBadRequest},
      {"blank without extension", kChunkedHead + "5 \r\nhello\r\n", Failure::kBadRequest},
      {"control byte in extension", kChunkedHead + "5;a\x01\r\n", Failure::kBadRequest},
      {"bare CR in chunk line", kChunkedHead + "5\rx", Failure::kBadRequest},
      {"data not followed by CRLF", kChunkedHead + "2\r\nabc\r\n", Failure::kBadRequest},
      {"chunk line over 4 KiB", kChunkedHead + "1;" + std::string(5000, 'a'), Failure::kBadRequest},
      {"malformed trailer", kChunkedHead + "0\r\nno colon here\r\n\r\n", Failure::kBadRequest},
      {"trailers past the head limit", kChunkedHead + "0\r\n" + std::string(70 << 10, 'x'),
       Failure::kHeadTooLarge},
      {"many short trailers past the head limit",
       [] {
         std::string s = kChunkedHead + "0\r\n";
         // Each line is short, but 12000 lines of 6 bytes make 72000, over the 65536 allowed, so
         // the limit has to cover the trailers as a whole.
         for (int i = 0; i < 12000; ++i) s += "T: v\r\n";
         return s;
       }(),
       Failure::kHeadTooLarge},
      {"chunk size over 64 bits", kChunkedHead + "1ffffffffffffffff\r\n", Failure::kBodyTooLarge},
      {"chunks together over the body limit",
       kChunkedHead + "80000\r\n" + std::string(0x80000, 'a') + "\r\n80001\r\n",
       Failure::kBodyTooLarge},
      {"length over the body limit",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\n", Failure::kBodyTooLarge},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70 << 10, 'h'),
       Failure::kHeadTooLarge},
      {"not a request line", "NOT A REQUEST\r\n\r\n", Failure::kBadRequest},
      {"gzip before chunked",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Failure::kNotImplemented},
      {"gzip alone",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
       Failure::kNotImplemented},
      {"chunked twice in one list",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       Failure::kNotImplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 1000 bytes make the long cases cross a limit in the middle of the input, and the
    // failure must be the same as when all arrives at once.
    for (size_t step : {SIZE_MAX, size_t{1000}}) {
      const Outcome o = frame(c.input, step);
      EXPECT_EQ(o.state, State::kFailed) << "step " << step;
      EXPECT_EQ(o.failure, c.want) << "step " << step;
    }
  }
}

TEST(Framer, PendingInputStaysBounded) {
  // Until it refuses the input, what the framer leaves unconsumed stays under its maximum.
  const std::string inputs[] = {
      kChunkedHead + "1;" + std::string(200 << 10, 'a'),
      kChunkedHead + "0\r\nT: " + std::string(200 << 10, 'v'),
      "GET / HTTP/1.1\r\nX: " + std::string(200 << 10, 'h'),
  };
  for (const auto& input : inputs) {
    RequestFramer f(kHead, kBody);
    std::string pending;
    // The last append may ask for more than remains; std::string::append stops at the end of the
    // input.
    for (size_t at = 0; at < input.size() && f.state() != State::kFailed; at += 1000) {
      pending.append(input, at, 1000);
      pending.erase(0, f.Feed(pending, SIZE_MAX));
      if (f.state() != State::kFailed) {
        ASSERT_LE(pending.size(), f.MaxPendingBytes());
      }
    }
    // None of these inputs ever ends its long line, so the framer has to give up on it rather than
    // wait for more.
    EXPECT_EQ(f.state(), State::kFailed);
  }
}

TEST(Framer, BodyWaitsForRoom) {
  const std::string body(100000, 'b');
  const std::string input =
      "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\nExpect: 100-Continue\r\n\r\n" +
      body;
  RequestFramer f(kHead, kBody);
  std::string pending = input;
  // With no room granted the head is still consumed, but all 100000 body bytes stay in `pending`.
  pending.erase(0, f.Feed(pending, 0));
  EXPECT_EQ(f.state(), State::kBody);
  EXPECT_EQ(f.Expect(), "100-Continue");
  EXPECT_EQ(pending.size(), body.size());
  ASSERT_GT(f.RoomWanted(), 0u);

  size_t room = 0;
  // The cap on rounds turns a framer that makes no progress into a failed check instead of an
  // endless loop.
  for (int rounds = 0; f.state() == State::kBody && rounds < 100; ++rounds) {
    // Zero from RoomWanted means that the room granted last still suffices, so the earlier value
    // is kept.
    room = f.RoomWanted() ? f.RoomWanted() : room;
    pending.erase(0, f.Feed(pending, room));
    // The 15 allows for the capacity that a std::string can report without having allocated
    // anything.
    EXPECT_LE(f.BodyCapacity(), std::max<size_t>(room, 15));
  }
  ASSERT_EQ(f.state(), State::kDone);
  EXPECT_EQ(f.request().body, body);
  EXPECT_TRUE(pending.empty());
}

}  // namespace

TEST(Framer, LaterMinorVersionsAreReadAsOneOneAndOneZeroTakesNoTransferCoding) {
  struct Case {
    const char* name;
    std::string input;
    State want;
    Failure failure;
  };
  // The minor version is a single digit, so 1.9 is accepted and 1.10 is not. A gzip coding under
  // 1.0 is a bad request, whereas the same coding under 1.1 is reported as not implemented.
  const Case cases[] = {
      {"1.2", "GET / HTTP/1.2\r\nVia: 1.0 a HTTP/1.5\r\nHost: h\r\n\r\n", State::kDone,
       Failure::kNone},
      {"1.9 with a body", "POST /x HTTP/1.9\r\nHost: h\r\nContent-Length: 2\r\n\r\nok",
       State::kDone, Failure::kNone},
      {"1.0 chunked", "POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       State::kFailed, Failure::kBadRequest},
      {"1.0 gzip", "POST /x HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", State::kFailed,
       Failure::kBadRequest},
      {"2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", State::kFailed, Failure::kBadRequest},
      {"1.10", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", State::kFailed, Failure::kBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 20 bytes: the request line and the start of the first field arrive together.
    for (size_t step : {SIZE_MAX, size_t{1}, size_t{7}, size_t{20}}) {
      // Drives the framer directly because Outcome carries neither version nor headers. At 20
      // bytes the first piece of the "1.2" case holds its 16-byte request line and "Via:".
      RequestFramer f(kHead, kBody);
      std::string pending;
      for (size_t at = 0;
           at < c.input.size() && (f.state() == State::kHead || f.state() == State::kBody);) {
        const size_t n = std::min(step, c.input.size() - at);
        pending.append(c.input, at, n);
        at += n;
        pending.erase(0, f.Feed(pending, SIZE_MAX));
      }
      ASSERT_EQ(f.state(), c.want) << "step " << step;
      EXPECT_EQ(f.failure(), c.failure);
      if (c.want != State::kDone) continue;
      EXPECT_EQ(f.request().version, 11u);
      // Only the request line's version is read as 1.1; a field that ends alike is kept.
      for (const auto& [name, value] : f.request().headers) {
        // Only the first case sends this field. Its value ends like a request line, so a rewrite
        // of the version that searched too far would change it.
        if (name == "Via") {
          EXPECT_EQ(value, "1.0 a HTTP/1.5");
        }
      }
    }
  }
}
