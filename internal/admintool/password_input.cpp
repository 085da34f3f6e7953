#include "internal/admintool/password_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace stowage::admintool {
namespace {

// The terminal's settings while echo is off, so that a signal that ends the
// program leaves the terminal as it found it.
struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void restoreAndReraise(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Turns echo off for its lifetime.
class NoEcho {
 public:
  NoEcho() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::sigaction(sig, &sa, nullptr);
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    echoOff = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~NoEcho() {
    if (echoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    echoOff = 0;
  }
  NoEcho(const NoEcho&) = delete;
  NoEcho& operator=(const NoEcho&) = delete;
};

// One line of standard input without its line end ("\n" or "\r\n"); the
// end of input ends the line too. Unbuffered, so nothing past the line is
// read.
Result<std::string> readLine() {
  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("чтение пароля: ") + std::strerror(errno));
    }
    if (n == 0 || c == '\n') break;
    line.push_back(c);
    // Longer than any password a hash can take: stop holding it.
    if (line.size() > 4096) return fail("чтение пароля: строка слишком длинная");
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

// Echo goes off before the prompt shows, so nothing typed after it is
// echoed; input typed ahead is kept.
Result<std::string> ask(const char* prompt) {
  NoEcho quiet;
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  return readLine();
}

}  // namespace

Result<std::string> readNewPassword() {
  if (!::isatty(STDIN_FILENO)) return readLine();
  auto first = ask("Новый пароль: ");
  if (!first) return first;
  auto second = ask("Повторите пароль: ");
  if (!second) return second;
  if (*first != *second) return fail("пароли не совпадают");
  return first;
}

}  // namespace stowage::admintool
