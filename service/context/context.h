// A call context: an optional deadline and a chain of values, passed down a call so that the
// callee sees the caller's deadline and request-scoped values (log tags, AMQP exchange names).
//
// A Context is an immutable value; deriving one (WithValue, WithDeadline) leaves the parent
// unchanged. Safe to share between threads.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace service::context {

using Clock = std::chrono::system_clock;
using Deadline = Clock::time_point;

// A value key: either a plain text ("exchange") or the address of a private tag object, which no
// other package can name and so can never collide.
using Key = std::variant<std::string, const void*>;

class Context {
 public:
  // The empty context: no deadline, no values.
  static Context Background() { return Context(); }

  Context WithValue(Key key, std::any value) const;
  Context WithDeadline(Deadline deadline) const;
  Context WithTimeout(std::chrono::milliseconds timeout) const {
    return WithDeadline(Clock::now() + timeout);
  }

  // The value stored under `key` by the nearest WithValue, or nullptr.
  const std::any* Value(const Key& key) const;

  // The earliest deadline set on this context or its parents.
  std::optional<Deadline> GetDeadline() const;
  bool Expired() const { return GetDeadline() && Clock::now() >= *GetDeadline(); }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    std::optional<Key> key;
    std::any value;
    std::optional<Deadline> deadline;
  };
  explicit Context(std::shared_ptr<const Node> node = nullptr) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The text stored under `key`, or nullopt when nothing is stored or it is not a text.
std::optional<std::string> TextValue(const Context& ctx, const Key& key);

}  // namespace service::context
