#pragma once
#include <vector>

#include "internal/httpapi/webapp/static.h"

namespace stowage::httpapi {

// The built web application, compiled into the executable (generated).
const std::vector<EmbeddedFile>& distFiles();

}  // namespace stowage::httpapi
