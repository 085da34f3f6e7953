#pragma once
// The text of schema.sql, compiled into the program (see CMakeLists.txt here).

namespace stowage::store {

// NUL-terminated.
extern const char kSchema[];

}  // namespace stowage::store
