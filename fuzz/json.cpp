// The JSON body reader, for the body of each route that reads one. Input:
// one byte choosing the route's record (low two bits) and the size of each
// read of the body, then the body.
//
// Invariants: the outcome does not depend on how the body arrives (in reads
// of the chosen size, or whole), and every text filled in is valid UTF-8.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/require.h"
#include "internal/base/text.h"
#include "internal/httpapi/routing/respond.h"

namespace {

using stowage::fuzz::require;
namespace http = stowage::http;
using stowage::httpapi::JSONField;

// A body that delivers at most `step` bytes per read, as a socket would.
class MemoryBody : public http::BodyReader {
 public:
  MemoryBody(std::string_view bytes, size_t step) : bytes_(bytes), step_(step) {}

 protected:
  void startRead(std::span<char> buf, stowage::Completion<stowage::Result<size_t>> done) override {
    size_t n = std::min({buf.size(), step_, bytes_.size()});
    std::copy_n(bytes_.data(), n, buf.data());
    bytes_.remove_prefix(n);
    done(n);
  }

 private:
  std::string_view bytes_;
  size_t step_;
};

// The members of every route's body record; each route reads some of them.
struct Record {
  std::string username, password, role, name;
  int64_t userId = 0, level = 0;
  bool operator==(const Record&) const = default;
};

std::vector<JSONField> fieldsOf(int route, Record& rec) {
  switch (route) {
    case 0:  // sign-in
      return {{"username", &rec.username}, {"password", &rec.password}};
    case 1:  // account creation
      return {{"username", &rec.username}, {"password", &rec.password}, {"role", &rec.role}};
    case 2:  // folder creation, upload address
      return {{"name", &rec.name}};
    default:  // permission change
      return {{"userId", &rec.userId}, {"level", &rec.level}};
  }
}

std::optional<Record> decode(int route, std::string_view body, size_t step) {
  MemoryBody reader(body, step);
  http::Request r;
  r.method = "POST";
  r.body = &reader;
  Record rec;
  if (!stowage::blockOn(stowage::httpapi::readJSON(r, fieldsOf(route, rec)))) return std::nullopt;
  return rec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int route = data[0] & 3;
  size_t step = 1 + (data[0] >> 2);  // 1 to 64 bytes per read
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto piecewise = decode(route, body, step);
  auto whole = decode(route, body, body.size() + 1);
  require(piecewise.has_value() == whole.has_value(), "the outcome depends on how the body arrives");
  if (!whole) return 0;
  require(*piecewise == *whole, "the record depends on how the body arrives");
  for (const std::string* text : {&whole->username, &whole->password, &whole->role, &whole->name})
    require(stowage::validUTF8(*text), "a text that is not valid UTF-8");
  return 0;
}
