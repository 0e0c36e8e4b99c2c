// Error values and results shared by every module.
//
// An `Err` is an immutable, cheaply copied error: its text, an optional
// wrapped cause (the chain a "context: %w" text builds), and an optional typed
// payload. Sentinel errors are compared by identity anywhere in the chain
// (`is`), typed payloads are found anywhere in the chain (`as<T>`).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

class Err {
 public:
  // A new error with this text and nothing wrapped.
  static Err New(std::string text);
  // "prefix: <cause text>", with the cause kept in the chain.
  static Err Wrap(std::string_view prefix, const Err& cause);
  // A fully composed text that embeds the cause's text, with the cause kept in
  // the chain (for compositions other than a prefix).
  static Err WithCause(std::string text, const Err& cause);
  // A new error carrying a typed payload, found later with as<T>().
  template <typename T>
  static Err WithPayload(std::string text, T payload) {
    return Err(std::make_shared<const Node>(Node{std::move(text), nullptr, std::any(std::move(payload))}));
  }

  const std::string& text() const { return node_->text; }
  // The wrapped error, if any.
  std::optional<Err> cause() const;

  // Same error value (identity, not text).
  bool operator==(const Err& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Err(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;

  friend bool is(const Err& err, const Err& target);
  template <typename T>
  friend std::optional<T> as(const Err& err);
};

// True when `target` (by identity) is `err` or anywhere in its chain.
bool is(const Err& err, const Err& target);

// The first payload of type T in the chain, starting at `err` itself.
template <typename T>
std::optional<T> as(const Err& err) {
  for (const Err::Node* n = err.node_.get(); n != nullptr; n = n->cause.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return *p;
  }
  return std::nullopt;
}

template <typename T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

// Shorthands for returning failures: `return fail("text");`
inline std::unexpected<Err> fail(const Err& err) {
  return std::unexpected<Err>(err);
}
inline std::unexpected<Err> fail(std::string text) {
  return std::unexpected<Err>(Err::New(std::move(text)));
}
inline std::unexpected<Err> failWrap(std::string_view prefix, const Err& cause) {
  return std::unexpected<Err>(Err::Wrap(prefix, cause));
}

// An error's text, or "" for none.
inline std::string errText(const std::optional<Err>& err) {
  return err ? err->text() : std::string();
}

}  // namespace quorvel
