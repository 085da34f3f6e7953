#pragma once
// The invariants of the fuzz targets. A broken one aborts, so that the fuzzer
// keeps the input as a crash and the corpus replay fails on it.
#include <cstdio>
#include <cstdlib>
#include <source_location>

namespace stowage::fuzz {

inline void require(bool holds, const char* what, std::source_location at = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: invariant broken: %s\n", at.file_name(), static_cast<unsigned>(at.line()), what);
  std::abort();
}

}  // namespace stowage::fuzz
