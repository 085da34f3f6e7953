#pragma once
// Driving handlers without a connection: a request as the server hands it
// to a handler, made from a method and a request-target, a body read from a
// string, and the answer a handler gives.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/task.h"

#include "internal/httpserver/http.h"

namespace stowage::testing {

inline http::Request requestFor(std::string method, std::string_view target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string_view::npos) r.rawQuery = target.substr(q + 1);
  return r;
}

// A body that gives `chunk` bytes of `s` per read.
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string s, size_t chunk = 3) : data_(std::move(s)), chunk_(chunk) {}
  void startRead(std::span<char> buf, Completion<Result<size_t>> done) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    done(n);
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

inline http::Request makeRequest(std::string method, std::string target, StringBody* body = nullptr) {
  http::Request r = requestFor(std::move(method), target);
  r.body = body;
  return r;
}

struct Answer {
  int status;
  std::string location, contentType, body;
  http::ResponseWriter w;
};

// Runs the handler to its end and collects its answer.
inline Answer run(const http::Handler& h, http::Request r) {
  http::ResponseWriter w;
  blockOn(h(w, r));
  return Answer{w.status(), std::string(w.headers().get("Location").value_or("")),
                std::string(w.headers().get("Content-Type").value_or("")), std::string(w.body()), w};
}

}  // namespace stowage::testing
