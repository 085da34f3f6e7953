// Who sent a request: the peer, or whom a trusted proxy names.
#include <gtest/gtest.h>

#include "internal/httpapi/edge/client_address.h"

namespace stowage::httpapi {
namespace {

// Each element of forwarded becomes a header field of its own: {"a", "b"} makes two headers, {"a,
// b"} one header with two entries.
http::Request from(std::string peer, std::vector<std::string> forwarded) {
  http::Request r;
  r.peerAddress = std::move(peer);
  for (auto& f : forwarded) r.headers.add("X-Forwarded-For", f);
  return r;
}

TEST(ClientAddress, TrustsForwardedForOnlyFromTrustedProxies) {
  // The IPv6 network covers 2001:db8:ffff::1 but not 2a00::5, which is why the latter counts as a
  // client in the cases below.
  auto trusted = parseIPNetworks("10.0.0.0/8, 127.0.0.1,2001:db8::/32");
  // Must end the test on failure, since the loop below dereferences the optional.
  ASSERT_TRUE(trusted);
  struct Case {
    std::string name, peer;
    std::vector<std::string> forwarded;
    std::string want;
  } cases[] = {
      {"no proxy", "192.0.2.7", {}, "192.0.2.7"},
      {"forged by an untrusted peer", "192.0.2.7", {"198.51.100.1"}, "192.0.2.7"},
      {"through a trusted proxy", "127.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"through two trusted proxies", "127.0.0.1", {"198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"a forged entry left of the real client", "127.0.0.1", {"203.0.113.9, 198.51.100.1"}, "198.51.100.1"},
      {"headers joined in order", "127.0.0.1", {"203.0.113.9", "198.51.100.1,10.0.0.1"}, "198.51.100.1"},
      {"every hop trusted", "127.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},
      {"a malformed hop ends the walk", "127.0.0.1", {"198.51.100.1, garbage, 10.0.0.1"}, "10.0.0.1"},
      {"trusted proxy, no header", "127.0.0.1", {}, "127.0.0.1"},
      {"IPv6 client through an IPv6 proxy", "2001:db8::1", {"2001:db8:ffff::1, 2a00::5"}, "2a00::5"},
      {"IPv4-mapped client", "127.0.0.1", {"::ffff:198.51.100.4"}, "198.51.100.4"},
      // Entries with the port they came from, IPv6 addresses in brackets.
      {"IPv4 client with a port", "127.0.0.1", {"203.0.113.7:5123"}, "203.0.113.7"},
      {"IPv6 client in brackets with a port", "127.0.0.1", {"[2a00::5]:443"}, "2a00::5"},
      {"IPv6 client in brackets", "127.0.0.1", {"[2a00::5]"}, "2a00::5"},
      {"trusted hops with ports are passed", "127.0.0.1", {"198.51.100.1:1000, 10.1.2.3:80, [2001:db8::9]:8443"},
       "198.51.100.1"},
      {"an unbracketed IPv6 address has no port", "127.0.0.1", {"2a00::5:443"}, "2a00::5:443"},
      // Entries that name no address end the walk at the last hop read.
      {"unknown", "127.0.0.1", {"198.51.100.1, unknown"}, "127.0.0.1"},
      {"unknown behind a trusted hop", "127.0.0.1", {"unknown, 10.1.2.3:80"}, "10.1.2.3"},
      {"a port out of range", "127.0.0.1", {"203.0.113.7:65536"}, "127.0.0.1"},
      {"an empty port", "127.0.0.1", {"203.0.113.7:"}, "127.0.0.1"},
      {"a port that is no number", "127.0.0.1", {"203.0.113.7:+80"}, "127.0.0.1"},
      {"IPv4 in brackets", "127.0.0.1", {"[203.0.113.7]:80"}, "127.0.0.1"},
      {"no closing bracket", "127.0.0.1", {"[2a00::5:443"}, "127.0.0.1"},
      {"text after the brackets", "127.0.0.1", {"[2a00::5]443"}, "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientAddress(from(c.peer, c.forwarded), *trusted), c.want) << c.name;
  // With no trusted networks even a loopback peer is taken at its own address and the header is
  // ignored.
  EXPECT_EQ(clientAddress(from("127.0.0.1", {"198.51.100.1"}), {}), "127.0.0.1") << "nobody trusted";
}

// One bad entry, a trailing comma included, makes the whole list fail, while empty or blank text
// is a valid list of no networks. In the table nullopt stands for a list that must be rejected.
TEST(ClientAddress, ProxyListsParseWholeOrNotAtAll) {
  struct Case {
    std::string text;
    std::optional<size_t> networks;
  } cases[] = {
      {"", 0},
      {" ", 0},
      {"127.0.0.1", 1},
      {"10.0.0.0/8,192.168.0.0/16", 2},
      {" 10.0.0.0/8 , ::1 ", 2},
      {"2001:db8::/32", 1},
      {"10.0.0.0/33", std::nullopt},
      {"10.0.0.0/", std::nullopt},
      {"10.0.0.0/8,", std::nullopt},
      {"localhost", std::nullopt},
      {"10.0.0.0/8;192.168.0.0/16", std::nullopt},
      {"10.0.0.1/+8", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseIPNetworks(c.text);
    EXPECT_EQ(got.has_value(), c.networks.has_value()) << c.text;
    // Sizes are compared only when both sides hold a value; a mismatch in presence was already
    // reported above, and dereferencing an empty optional would be undefined.
    if (got && c.networks) {
      EXPECT_EQ(got->size(), *c.networks) << c.text;
    }
  }
  auto n = parseIPNetwork("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->contains(*parseIPAddress("10.200.0.1")));
  EXPECT_FALSE(n->contains(*parseIPAddress("11.0.0.1")));
  // An IPv4-mapped IPv6 address is matched by the IPv4 address it carries, so the mapped forms
  // give the same answers as the plain ones.
  EXPECT_FALSE(n->contains(*parseIPAddress("::ffff:11.0.0.1")));
  EXPECT_TRUE(n->contains(*parseIPAddress("::ffff:10.0.0.1")));
}

}  // namespace
}  // namespace stowage::httpapi
