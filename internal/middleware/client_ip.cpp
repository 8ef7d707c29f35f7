/*
 * Works out which address a request is credited to and turns addresses into rate-limit keys. Text
 * from the socket, the headers, the proxy list and AddressKey goes through parseIp, which folds
 * IPv4-mapped IPv6 into IPv4 so that later comparisons see one binary form. The constructor fills
 * trusted_ and malformed_ once. Of then parses the peer, consults the forwarding headers only when
 * the peer lies in trusted_, and prints the result with formatIp.
 */
#include "internal/middleware/client_ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/text/text.h"

namespace middleware {
namespace {

using IpAddress = ClientAddress::IpAddress;
using Network = ClientAddress::Network;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<IpAddress> parseIp(std::string_view text) {
  // The longest IPv6 text ("ffff:...:255.255.255.255") is 45 characters; longer is no address.
  char buf[INET6_ADDRSTRLEN];
  // inet_pton stops at the first NUL, so text with an embedded one would otherwise pass on the
  // strength of its front part alone.
  if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos) return std::nullopt;
  text.copy(buf, text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (text.find(':') == std::string_view::npos || inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) {
    return std::nullopt;
  }
  if (std::memcmp(ip.bytes.data(), kMappedPrefix, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::memset(ip.bytes.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

std::string formatIp(const IpAddress& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(ip.v4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf) == nullptr) {
    return "";
  }
  return buf;
}

std::string_view trimSpaces(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::optional<Network> parseNetwork(std::string_view entry) {
  const size_t slash = entry.find('/');
  const auto ip = parseIp(entry.substr(0, slash));
  if (!ip) return std::nullopt;
  // An IPv6 text of a mapped address names the IPv4 network underneath.
  const bool written_v6 = entry.substr(0, slash).find(':') != std::string_view::npos;
  Network net{*ip, ip->v4 ? 32u : 128u};
  if (slash == std::string_view::npos) return net;

  const std::string_view bits = entry.substr(slash + 1);
  // Three digits at most keep the number below 1000, so the narrowing cast below loses nothing.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  const auto digits = text::ParseDigits(bits);
  if (!digits) return std::nullopt;
  auto n = static_cast<unsigned>(*digits);
  const unsigned max_bits = written_v6 ? 128 : 32;
  if (n > max_bits) return std::nullopt;
  if (written_v6 && ip->v4) {
    if (n < 96) return std::nullopt;  // wider than the mapped range: no IPv4 equivalent
    n -= 96;
  }
  net.prefix = n;
  return net;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// First value of the header (name compared without ASCII case), "" when absent.
std::string_view firstHeader(const http::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (std::ranges::equal(k, name, {}, asciiLower, asciiLower)) return v;
  }
  return {};
}

}  // namespace

bool ClientAddress::Network::Contains(const IpAddress& ip) const {
  if (ip.v4 != base.v4) return false;
  const unsigned full = prefix / 8, rest = prefix % 8;
  if (std::memcmp(ip.bytes.data(), base.bytes.data(), full) != 0) return false;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (base.bytes[full] & mask);
}

ClientAddress::ClientAddress(std::string_view trusted_proxies) {
  const std::string_view list = trusted_proxies;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = trimSpaces(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (auto net = parseNetwork(entry)) {
      trusted_.push_back(*net);
    } else {
      malformed_.emplace_back(entry);
    }
  }
}

bool ClientAddress::isTrusted(const IpAddress& ip) const {
  for (const Network& net : trusted_) {
    if (net.Contains(ip)) return true;
  }
  return false;
}

// Walks the items from the right; the first untrusted one (or the leftmost) is the client.
std::optional<IpAddress> ClientAddress::fromForwardedHeader(std::string_view value) const {
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    items.push_back(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Proxies append on the right, so the right end is the part nearest to us. With "A, B, P" and
  // only P trusted, the walk skips P and returns B; A is merely what B claimed.
  for (size_t i = items.size(); i-- > 0;) {
    const auto ip = parseIp(trimSpaces(items[i]));
    // An unreadable item reached before the client is found discards the whole header, and Of
    // moves on to its next source.
    if (!ip) return std::nullopt;
    if (i == 0 || !isTrusted(*ip)) return ip;
  }
  return std::nullopt;
}

std::string ClientAddress::Of(const http::Request& req) const {
  const auto peer = parseIp(req.peer_ip);
  if (!peer) return "";
  if (isTrusted(*peer)) {
    for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
      // Written as the socket would give it, not as the header spelt it.
      if (auto ip = fromForwardedHeader(firstHeader(req.headers, header))) return formatIp(*ip);
    }
  }
  return formatIp(*peer);
}

std::string AddressKey(std::string_view address, unsigned ipv6_prefix) {
  // Built by appending: GCC 12 at -O3 mistakes `"t" + std::string(...)` for an overlapping copy.
  std::string key;
  const auto ip = parseIp(address);
  if (!ip) {
    key.reserve(1 + address.size());
    // Binary keys start with '4' or '6', so the 't' keeps text keys apart from them.
    key += 't';
    key += address;
    return key;
  }
  // A translator's well-known prefix 64:ff9b::/96 carries IPv4 clients, one in each address.
  constexpr uint8_t kNat64Prefix[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  const bool nat64 = !ip->v4 && std::memcmp(ip->bytes.data(), kNat64Prefix, 12) == 0;
  const unsigned bits = ip->v4 || nat64 ? 32 : std::min(ipv6_prefix, 128u);
  key += ip->v4 || nat64 ? '4' : '6';
  key.append(reinterpret_cast<const char*>(ip->bytes.data() + (nat64 ? 12 : 0)), (bits + 7) / 8);
  // Clears the bits beyond the prefix in the last byte kept: a prefix of 60 copies 8 bytes and
  // masks the eighth with 0xF0. A prefix of 0 skips this, leaving the key as the bare '6' shared
  // by all IPv6 addresses outside the translator prefix.
  if (bits % 8 != 0) key.back() = static_cast<char>(key.back() & (0xFF << (8 - bits % 8)));
  return key;
}

}  // namespace middleware
