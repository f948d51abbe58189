// The service library's JSON functions: every JSON text the service reads or writes goes through
// them. The tree is nlohmann::json (`Value`): objects keep their members in ascending key order,
// integers that fit in 64 bits stay exact, other numbers are doubles. `OrderedValue` keeps the
// members of its objects in the order written, for the store path where that order is meaning
// (sort keys, whole-document equality) and for records written in declaration order.
//
// Output escapes "<", ">" and "&" as \u003c, \u003e, \u0026 (as the platform's services do) and
// writes numbers as the platform's JSON does: the shortest text that reads back exactly, integral
// doubles without ".0", the exponent form only below 1e-6 and from 1e21 on.
//
// Input is refused when objects and arrays nest deeper than kMaxDepth levels, before anything is
// built, so no text can exhaust the stack of a later walk; an escaped lone surrogate ("\ud800")
// is read as U+FFFD. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/errors/errors.h"

namespace service::json {

using Value = nlohmann::json;
// A tree whose object members keep their insertion order.
using OrderedValue = nlohmann::ordered_json;

// The deepest nesting of objects and arrays that any input may have; every recursive walk over a
// tree checks it before going one level deeper.
inline constexpr int kMaxDepth = 1000;

// The error of a tree or text nested deeper than kMaxDepth.
errors::Error TooDeep();

// Compact JSON text of `value`.
std::string Marshal(const Value& value);

// JSON text of `value` with every nesting level on its own lines, each line starting with
// `prefix` followed by one `indent` per level.
std::string MarshalIndent(const Value& value, std::string_view prefix, std::string_view indent);
// The same for a tree whose members are written in insertion order.
std::string MarshalIndent(const OrderedValue& value, std::string_view prefix,
                          std::string_view indent);

// The tree of a JSON text; the error carries the parser's message, or TooDeep().
errors::Result<Value> Unmarshal(std::string_view text);
// The same, keeping the members of every object in the order written.
errors::Result<OrderedValue> UnmarshalOrdered(std::string_view text);

// The member of `object` whose name equals `name` without regard to letter case (an exact match
// wins); nullptr when there is none or `object` is not an object.
const Value* FindMemberFold(const Value& object, std::string_view name);

// The plain text form of a value: a string's characters, a number's decimal text (NumberText),
// true/false, the empty text for null, and the compact JSON text of an object or array.
std::string TextForm(const Value& value);

// The decimal text of a number: the shortest digits that read back exactly, never an exponent
// ("100", "0.00001", "100000000000000000000"); negative zero is "0".
std::string NumberText(double number);

}  // namespace service::json
