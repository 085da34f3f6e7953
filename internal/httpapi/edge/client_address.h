#pragma once
// Who sent a request: the connection's peer, or, when that peer is a
// trusted proxy, the client that X-Forwarded-For names.
#include <span>
#include <string>

#include "internal/base/netaddr.h"
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// The peer's address unless it lies in `trusted`. Otherwise the addresses of
// every X-Forwarded-For header, in order, are read from the right (the hop
// nearest to us) and the first one outside `trusted` is the client: each
// trusted proxy vouches only for the hop before it. An entry may carry a
// port, an IPv6 address then in brackets (192.0.2.7:5123, [2001:db8::1]:443,
// [2001:db8::1]); the port is dropped. When every listed hop is trusted, the
// leftmost is the client; an entry that names no address ("unknown") ends
// the walk at the last hop that was read. Nothing in the header counts when the peer is not
// trusted, so a forged header from anywhere else is ignored.
[[nodiscard]] std::string clientAddress(const http::Request& r, std::span<const IPNetwork> trusted);

}  // namespace stowage::httpapi
