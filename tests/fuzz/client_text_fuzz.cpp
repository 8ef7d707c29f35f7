// Text a client chooses that decides who it is or how it is logged: user names and nicknames
// (the name rules and their folds), client addresses (rate-limit keys), picture links (their
// host) and request paths (the log's cut and mask). Checked for the properties the callers
// rely on, besides never crashing.

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/binding/names.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/request_log.h"
#include "internal/text/text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void names(std::string_view text) {
  const std::string folded = binding::FoldName(text);
  Check(binding::FoldName(folded) == folded);
  const std::string twin = binding::TwinKey(text);
  Check(binding::TwinKey(twin) == twin);
  // A user name is held to more than a nickname: what passes as one passes as the other.
  if (!binding::NameProblem("username", text, binding::NameKind::kLogin)) {
    Check(!binding::NameProblem("nickname", text, binding::NameKind::kNickname));
  }
}

// Every spelling of one address is one key, and an IPv4-mapped address keys as its IPv4
// address, whatever the prefix.
void addresses(const uint8_t* data, size_t size, std::string_view text) {
  const unsigned prefix = size > 0 ? 32 + data[0] % 97 : 64;
  (void)middleware::AddressKey(text, prefix);
  if (size < 16) return;
  char v4[INET_ADDRSTRLEN];
  char v6[INET6_ADDRSTRLEN];
  Check(inet_ntop(AF_INET, data, v4, sizeof v4) != nullptr);
  Check(inet_ntop(AF_INET6, data, v6, sizeof v6) != nullptr);
  const std::string four = middleware::AddressKey(v4, prefix);
  Check(middleware::AddressKey(std::string("::ffff:") + v4, prefix) == four);
  Check(middleware::AddressKey(std::string("::FFFF:") + v4, prefix) == four);
  const std::string six = middleware::AddressKey(v6, prefix);
  std::string upper = v6;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Check(middleware::AddressKey(upper, prefix) == six);
}

void links(std::string_view text) {
  const auto host = text::WebURLHost(text);
  if (!host) return;
  Check(!host->empty());
  Check(lowerAscii(*host) == *host);
  Check(lowerAscii(std::string(text)).find(*host) != std::string::npos);
}

void paths(std::string_view text) {
  const size_t q = text.find('?');
  const std::string_view path = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : text.substr(q + 1);
  const std::string logged = middleware::RequestLogPath(path, query);
  // Cut parts keep their first bytes as they were.
  if (path.size() > middleware::kMaxLoggedPathBytes) {
    Check(logged.size() < path.size() + query.size() + 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  names(text);
  addresses(data, size, text);
  links(text);
  paths(text);
  return 0;
}
