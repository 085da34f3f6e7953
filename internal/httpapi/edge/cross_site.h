#pragma once
// Requests that a browser sends on behalf of another site. The session
// cookie (SameSite=Lax) still travels with requests from another origin of
// the same site (another port of the host, a sibling sub-domain), so a page
// there could otherwise act with the signed-in user's rights.
#include <string_view>

#include "internal/httpserver/http.h"

namespace stowage::httpapi {

inline constexpr std::string_view kCrossSiteRefusal = "запрос с другого сайта";

// True for a request that changes state (any method but GET, HEAD and
// OPTIONS) and that a browser marks as coming from elsewhere:
// Sec-Fetch-Site other than "same-origin" or "none"; or, without it, an
// Origin that is "null", unreadable or names another host than Host. A
// request with neither header does not come from a browser and passes, as
// do the web application's own. Control characters in either header refuse.
[[nodiscard]] bool isCrossSite(const http::Request& r);

}  // namespace stowage::httpapi
