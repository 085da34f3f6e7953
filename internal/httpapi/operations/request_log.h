#pragma once
// What operators see of the traffic: the request log (one "request" line per
// finished request) and the HTTP metrics, both fed by the server's observer.
#include <memory>
#include <vector>

#include "internal/base/netaddr.h"
#include "internal/httpserver/observer.h"

namespace stowage::httpapi {

// An observer that writes the request log when `logRequests` and counts the
// HTTP metrics when `countMetrics`; nothing when neither is asked for. The
// log's client is the peer, or whom a peer in `trustedProxies` names.
std::shared_ptr<http::Observer> requestObserver(bool logRequests, bool countMetrics,
                                                std::vector<IPNetwork> trustedProxies);

}  // namespace stowage::httpapi
