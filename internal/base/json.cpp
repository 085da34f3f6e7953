/*
 * Builds JSON text by appending to one string. Keys, values and opening brackets first go through
 * separate(), which settles the comma from a flag per open container and a mark left by the last
 * key; closing brackets skip it and drop their container's flag.
 */
#include "internal/base/json.h"

#include "internal/base/text.h"

namespace stowage {

void JsonWriter::separate() {
  // A value directly after its key takes no comma, since the key already placed it: in
  // {"a":1,"b":2} the comma comes from the second key call.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Needs a matching begin call: popping an empty vector is undefined.
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  out_.push_back('"');
  appendJSONString(out_, k, escapeHTML_);
  out_ += "\":";
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view s) {
  separate();
  out_.push_back('"');
  appendJSONString(out_, s, escapeHTML_);
  out_.push_back('"');
  return *this;
}

JsonWriter& JsonWriter::value(int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::value(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::value(const Time& t) { return value(std::string_view(formatRFC3339(t))); }

JsonWriter& JsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

}  // namespace stowage
