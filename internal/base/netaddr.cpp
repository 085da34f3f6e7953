/*
 * Parses addresses and networks and tests membership. Parsing brings them to one form, with IPv4
 * in the first four bytes, the rest zero, and host bits cleared in networks; contains() relies on
 * that form and compares bytes directly.
 */
#include "internal/base/netaddr.h"

#include <arpa/inet.h>

#include <cstring>

namespace stowage {

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

bool IPNetwork::contains(const IPAddress& a) const {
  if (a.v4 != base.v4) return false;
  for (int i = 0; i < bits / 8; ++i)
    if (a.bytes[i] != base.bytes[i]) return false;
  if (int rest = bits % 8) {
    // For a /20, two whole bytes were compared above and the mask here is 0xf0 on the third; the
    // base needs no masking, as its host bits are already zero.
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
    if ((a.bytes[bits / 8] & mask) != base.bytes[bits / 8]) return false;
  }
  return true;
}

std::optional<IPAddress> parseIPAddress(std::string_view s) {
  // Leaves room for the terminating NUL that inet_pton needs and a string_view may lack.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char text[INET6_ADDRSTRLEN];
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  IPAddress a;
  if (inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, text, a.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
    std::memset(a.bytes.data() + 4, 0, 12);
    a.v4 = true;
  }
  return a;
}

std::optional<IPNetwork> parseIPNetwork(std::string_view s) {
  size_t slash = s.find('/');
  auto addr = parseIPAddress(s.substr(0, slash));
  if (!addr) return std::nullopt;
  const int width = addr->v4 ? 32 : 128;
  IPNetwork n{*addr, width};
  if (slash != std::string_view::npos) {
    std::string_view digits = s.substr(slash + 1);
    // Three digits are enough for /128 and keep the sum far from overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    if (bits > width) return std::nullopt;
    n.bits = bits;
  }
  for (int i = 0; i < 16; ++i) {
    int keep = std::min(8, std::max(0, n.bits - 8 * i));
    n.base.bytes[i] &= static_cast<uint8_t>(0xff << (8 - keep));
  }
  return n;
}

std::optional<std::vector<IPNetwork>> parseIPNetworks(std::string_view s) {
  std::vector<IPNetwork> out;
  if (trimBlanks(s).empty()) return out;
  for (;;) {
    size_t comma = s.find(',');
    // An empty item fails the whole list, so a trailing comma is refused.
    auto n = parseIPNetwork(trimBlanks(s.substr(0, comma)));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace stowage
