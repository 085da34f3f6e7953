#pragma once
// The web application built into the executable.
#include "internal/httpserver/http.h"

namespace stowage::httpapi {

// Serves the built web application, with its entry page for every path that
// names no file.
http::Handler uiHandler();

}  // namespace stowage::httpapi
