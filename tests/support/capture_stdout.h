#pragma once
// What a piece of code writes to standard output (where the log goes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace stowage::testing {

// Runs `fn` with descriptor `fd` (standard output or error) going into a
// pipe; returns what was written to it. A pipe, unlike a regular file, lets
// large concurrent writes mix.
inline std::string captureOutput(int fd, const std::function<void()>& fn) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  std::string out;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  });
  const int saved = dup(fd);
  dup2(fds[1], fd);
  close(fds[1]);
  fn();
  dup2(saved, fd);  // closes the pipe's last write end: the reader sees its end
  close(saved);
  reader.join();
  close(fds[0]);
  return out;
}

inline std::string captureStdout(const std::function<void()>& fn) { return captureOutput(STDOUT_FILENO, fn); }

}  // namespace stowage::testing
