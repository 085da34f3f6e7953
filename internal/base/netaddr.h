#pragma once
// IP addresses and networks as operators write them: 192.0.2.7, 2001:db8::1,
// 10.0.0.0/8, 2001:db8::/32. An IPv4 address written in IPv6 form
// (::ffff:192.0.2.7, as a dual-stack socket reports IPv4 peers) is taken as
// the IPv4 address.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stowage {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four
  bool v4 = false;

  std::string text() const;
  bool operator==(const IPAddress&) const = default;
};

struct IPNetwork {
  IPAddress base;  // with every bit past `bits` cleared
  int bits = 0;

  bool contains(const IPAddress& a) const;
};

std::optional<IPAddress> parseIPAddress(std::string_view s);
// "address" (a network of that one address) or "address/bits".
std::optional<IPNetwork> parseIPNetwork(std::string_view s);
// A comma-separated list of networks, blanks around each allowed; the empty
// text is the empty list. Nothing when any item does not parse.
std::optional<std::vector<IPNetwork>> parseIPNetworks(std::string_view s);

}  // namespace stowage
