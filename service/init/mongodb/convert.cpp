#include "service/init/mongodb/convert.h"

#include <string_view>

namespace service::mongodb {
namespace {

// Moves `from` to `to` in every object of the tree, after converting the values below; the moved
// entry keeps the place of `from`. `depth` counts the objects and arrays around `data` and is
// checked before going one level deeper.
errors::Result<void> MoveKey(Document& data, std::string_view from, std::string_view to,
                             int depth) {
  if (!data.is_object() && !data.is_array()) return {};
  if (depth >= json::kMaxDepth) return errors::Fail(json::TooDeep());
  for (auto& child : data) {
    if (auto r = MoveKey(child, from, to, depth + 1); !r) return r;
  }
  if (!data.is_object() || !data.contains(from)) return {};
  Document moved = Document::object();
  for (auto& [key, value] : data.items()) {
    if (key == to) continue;  // the moved entry wins
    moved[key == from ? std::string(to) : key] = std::move(value);
  }
  data = std::move(moved);
  return {};
}

}  // namespace

errors::Result<void> ConvertKeyUnderlineID(Document& data) { return MoveKey(data, "_id", "id", 0); }

errors::Result<void> ConvertKeyID(Document& data) { return MoveKey(data, "id", "_id", 0); }

}  // namespace service::mongodb
