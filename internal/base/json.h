#pragma once
// A compact JSON text builder. Commas are placed automatically; callers are
// responsible for the shape (members only inside objects, keys before values).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace stowage {

class JsonWriter {
 public:
  // escapeHTML: write '<', '>' and '&' as \u003c, \u003e and \u0026.
  explicit JsonWriter(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& value(std::string_view s);
  JsonWriter& value(const char* s) { return value(std::string_view(s)); }
  JsonWriter& value(int64_t n);
  JsonWriter& value(int n) { return value(static_cast<int64_t>(n)); }
  JsonWriter& value(bool b);
  JsonWriter& value(const Time& t);
  JsonWriter& null();
  // Inserts an already encoded JSON value.
  JsonWriter& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool afterKey_ = false;
  bool escapeHTML_;
};

}  // namespace stowage
