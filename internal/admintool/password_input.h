#pragma once
// Reads a new password from standard input: from a terminal without echo,
// asked twice; from a pipe or file, its first line.
#include <string>

#include "internal/base/error.h"

namespace stowage::admintool {

Result<std::string> readNewPassword();

}  // namespace stowage::admintool
