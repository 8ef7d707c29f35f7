// Token verification on arbitrary text, and issue-then-verify on arbitrary names.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/utils/jwt.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const utils::JWTManager& Manager() {
  static const utils::JWTManager m = utils::NewJWTManager("fuzz-secret", 24);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Only the two fixed errors ever leave verification.
  auto claims = Manager().ParseToken(text);
  if (!claims)
    Check(claims.error() == utils::ErrInvalidToken || claims.error() == utils::ErrExpiredToken);

  // A token the service issues verifies and gives back exactly what went in.
  const size_t cut = size / 2;
  const std::string username(text.substr(0, cut));
  const std::string role(text.substr(cut));
  const uint64_t id = size * 2654435761u;
  auto token = Manager().GenerateToken(id, username, role);
  if (token) {
    auto back = Manager().ParseToken(*token);
    Check(back.has_value());
    Check(back->UserID == id);
    // Invalid UTF-8 may be replaced on the way, so only valid names are compared.
    bool ascii = true;
    for (unsigned char c : text)
      if (c >= 0x80) ascii = false;
    if (ascii) Check(back->Username == username && back->Role == role);
  }
  return 0;
}
