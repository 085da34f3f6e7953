#pragma once
// Metrics in the Prometheus text format. Counters, gauges and duration
// histograms are atomics updated where things happen; families give one
// metric per combination of label values, which callers keep bounded (route
// patterns, operation names, status classes: never paths or user names).
// Collection is off until enable() (a metrics listener reads them), so an
// installation without one pays a relaxed load per event.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stowage::metrics {

bool enabled();
void enable();

class Counter {
 public:
  void add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// Durations, in buckets from 1 ms to 60 s.
class Histogram {
 public:
  static constexpr double kBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                       0.5,   1,      2.5,   5,    10,    30,    60};
  static constexpr size_t kBuckets = std::size(kBounds);

  void observe(std::chrono::nanoseconds d);
  // The text lines of this histogram under `name` with `labels` ("a=\"x\"" or
  // empty) before its own "le".
  void write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::atomic<uint64_t> buckets_[kBuckets + 1] = {};  // the last one: above every bound
  std::atomic<uint64_t> sumNanos_{0};
};

// Something the registry writes out at each scrape.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void write(std::string& out) const = 0;
};

// Registers a collector for the life of the process.
void add(const Collector* c);

// The whole exposition: every registered family, then the process_* metrics
// read from /proc.
std::string exposition();

// Appends `# HELP` and `# TYPE` lines.
void writeHeader(std::string& out, std::string_view name, std::string_view help, std::string_view type);
// `name="value"` with the value escaped as the text format wants.
std::string label(std::string_view name, std::string_view value);

// A family of metrics of one kind (Counter, Gauge, Histogram) told apart by
// label values. Made once, as a static, and kept for the life of the process.
template <class M>
class Family : public Collector {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(labels)) {
    add(this);
  }

  // The metric of these label values (as many as there are label names).
  M& with(std::initializer_list<std::string_view> values) {
    std::string key;
    for (auto v : values) key.append(v).push_back('\x1f');
    {
      std::shared_lock lk(mu_);
      if (auto it = metrics_.find(key); it != metrics_.end()) return *it->second;
    }
    std::unique_lock lk(mu_);
    auto& slot = metrics_[key];
    if (!slot) {
      slot = std::make_unique<Entry>();
      size_t i = 0;
      for (auto v : values) {
        if (i) slot->labels.push_back(',');
        slot->labels += label(labels_.at(i++), v);
      }
    }
    return *slot;
  }

  void write(std::string& out) const override {
    writeHeader(out, name_, help_, kType);
    std::shared_lock lk(mu_);
    for (const auto& [key, m] : metrics_) writeOne(out, *m);
  }

 private:
  struct Entry : M {
    std::string labels;
  };
  static constexpr std::string_view kType = std::is_same_v<M, Counter> ? "counter"
                                            : std::is_same_v<M, Gauge> ? "gauge"
                                                                        : "histogram";
  void writeOne(std::string& out, const Entry& m) const {
    if constexpr (std::is_same_v<M, Histogram>) {
      m.write(out, name_, m.labels);
    } else {
      out.append(name_).append("{").append(m.labels).append("} ").append(std::to_string(m.value())).append("\n");
    }
  }

  std::string name_, help_;
  std::vector<std::string> labels_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> metrics_;
};

// One metric without labels, or one whose value is read at each scrape.
class Single : public Collector {
 public:
  Single(std::string name, std::string help, std::string type, std::function<double()> read)
      : name_(std::move(name)), help_(std::move(help)), type_(std::move(type)), read_(std::move(read)) {
    add(this);
  }
  void write(std::string& out) const override;

 private:
  std::string name_, help_, type_;
  std::function<double()> read_;
};

// A counter or gauge without labels that registers itself.
template <class M>
class Plain : public M {
 public:
  Plain(std::string name, std::string help)
      : single_(std::move(name), std::move(help), std::is_same_v<M, Counter> ? "counter" : "gauge",
                [this] { return static_cast<double>(this->value()); }) {}

 private:
  Single single_;
};

// A histogram without labels that registers itself.
class PlainHistogram : public Histogram, public Collector {
 public:
  PlainHistogram(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) { add(this); }
  void write(std::string& out) const override {
    writeHeader(out, name_, help_, "histogram");
    Histogram::write(out, name_, "");
  }

 private:
  std::string name_, help_;
};

}  // namespace stowage::metrics
