/*
 * Works out the address a request is attributed to. The peer's own address is the answer unless it
 * lies in a trusted network; then the X-Forwarded-For entries, flattened in header order, are
 * walked from the right until one is untrusted or does not parse.
 */
#include "internal/httpapi/client_address.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace stowage::httpapi {

namespace {

bool isTrusted(const IPAddress& a, std::span<const IPNetwork> trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const IPNetwork& n) { return n.contains(a); });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string clientAddress(const http::Request& r, std::span<const IPNetwork> trusted) {
  auto peer = parseIPAddress(r.peerAddress);
  if (!peer || !isTrusted(*peer, trusted)) return r.peerAddress;
  std::vector<std::string_view> hops;
  for (std::string_view field : r.headers.values("X-Forwarded-For"))
    for (;;) {
      size_t comma = field.find(',');
      hops.push_back(trimBlanks(field.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      field.remove_prefix(comma + 1);
    }
  // Starting from the peer means that a missing header, or a rightmost entry that does not parse,
  // yields the peer's address.
  IPAddress client = *peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto a = parseIPAddress(*hop);
    if (!a) break;
    client = *a;
    if (!isTrusted(client, trusted)) break;
  }
  return client.text();
}

}  // namespace stowage::httpapi
