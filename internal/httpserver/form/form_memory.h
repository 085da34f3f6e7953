#pragma once
// The memory that upload forms share for file content and values, so that
// many forms arriving at once cannot hold more than a limit between them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace stowage::http {

class FormLease;

// The limit and what the forms alive hold of it. Each form gives back what
// it took when the last of its parts is gone.
class FormMemory {
 public:
  explicit FormMemory(int64_t limit) : limit_(limit) {}
  FormMemory(const FormMemory&) = delete;
  FormMemory& operator=(const FormMemory&) = delete;
  // What the forms alive hold now.
  int64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  friend class FormLease;
  [[nodiscard]] bool take(int64_t n);
  void give(int64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  const int64_t limit_;
  std::atomic<int64_t> held_{0};
};

// What one form holds of a FormMemory, shared by the form's reader, the form
// and its parts in memory; given back whole when the last of them goes.
class FormLease {
 public:
  // shared null: no shared limit, only the count.
  explicit FormLease(std::shared_ptr<FormMemory> shared) : shared_(std::move(shared)) {}
  FormLease(const FormLease&) = delete;
  FormLease& operator=(const FormLease&) = delete;
  ~FormLease() { giveBack(held_); }

  // False, taking nothing, when the shared limit would be passed.
  [[nodiscard]] bool take(int64_t n) {
    if (shared_ && !shared_->take(n)) return false;
    held_ += n;
    return true;
  }
  void giveBack(int64_t n) {
    if (shared_) shared_->give(n);
    held_ -= n;
  }

 private:
  std::shared_ptr<FormMemory> shared_;
  int64_t held_ = 0;
};

}  // namespace stowage::http
