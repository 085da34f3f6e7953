#pragma once
// Headers that limit what a browser does with an answer. Every answer: no
// content sniffing, no Referer to wherever its page links (a presigned
// address in a Referer would leak). The web application's page and files:
// no framing and a content security policy that allows only what the built
// application loads. API answers (JSON, errors, download redirects) and the
// redirects to a path's clean form: never cached. The web application's
// files get no caching header.
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// The fields of every answer, which the server puts on each answer it
// writes, its own refusals included (ServerOptions::answerHeaders): those of
// the service's port and those of the metrics listener alike.
[[nodiscard]] http::Headers commonHeaders();
void addPageHeaders(http::ResponseWriter& w);
void addAPIHeaders(http::ResponseWriter& w);

}  // namespace stowage::httpapi
