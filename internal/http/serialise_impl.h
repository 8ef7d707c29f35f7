#pragma once

// An answer as the bytes that go on the wire. Private to internal/http.

#include <string>
#include <string_view>

#include "internal/http/engine.h"
#include "internal/http/framing.h"

namespace http::detail {

using Framer = RequestFramer;

inline bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// How an answer is framed on its connection.
struct AnswerFraming {
  unsigned version = 11;  // of the request: 10 or 11
  bool keep_alive = false;
  bool head_request = false;  // the head only, whatever the body
  // The body is left out (the caller writes it from its own buffer, with the head, in one call).
  bool body_apart = false;
};

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once per second per thread.
const std::string& httpDate();

// Head and body in one buffer, so the answer leaves in one write.
std::string serialize(const Engine::Response& resp, const AnswerFraming& framing);

// The answer to a request the framer refused.
Engine::Response errorAnswer(Framer::Failure failure);

}  // namespace http::detail
