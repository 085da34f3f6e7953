/*
 * Gathers metrics and renders them as Prometheus text. Collectors register by pointer in one
 * process-wide list under a mutex; a scrape through exposition() walks that list in registration
 * order, letting each append its lines to one string, and then adds figures read from /proc.
 * Histograms are updated with relaxed atomics while a scrape may be reading them, so the output is
 * a close view and not an exact snapshot.
 */
#include "internal/base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

namespace stowage::metrics {
namespace {

std::atomic<bool> collecting{false};

struct Registry {
  std::mutex mu;
  std::vector<const Collector*> collectors;
};

// A local static is built on first use, so collectors that are static objects elsewhere can
// register whatever the initialisation order of the source files.
Registry& registry() {
  static Registry r;
  return r;
}

std::string number(double v) {
  char buf[64];
  // Fifteen significant digits print 0.0025 as 0.0025, without binary rounding noise.
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

std::string seconds(uint64_t nanos) { return number(static_cast<double>(nanos) / 1e9); }

void writeValue(std::string& out, std::string_view name, std::string_view help, std::string_view type, double v) {
  writeHeader(out, name, help, type);
  out.append(name).append(" ").append(number(v)).append("\n");
}

// The process_* metrics every Prometheus client library exports, from /proc.
void writeProcess(std::string& out) {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses and may itself hold spaces or a ')', so
  // splitting starts after the last one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return;
  // Fields from the third on ("state"), numbered from 0 here.
  std::vector<std::string> f;
  std::istringstream rest(stat.substr(close + 2));
  for (std::string field; rest >> field;) f.push_back(field);
  if (f.size() < 22) return;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // An index here is the proc(5) field number minus 3: utime, field 14, is f[11]. Both values are
  // clock ticks: 250 at 100 per second make 2.5 s.
  const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;  // utime + stime
  const double threads = std::stod(f[17]);
  const double startTicks = std::stod(f[19]);
  const double virtualBytes = std::stod(f[20]);
  const double residentBytes = std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE));

  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);)
    if (line.starts_with("btime ")) bootTime = std::stod(line.substr(6));

  double fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++fds;
    ::closedir(d);
    --fds;  // the directory's own descriptor
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);

  writeValue(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter", cpu);
  writeValue(out, "process_open_fds", "Number of open file descriptors.", "gauge", fds);
  writeValue(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge",
             static_cast<double>(lim.rlim_cur));
  writeValue(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", virtualBytes);
  writeValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", residentBytes);
  writeValue(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
             bootTime + startTicks / ticks);
  writeValue(out, "process_threads", "Number of OS threads in the process.", "gauge", threads);
}

}  // namespace

bool enabled() { return collecting.load(std::memory_order_relaxed); }
void enable() { collecting.store(true, std::memory_order_relaxed); }

void Histogram::observe(std::chrono::nanoseconds d) {
  const double s = static_cast<double>(d.count()) / 1e9;
  // Ends at the first bound not below s: 3 ms passes 0.001 and 0.0025 and stops at 0.005, index 2.
  // A duration equal to a bound belongs to it, and one above 60 s lands in the extra last slot.
  size_t i = 0;
  while (i < kBuckets && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration would wrap to a huge unsigned sum, so it adds zero.
  sumNanos_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, d.count())), std::memory_order_relaxed);
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
  std::string prefix = labels.empty() ? "" : std::string(labels) + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBuckets; ++i) {
    // Buckets are stored separately and summed here, since "le" means at most: stored counts 2, 0,
    // 3 are written as 2, 2, 5.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    out.append(name).append("_bucket{").append(prefix);
    out.append("le=\"").append(i < kBuckets ? number(kBounds[i]) : "+Inf").append("\"} ");
    out.append(std::to_string(cumulative)).append("\n");
  }
  std::string braces = labels.empty() ? "" : "{" + std::string(labels) + "}";
  out.append(name).append("_sum").append(braces).append(" ").append(seconds(sumNanos_.load())).append("\n");
  // The count is the buckets' total, so that the two never disagree within
  // one scrape.
  out.append(name).append("_count").append(braces).append(" ").append(std::to_string(cumulative)).append("\n");
}

void add(const Collector* c) {
  std::lock_guard lk(registry().mu);
  // Only the pointer is kept and nothing here removes it, so the collector must outlive every
  // later scrape.
  registry().collectors.push_back(c);
}

void writeHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string label(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append("=\"");
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

void Single::write(std::string& out) const { writeValue(out, name_, help_, type_, read_()); }

std::string exposition() {
  std::string out;
  {
    // Held while the collectors write, so a write() that calls add() would deadlock.
    std::lock_guard lk(registry().mu);
    for (const Collector* c : registry().collectors) c->write(out);
  }
  writeProcess(out);
  return out;
}

}  // namespace stowage::metrics
