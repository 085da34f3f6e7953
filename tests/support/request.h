#pragma once
// A request as the server hands it to a handler, made from a method and a
// request-target, for driving handlers without a connection.
#include <string>
#include <string_view>

#include "internal/httpserver/http.h"

namespace stowage::testing {

inline http::Request requestFor(std::string method, std::string_view target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

}  // namespace stowage::testing
