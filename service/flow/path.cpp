/*
 * Walks the parsed variables tree one dotted component per loop turn and returns a pointer into
 * that tree, not a copy, so the result lives only as long as the root it was found in.
 */
#include "service/flow/path.h"

#include <charconv>

namespace service::flow {

Document Document::Parse(std::string_view text) {
  auto root = json::Unmarshal(text);
  return Document(root ? std::move(*root) : json::Value());
}

const json::Value* Document::Lookup(const json::Value& root, std::string_view path) {
  if (path.empty()) return nullptr;
  const json::Value* at = &root;
  while (true) {
    size_t dot = path.find('.');
    std::string_view component = path.substr(0, dot);
    if (at->is_object()) {
      auto it = at->find(component);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      size_t index = 0;
      auto [end, ec] =
          std::from_chars(component.data(), component.data() + component.size(), index);
      // The whole component must be digits below the size: "1" picks "b" from ["a","b"], while
      // "5", "1x" and "-1" find nothing.
      if (component.empty() || ec != std::errc() || end != component.data() + component.size() ||
          index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[index];
    } else {
      return nullptr;
    }
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace service::flow
