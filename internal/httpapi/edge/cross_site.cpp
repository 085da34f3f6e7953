/*
 * Decides from the request's method and headers alone whether a browser sent it for another site.
 * Sec-Fetch-Site settles the matter when present; otherwise each Origin is compared with Host
 * after both are brought to one form.
 */
#include "internal/httpapi/edge/cross_site.h"

#include <algorithm>
#include <string>

#include "internal/base/text.h"

namespace stowage::httpapi {

namespace {

bool hasControl(std::string_view v) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass for
  // control characters.
  return std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// host[:port] in lower case, without the scheme's default port.
std::string authorityOf(std::string_view hostPort, std::string_view scheme) {
  std::string a = lowerASCII(hostPort);
  std::string_view defaultPort = scheme == "https" ? ":443" : ":80";
  if (a.ends_with(defaultPort)) a.resize(a.size() - defaultPort.size());
  return a;
}

// Whether an Origin value ("scheme://host[:port]") names the host of Host.
bool sameHost(std::string_view origin, std::string_view host) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = lowerASCII(origin.substr(0, sep));
  std::string_view hostPort = origin.substr(sep + 3);
  if (hostPort.empty() || hostPort.find_first_of("/?#@ ") != std::string_view::npos) return false;
  return authorityOf(hostPort, scheme) == authorityOf(host, scheme);
}

}  // namespace

bool isCrossSite(const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return false;
  auto fetchSite = r.headers.values("Sec-Fetch-Site");
  for (auto v : fetchSite)
    if (hasControl(v) || !(v == "same-origin" || v == "none")) return true;
  // Every value was acceptable, so Origin is not consulted.
  if (!fetchSite.empty()) return false;
  auto origins = r.headers.values("Origin");
  if (origins.empty()) return false;
  std::string_view host = r.headers.get("Host").value_or("");
  for (auto v : origins)
    if (hasControl(v) || v == "null" || !sameHost(v, host)) return true;
  return false;
}

}  // namespace stowage::httpapi
