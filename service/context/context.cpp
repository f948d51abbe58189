/*
 * Derives a context by putting a new node in front of its parent's shared chain, and answers
 * lookups by walking from the newest node back to the root.
 */
#include "service/context/context.h"

namespace service::context {

Context Context::WithValue(Key key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(std::move(node));
}

Context Context::WithDeadline(Deadline deadline) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline;
  return Context(std::move(node));
}

const std::any* Context::Value(const Key& key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Nodes made by WithDeadline have no key and are passed over. The first match is the newest
    // one, so it shadows older values under the same key.
    if (n->key && *n->key == key) return &n->value;
  }
  return nullptr;
}

std::optional<Deadline> Context::GetDeadline() const {
  std::optional<Deadline> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A child cannot extend its parent's limit: with 5 s set on the parent and 10 s on the child,
    // the parent's 5 s wins.
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

std::optional<std::string> TextValue(const Context& ctx, const Key& key) {
  const std::any* value = ctx.Value(key);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::any_cast<std::string>(value)) return *text;
  // std::any_cast matches the exact stored type, so a value given as a string literal is held as
  // const char* and needs this second attempt.
  if (const auto* chars = std::any_cast<const char*>(value)) return std::string(*chars);
  return std::nullopt;
}

}  // namespace service::context
