/*
 * Carries one request through its chain of steps and collects the answer in memory. Next drives
 * the steps, which read the request and write through Data or the helpers that end in it; the
 * prepared status, headers and body stay here until they are taken or discarded. The written_ flag
 * decides whether a write starts the answer or adds to it.
 */
#include "internal/http/context.h"

#include <algorithm>
#include <iterator>

#include "internal/http/router.h"
#include "internal/json/writer.h"

namespace http {
namespace {

using detail::EqualsIgnoreCase;

constexpr std::string_view kContentType = "Content-Type";

}  // namespace

Context::Context(Request request, std::vector<HandlerFunc> chain)
    : req_(std::move(request)),
      chain_(std::make_shared<const std::vector<HandlerFunc>>(std::move(chain))) {}

Context::Context(Request request, std::shared_ptr<const std::vector<HandlerFunc>> chain,
                 std::vector<std::pair<std::string, std::string>> params)
    : req_(std::move(request)), params_(std::move(params)), chain_(std::move(chain)) {}

std::optional<std::string_view> Context::Header(std::string_view name) const {
  return detail::FindHeader(req_.headers, name);
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::SetPrincipal(Principal principal) { principal_ = std::move(principal); }

// A step may call Next itself to run the rest of the chain and then do work afterwards; the loop
// also goes on to the next step when it does not. An abort starts no further step, but steps
// already entered still finish.
void Context::Next() {
  if (!chain_) return;
  while (!aborted_ && index_ < chain_->size()) {
    // index_ moves on before the call, so a nested Next begins at the following step instead of
    // running this one again.
    const HandlerFunc& step = (*chain_)[index_++];
    step(*this);
  }
}

void Context::SetHeader(std::string_view name, std::string value) {
  const auto named = [&](const auto& header) { return EqualsIgnoreCase(header.first, name); };
  const auto first = std::find_if(resp_headers_.begin(), resp_headers_.end(), named);
  if (first == resp_headers_.end()) {
    resp_headers_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first one takes the value in its place; later ones of the same name go.
  first->second = std::move(value);
  resp_headers_.erase(std::remove_if(std::next(first), resp_headers_.end(), named),
                      resp_headers_.end());
}

void Context::AddHeader(std::string_view name, std::string value) {
  resp_headers_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Context::ResponseHeader(std::string_view name) const {
  for (const auto& [key, value] : resp_headers_) {
    // The view points into the stored header, so changing the response headers can invalidate it.
    if (EqualsIgnoreCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

// A second write keeps the first status and appends to the body, as on a real stream.
void Context::Data(int status, std::string_view content_type, std::string body) {
  if (!written_) {
    status_ = status;
    // A Content-Type set earlier by a step wins over the argument.
    if (!ResponseHeader(kContentType)) SetHeader(kContentType, std::string(content_type));
    resp_body_ = std::move(body);
    written_ = true;
    return;
  }
  resp_body_ += body;
}

void Context::JSON(int status, std::string body) {
  Data(status, "application/json; charset=utf-8", std::move(body));
}

void Context::Error(int status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  body += '}';
  JSON(status, std::move(body));
}

void Context::AbortWithStatus(int status) {
  // Marking the empty answer as written keeps its status: a later Data only appends its body.
  if (!written_) {
    status_ = status;
    written_ = true;
  }
  Abort();
}

// Other headers stay, and so do the chain position and the abort flag. Content-Type has to go
// because Data would otherwise keep the old one for the new body.
void Context::DiscardAnswer() {
  status_ = 200;
  resp_body_.clear();
  written_ = false;
  for (auto it = resp_headers_.begin(); it != resp_headers_.end();) {
    it = EqualsIgnoreCase(it->first, kContentType) ? resp_headers_.erase(it) : it + 1;
  }
}

}  // namespace http
