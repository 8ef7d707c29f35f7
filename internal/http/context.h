#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

class Context;
using HandlerFunc = std::function<void(Context&)>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Who a request was authenticated as: the verified claims of its bearer token.
struct Principal {
  uint64_t ID = 0;
  std::string Username;
  std::string Role;
  // The token's issue second ("iat"), absent when it carries none.
  std::optional<int64_t> IssuedAt = std::nullopt;
  // Set once the account was read afresh from the database: it exists, the token is not older
  // than the account's token epoch, and Role is the stored role rather than the token's.
  bool Confirmed = false;

  // The role is "admin" exactly; "Admin" is an ordinary user.
  bool IsAdmin() const { return Role == "admin"; }
};

// The request as the engine parsed it.
struct Request {
  std::string method;
  std::string target;     // as sent on the request line
  std::string path;       // percent-decoded path
  std::string raw_path;   // path as sent, before decoding
  std::string raw_query;  // text after '?', without it
  HeaderList headers;     // in arrival order, names as sent
  std::string body;
  std::string peer_ip;  // text form of the peer's IP address ("" when not IP)
  uint16_t peer_port = 0;
  // The client's address by the engine's rule (EngineOptions::client_address; the peer
  // address without one), set by the engine before the route runs.
  std::string client_ip;
  unsigned version = 11;  // 10 or 11
};

// One request passing through the middleware chain and its handler.
class Context {
 public:
  Context(Request request, std::vector<HandlerFunc> chain);
  // Shares a chain built once per route; `params` are the matched path parameters.
  Context(Request request, std::shared_ptr<const std::vector<HandlerFunc>> chain,
          std::vector<std::pair<std::string, std::string>> params);

  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  const std::string& RawQuery() const { return req_.raw_query; }
  const std::string& Body() const { return req_.body; }
  // First value of the header (name compared without case), or nothing.
  std::optional<std::string_view> Header(std::string_view name) const;
  // Decoded text of a path parameter such as "id", or "".
  std::string_view Param(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) {
    params_ = std::move(params);
  }

  // The authenticated caller, set by the auth step; null on a route without it.
  void SetPrincipal(Principal principal);
  const Principal* Caller() const { return principal_ ? &*principal_ : nullptr; }

  // Runs the remaining steps of the chain.
  void Next();
  // Stops the chain after the current step.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  void Status(int code) { status_ = code; }
  int StatusCode() const { return status_; }
  // Replaces every earlier value of the header.
  void SetHeader(std::string_view name, std::string value);
  // Adds one more value of the header.
  void AddHeader(std::string_view name, std::string value);
  std::optional<std::string_view> ResponseHeader(std::string_view name) const;
  const HeaderList& ResponseHeaders() const { return resp_headers_; }
  // Writes the answer: status, Content-Type (unless already set) and body.
  void Data(int status, std::string_view content_type, std::string body);
  // Body is JSON text; Content-Type "application/json; charset=utf-8".
  void JSON(int status, std::string body);
  // {"error": message}
  void Error(int status, std::string_view message);
  void AbortWithError(int status, std::string_view message) {
    Error(status, message);
    Abort();
  }
  // Answers `status` with an empty body and stops the chain.
  void AbortWithStatus(int status);
  bool Written() const { return written_; }
  // Forgets a prepared answer (status, body, Content-Type) so another can replace it.
  void DiscardAnswer();
  const std::string& ResponseBody() const { return resp_body_; }
  // Hand the prepared answer over once the chain has run; the context keeps none of it.
  HeaderList TakeResponseHeaders() { return std::move(resp_headers_); }
  std::string TakeResponseBody() { return std::move(resp_body_); }

  // Errors attached to the request; the request log prints them.
  std::vector<std::string>& Errors() { return errors_; }

 private:
  Request req_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<Principal> principal_;
  std::shared_ptr<const std::vector<HandlerFunc>> chain_;
  size_t index_ = 0;
  bool aborted_ = false;

  int status_ = 200;
  HeaderList resp_headers_;
  std::string resp_body_;
  bool written_ = false;
  std::vector<std::string> errors_;
};

}  // namespace http
