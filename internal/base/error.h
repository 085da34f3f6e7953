#pragma once
// Errors are values: a text plus an optional cause. Wrapping keeps the cause
// reachable, so callers can ask whether a sentinel error sits anywhere in the
// chain (`is`), while the text reads "outer: inner: innermost".
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace stowage {

class Error {
 public:
  // A new error with its own text and no cause. Sentinels are made this way
  // once and compared by identity.
  static Error make(std::string text);
  // "msg: <cause text>", with the cause kept for `is`.
  static Error wrap(std::string_view msg, const Error& cause);
  // An error of the sentinel's kind with a text of its own (a library's
  // message): `is(kind)` holds, and the text is exactly `text`.
  static Error ofKind(const Error& kind, std::string text);

  const std::string& text() const { return node_->text; }
  // The wrapped error, if any.
  std::optional<Error> cause() const;
  // True when this error or any error it wraps is `target` itself.
  bool is(const Error& target) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or the error that took its place. Marked [[nodiscard]], and the
// build turns a dropped one into an error: a failure nobody looked at is a
// failure reported as success.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return fail(Error::make(std::move(text))); }

}  // namespace stowage
