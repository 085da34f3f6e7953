#pragma once
// Randomness from the system's secure source and digests.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stowage {

// n bytes from getrandom(2).
Result<std::vector<unsigned char>> randomBytes(size_t n);
// Lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view data);

}  // namespace stowage
