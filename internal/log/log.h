#pragma once
// The process-wide logger: one JSON object per line on standard output,
//   {"time":"<RFC 3339, local zone>","level":"INFO","msg":"...",<attributes>}
// with the attributes in call order. Each line goes out whole with a single
// locked write, so lines from concurrent threads never interleave.
//
//   log::info("сервер запущен", {{"addr", ":8080"}});
//   log::error("листинг файлов", {{"err", err}});
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"

namespace stowage::log {

// An attribute value: text (a JSON string), an integer or a fraction (a JSON
// number), a boolean, or an error (written as its text).
class Value {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, bool, double>;

  Value(std::string_view text) : v_(std::string(text)) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(const std::string& text) : v_(text) {}
  Value(const Error& err) : v_(err.text()) {}
  Value(bool b) : v_(b) {}
  // Written with three decimals (a duration in milliseconds).
  Value(double d) : v_(d) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<int64_t>(n);
    else
      v_ = static_cast<uint64_t>(n);
  }

  const Variant& get() const { return v_; }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

void info(std::string_view msg, Attrs attrs = {});
// The same with attributes gathered at run time.
void info(std::string_view msg, std::span<const Attr> attrs);
void warn(std::string_view msg, Attrs attrs = {});
void error(std::string_view msg, Attrs attrs = {});

}  // namespace stowage::log
