#include "internal/httpapi/edge/client_address.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/text.h"
#include "internal/httpserver/media_type.h"

namespace stowage::httpapi {

namespace {

bool isTrusted(const IPAddress& a, std::span<const IPNetwork> trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const IPNetwork& n) { return n.contains(a); });
}

bool isPort(std::string_view s) {
  int64_t port = 0;
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         parseInt64(s, port) && port <= 65535;
}

// The address one X-Forwarded-For entry names. Proxies write it bare
// (192.0.2.7, 2001:db8::1) or with the port it came from, an IPv6 address
// then in brackets (192.0.2.7:5123, [2001:db8::1]:443, [2001:db8::1]).
std::optional<IPAddress> hopAddress(std::string_view hop) {
  if (hop.starts_with('[')) {
    size_t close = hop.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hop.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && isPort(rest.substr(1)))) return std::nullopt;
    std::string_view inside = hop.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos) return std::nullopt;  // brackets hold IPv6 only
    return parseIPAddress(inside);
  }
  // One colon: an IPv4 address and its port; an IPv6 address has more.
  size_t colon = hop.find(':');
  if (colon == std::string_view::npos || hop.find(':', colon + 1) != std::string_view::npos) return parseIPAddress(hop);
  if (!isPort(hop.substr(colon + 1))) return std::nullopt;
  return parseIPAddress(hop.substr(0, colon));
}

}  // namespace

std::string clientAddress(const http::Request& r, std::span<const IPNetwork> trusted) {
  auto peer = parseIPAddress(r.peerAddress);
  if (!peer || !isTrusted(*peer, trusted)) return r.peerAddress;
  std::vector<std::string_view> hops;
  for (std::string_view field : r.headers.values("X-Forwarded-For"))
    for (std::string_view hop : http::listElements(field)) hops.push_back(hop);
  IPAddress client = *peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto a = hopAddress(*hop);
    if (!a) break;
    client = *a;
    if (!isTrusted(client, trusted)) break;
  }
  return client.text();
}

}  // namespace stowage::httpapi
