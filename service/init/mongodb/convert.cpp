#include "service/init/mongodb/convert.h"

#include <string_view>

namespace service::mongodb {
namespace {

// Moves `from` to `to` in every object of the tree, after converting the values below.
json::Value& MoveKey(json::Value& data, std::string_view from, std::string_view to) {
  if (data.is_object()) {
    for (auto& [key, value] : data.items()) MoveKey(value, from, to);
    if (auto it = data.find(from); it != data.end()) {
      json::Value moved = std::move(*it);
      data.erase(it);
      data[std::string(to)] = std::move(moved);
    }
  } else if (data.is_array()) {
    for (auto& element : data) MoveKey(element, from, to);
  }
  return data;
}

}  // namespace

json::Value& ConvertKeyUnderlineID(json::Value& data) { return MoveKey(data, "_id", "id"); }

json::Value& ConvertKeyID(json::Value& data) { return MoveKey(data, "id", "_id"); }

}  // namespace service::mongodb
