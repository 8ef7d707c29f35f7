/*
 * Builds one small self-contained HTML page and answers the request with it. AnswerPage escapes
 * the caller's texts, joins them with the inline style and an optional form, then sets the
 * security headers and passes the body to Context::Data. The policy header carries a hash computed
 * from the same style constant that goes into the page, so the two cannot drift apart.
 */
#include "internal/handlers/notify_page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "internal/text/text.h"

namespace handlers {
namespace {

// The browser hashes the exact text between the style tags, so kStyle must be inserted unchanged,
// with no whitespace added around it.
constexpr std::string_view kStyle =
    "body{font:16px/1.5 system-ui,sans-serif;margin:0;background:#f6f6f4;color:#222}"
    "main{max-width:32rem;margin:12vh auto;padding:1.5rem 2rem;background:#fff;"
    "border-radius:8px;box-shadow:0 1px 4px rgba(0,0,0,.12)}"
    ".site{color:#666;font-size:.9rem;margin:0}h1{font-size:1.3rem;margin:.3rem 0 1rem}"
    "button{font:inherit;padding:.5rem 1.2rem;border:0;border-radius:6px;background:#2d5b9a;"
    "color:#fff;cursor:pointer}button:focus{outline:3px solid #9bbbe8}";

std::string styleHash() {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size(), digest.data());
  // Base64 turns each started group of 3 bytes into 4 characters: a 32-byte digest gives 4 * ((32
  // + 2) / 3) = 44. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
  // terminator and is not counted in n.
  std::string out(4 * ((digest.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest.data(),
                                static_cast<int>(digest.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

const std::string& policy() {
  // Built on the first call and then shared; initialization of a function-local static is
  // thread-safe.
  static const std::string kPolicy = "default-src 'none'; style-src 'sha256-" + styleHash() +
                                     "'; form-action 'self'; base-uri 'none'; "
                                     "frame-ancestors 'none'";
  return kPolicy;
}

}  // namespace

void AnswerPage(http::Context& ctx, int status, const NotifyPage& page) {
  const std::string site = text::EscapeHTML(page.site_name);
  const std::string title = text::EscapeHTML(page.title);
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
      "name=\"viewport\" content=\"width=device-width\"><title>" +
      title + (site.empty() ? "" : " - " + site) + "</title><style>" + std::string(kStyle) +
      "</style></head>\n<body><main>";
  if (!site.empty()) out += "<p class=\"site\">" + site + "</p>";
  out += "<h1>" + title + "</h1><p>" + text::EscapeHTML(page.text) + "</p>";
  // Without an action the page has no form, and page.button is ignored.
  if (!page.action.empty()) {
    out += "<form method=\"post\" action=\"" + text::EscapeHTML(page.action) +
           "\"><input type=\"hidden\" name=\"page\" value=\"1\"><button type=\"submit\">" +
           text::EscapeHTML(page.button) + "</button></form>";
  }
  out += "</main></body></html>\n";
  ctx.SetHeader("Content-Security-Policy", policy());
  // Not "no-referrer": a browser then sends the form with "Origin: null", which the CORS step
  // refuses.
  ctx.SetHeader("Referrer-Policy", "same-origin");
  ctx.SetHeader("Cache-Control", "no-store");
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.Data(status, "text/html; charset=utf-8", std::move(out));
}

}  // namespace handlers
