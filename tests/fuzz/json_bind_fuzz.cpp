// The JSON reader and the binder of every request record on arbitrary bodies. The first
// byte picks the record; the rest is the body.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/binding/requests.h"
#include "internal/json/reader.h"

namespace {

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The reader alone: success or one of its error forms, never anything else.
  auto value = json::ParseFirst(body);
  if (!value) {
    const std::string& e = value.error();
    Check(e == "EOF" || e == "unexpected EOF" || e.rfind("invalid character ", 0) == 0);
  }

  switch (data[0] % 7) {
    case 0: {
      binding::RegisterRequest r;
      if (!binding::Bind(body, r)) {
        // A record that binds satisfies every rule of its fields.
        const size_t u = CodePoints(r.Username), p = CodePoints(r.Password);
        Check(u >= 3 && u <= 50 && p >= 6 && p <= 50 && binding::IsEmail(r.Email));
      }
      break;
    }
    case 1: {
      binding::LoginRequest r;
      if (!binding::Bind(body, r)) Check(!r.Username.empty() && !r.Password.empty());
      break;
    }
    case 2: {
      binding::UpdateProfileRequest r;
      (void)binding::Bind(body, r);
      break;
    }
    case 3: {
      binding::CreateCommentRequest r;
      if (!binding::Bind(body, r)) {
        const size_t c = CodePoints(r.Content);
        Check(!r.PostID.empty() && c >= 1 && c <= 2000);
      }
      break;
    }
    case 4: {
      binding::LikeRequest r;
      if (!binding::Bind(body, r)) Check(!r.PostID.empty());
      break;
    }
    case 5: {
      binding::CreateMicroRequest r;
      if (!binding::Bind(body, r)) Check(!r.Content.empty() && CodePoints(r.Content) <= 2000);
      break;
    }
    default: {
      binding::UpdateMicroRequest r;
      if (!binding::Bind(body, r)) Check(!r.Content.empty() && CodePoints(r.Content) <= 2000);
      break;
    }
  }
  // A body that fails to parse as JSON fails binding too.
  if (!value) {
    binding::LoginRequest r;
    Check(binding::Bind(body, r).has_value());
  }
  return 0;
}
