#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/context.h"

namespace middleware {

// The client address of a request by the trusted-proxy rule: the peer's address, unless the
// peer is a trusted proxy; then the first address of X-Forwarded-For (else X-Real-IP) read
// from the right that is not a trusted proxy itself. Addresses come out in canonical form
// whether they came from the socket or a header (IPv4-mapped IPv6 as IPv4, IPv6 in lower-case
// compressed groups), so every spelling of one address is one client to the request log, the
// like hashes and the rate limits; "" when the peer is not an IP address.
//
// Immutable after construction and safe to share between threads. The assembly builds one
// from TRUSTED_PROXIES and gives it to the engine (EngineOptions::client_address), which
// resolves each request once before its route runs; every step and handler reads the result
// with ClientIP(ctx).
class ClientAddress {
 public:
  // `trusted_proxies`: comma-separated IP addresses and CIDR networks. Malformed entries are
  // skipped and kept, as written, in Malformed(). An empty list trusts no one.
  explicit ClientAddress(std::string_view trusted_proxies = "");

  std::string Of(const http::Request& req) const;
  const std::vector<std::string>& Malformed() const { return malformed_; }

  // An address in its canonical family: IPv4-mapped IPv6 addresses are held as IPv4.
  struct IpAddress {
    bool v4 = false;
    std::array<uint8_t, 16> bytes{};  // the first 4 bytes for IPv4
  };
  struct Network {
    IpAddress base;
    unsigned prefix = 0;  // bits
    bool Contains(const IpAddress& ip) const;
  };

 private:
  bool isTrusted(const IpAddress& ip) const;
  // The client named by one forwarding header; nothing when it is absent or malformed.
  std::optional<IpAddress> fromForwardedHeader(std::string_view value) const;

  std::vector<Network> trusted_;
  std::vector<std::string> malformed_;
};

// The rate-limit key of a client address: its binary form, an IPv6 address cut to its first
// `ipv6_prefix` bits (one subscriber usually holds a whole /64), an IPv4 address whole, each
// marked with its family. Every spelling of one address gives one key, and an IPv4-mapped
// IPv6 address (or one of the translator prefix 64:ff9b::/96) the key of its IPv4 address.
// Text that is not an IP address keys as itself,
// marked so that it never equals an address's key.
std::string AddressKey(std::string_view address, unsigned ipv6_prefix);

// The client address the engine resolved for this request (http::Request::client_ip).
inline const std::string& ClientIP(const http::Context& ctx) { return ctx.Req().client_ip; }

}  // namespace middleware
