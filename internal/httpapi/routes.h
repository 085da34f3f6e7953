#pragma once
// The one request handler of the service: the API route table, the health
// probe and the web application for every other request.
#include "internal/config/config.h"
#include "internal/httpserver/http.h"
#include "internal/s3store/s3store.h"
#include "internal/store/store.h"

namespace stowage::httpapi {

http::Handler NewRouter(store::Store& st, s3store::Client& objects, const config::Config& cfg);

}  // namespace stowage::httpapi
