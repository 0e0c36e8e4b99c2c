/*
 * Builds errors as immutable nodes linked by shared pointers, so wrapping an error shares its node
 * and identity checks still find it.
 */
#include "base/result.h"

namespace quorvel {

Err Err::New(std::string text) {
  return Err(std::make_shared<const Node>(Node{std::move(text), nullptr, {}}));
}

Err Err::Wrap(std::string_view prefix, const Err& cause) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return WithCause(std::move(text), cause);
}

Err Err::WithCause(std::string text, const Err& cause) {
  return Err(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

std::optional<Err> Err::cause() const {
  if (!node_->cause) return std::nullopt;
  return Err(node_->cause);
}

bool is(const Err& err, const Err& target) {
  // Compares node addresses while walking the causes, so two separately made errors with equal
  // text do not match.
  for (const Err::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace quorvel
