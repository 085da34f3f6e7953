#pragma once
// Runs the real executable as a child process with a chosen environment and
// working directory, and reads its log lines from standard output.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stowage::testing {

// A port for a server that binds it later, chosen at random below the
// kernel's ephemeral range (20000 up to its low end), where no outgoing
// connection takes its local port, and free a moment ago: it could be bound
// on every address. (A port the system picks for a bind to port 0 comes from
// the ephemeral range, and once let go any outgoing connection may take it
// before the server binds it.) scripts/pg-local and scripts/s3-local choose
// their ports the same way.
inline uint16_t freePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  thread_local std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    // An unusual range that starts low leaves the space above it instead.
    const int port = low > 20000 ? std::uniform_int_distribution<int>(20000, low - 1)(rng)
                                 : std::uniform_int_distribution<int>(61000, 64999)(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return static_cast<uint16_t>(port);
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

// The TCP ports process `pid` listens on, on any address.
inline std::set<uint16_t> listeningPorts(pid_t pid) {
  namespace fs = std::filesystem;
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code readErr;
    std::string target = fs::read_symlink(fd.path(), readErr).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/net/tcp6", "/net/tcp"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode))
        ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

class Process {
 public:
  Process(const std::string& binary, const std::map<std::string, std::string>& env, const std::string& cwd,
          const std::vector<std::string>& args = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      std::vector<std::string> vars;
      for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
      std::vector<char*> envp;
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::vector<char*> argv{const_cast<char*>(binary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Process() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    ::close(fd_);
  }
  Process(const Process&) = delete;

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Reads output until a line containing `needle` arrives; false on timeout
  // or end of output.
  bool waitForLine(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = 0;
    for (;;) {
      for (; seen < lines_.size(); ++seen)
        if (lines_[seen].find(needle) != std::string::npos) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
  }

  // Waits for the exit and returns the status (or -signal); reads all output.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
      ;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      ::usleep(10'000);
    }
  }

  const std::vector<std::string>& lines() const { return lines_; }
  // Takes in what has arrived and writes every line to standard error:
  // what a failed test shows of the service it ran.
  void printLines() {
    waitForLine("no such line", std::chrono::milliseconds(200));
    for (const auto& l : lines_) std::fprintf(stderr, "service: %s\n", l.c_str());
  }

 private:
  // Reads what is available; false at end of output or timeout.
  bool readSome(std::chrono::milliseconds timeout) {
    if (timeout.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Starts a server with launch(port) on a port of freePort's choosing and
// waits until it listens there. A server whose bind failed because the port
// was taken between the choice and the bind is started again on another
// port, five times in all at most. Gives the last process started, whatever
// became of it (the caller's checks tell), and sets `port` to its port.
inline std::unique_ptr<Process> startListening(const std::function<std::unique_ptr<Process>(uint16_t)>& launch,
                                               uint16_t& port,
                                               std::chrono::milliseconds patience = std::chrono::seconds(30)) {
  for (int attempt = 1;; ++attempt) {
    port = freePort();
    std::unique_ptr<Process> p = launch(port);
    // The service says it starts before it binds.
    if (!p->waitForLine("сервер запущен", patience)) return p;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < deadline) {
      if (listeningPorts(p->pid()).contains(port)) return p;
      taken = p->waitForLine("address already in use", std::chrono::milliseconds(20));
      if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!taken || attempt == 5) return p;
    std::fprintf(stderr, "port %u was taken before the service bound it; starting it again on another\n", port);
  }
}

}  // namespace stowage::testing
