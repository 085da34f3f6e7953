/*
 * Keeps an error as an immutable node holding its text and a link to its cause, so wrapping puts a
 * new node in front and copies share the chain.
 */
#include "internal/base/error.h"

namespace stowage {

Error Error::make(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr}));
}

Error Error::wrap(std::string_view msg, const Error& cause) {
  std::string text;
  text.reserve(msg.size() + 2 + cause.text().size());
  text.append(msg).append(": ").append(cause.text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_}));
}

Error Error::ofKind(const Error& kind, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), kind.node_}));
}

std::optional<Error> Error::cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

bool Error::is(const Error& target) const {
  // Compares node addresses, not texts: two errors made separately from the same text do not
  // match.
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

}  // namespace stowage
