// stowage-admin: backup, password reset and checks of an installation.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "internal/admintool/admintool.h"

int main(int argc, char** argv) {
  // Errors are values; this only keeps a fault's report to one line.
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return stowage::admintool::run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stowage-admin: внутренняя ошибка: %s\n", e.what());
    return 1;
  }
}
