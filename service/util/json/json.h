// The service library's JSON functions: every JSON text the service reads or writes goes through
// them. The tree is nlohmann::json (`Value`): objects keep their members in ascending key order,
// integers that fit in 64 bits stay exact, other numbers are doubles.
//
// Output escapes "<", ">" and "&" as \u003c, \u003e, \u0026 (as the platform's services do) and
// writes numbers in their shortest exact form. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/errors.h"

namespace service::json {

using Value = nlohmann::json;
// A tree whose object members keep their insertion order: records written in declaration order.
using OrderedValue = nlohmann::ordered_json;

// Compact JSON text of `value`.
std::string Marshal(const Value& value);

// JSON text of `value` with every nesting level on its own lines, each line starting with
// `prefix` followed by one `indent` per level.
std::string MarshalIndent(const Value& value, std::string_view prefix, std::string_view indent);
// The same for a tree whose members are written in insertion order.
std::string MarshalIndent(const OrderedValue& value, std::string_view prefix,
                          std::string_view indent);

// The tree of a JSON text; the error carries the parser's message.
errors::Result<Value> Unmarshal(std::string_view text);

// The member of `object` whose name equals `name` without regard to letter case (an exact match
// wins); nullptr when there is none or `object` is not an object.
const Value* FindMemberFold(const Value& object, std::string_view name);

// The plain text form of a value: a string's characters, a number's decimal text, true/false,
// the empty text for null, and the compact JSON text of an object or array.
std::string TextForm(const Value& value);

}  // namespace service::json
