// The parsers of settings read at start-up, on any text: CORS_ORIGINS, TRUSTED_PROXIES,
// PUBLIC_URL and SMTP_FROM. Besides never crashing, what each takes must be what it promises:
// origins lower-case scheme://host[:port] that read back as themselves; a base URL that
// passes its own check unchanged, with a host and no user info; a mailbox without controls
// whose address reads back as itself.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/public_url.h"
#include "internal/http/context.h"
#include "internal/middleware/client_ip.h"
#include "internal/middleware/cors.h"
#include "internal/notify/message.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

void origins(std::string_view list) {
  const middleware::OriginList parsed = middleware::ParseOrigins(list);
  std::string again;
  for (const std::string& o : parsed.origins) {
    Check(!o.empty() && o.find(',') == std::string::npos && !hasControl(o));
    Check(o.find(' ') == std::string::npos && o.find("://") != std::string::npos);
    for (char c : o) Check(!(c >= 'A' && c <= 'Z'));
    if (!again.empty()) again += ",";
    again += o;
  }
  const middleware::OriginList reread = middleware::ParseOrigins(again);
  Check(reread.origins == parsed.origins && reread.malformed.empty());
}

void proxies(std::string_view list, std::string_view header) {
  const middleware::ClientAddress rule(list);
  http::Request req;
  req.peer_ip = "10.0.0.1";
  req.headers.emplace_back("X-Forwarded-For", std::string(header));
  (void)rule.Of(req);
}

void publicURL(std::string_view url) {
  auto checked = config::CheckPublicURL(url);
  if (!checked) {
    Check(!checked.error().empty());
    return;
  }
  auto again = config::CheckPublicURL(*checked);
  Check(again && *again == *checked);
  const size_t start = checked->find("://") + 3;
  const std::string_view authority =
      std::string_view(*checked).substr(start, checked->find('/', start) - start);
  Check(!authority.empty() && authority.front() != ':' && authority.back() != ':');
  Check(authority.find('@') == std::string_view::npos);
}

void mailbox(std::string_view text) {
  auto box = notify::ParseMailbox(text);
  if (!box) return;
  Check(!hasControl(box->name) && !hasControl(box->address));
  Check(box->address.find('@') != std::string::npos);
  auto plain = notify::ParseMailbox(box->address);
  Check(plain && plain->address == box->address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  origins(text);
  const size_t cut = text.find('\n');
  proxies(text.substr(0, cut), cut == std::string_view::npos ? "" : text.substr(cut + 1));
  publicURL(text);
  mailbox(text);
  return 0;
}
