// Copies of document trees.
//
// A json::Value owns its members by value, so a copy never shares an object or array with the
// original: changing one (as the query translation changes its query) leaves the other as it
// was. Pure function; thread-safe as long as the source is not being changed meanwhile.
#pragma once

#include "service/util/json/json.h"

namespace service::formatx {

// A copy in which every object and array, at every depth, is new.
inline json::Value DeepCopy(const json::Value& value) { return value; }
// The same for a tree that keeps its members' order (the store's queries and documents).
inline json::OrderedValue DeepCopy(const json::OrderedValue& value) { return value; }

}  // namespace service::formatx
