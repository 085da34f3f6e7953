#pragma once
// A system error's message as the tail of the server's own texts
// ("listen on :8080: bind: address already in use"): in lower case, since it
// follows a colon. Private to the server.
#include <boost/system/error_code.hpp>
#include <string>

namespace stowage::http {

inline std::string sysMessage(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // "Address already in use" loses its capital; an acronym ("EOF") keeps it.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z'))
    m[0] = static_cast<char>(m[0] + 32);
  return m;
}

}  // namespace stowage::http
