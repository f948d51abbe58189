// Settings strings that are one lone literal ('dev-1', "温度", 42, -1.5, true, null) have the same
// value in any interpreter, whatever its globals: they are answered without making a context.
// Internal to service/flow/js; pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "service/util/json/json.h"

namespace service::flow::js::internal {

// The value of `source` when it is a single string, number, boolean or null literal, surrounded
// by nothing but white space; nullopt for anything else (the script engine then runs it).
// Numbers that look like ids keep their form: an integer with a leading zero ("0123", which the
// engine would read as octal) and a number whose double cannot write its digits back exactly
// ("123456789012345678901234") give `source` itself as text.
std::optional<json::Value> EvaluateLiteral(std::string_view source);

// A script number as JSON: integral values within ±2^53 as integers, other finite values as
// doubles, NaN and infinities as null.
json::Value JsonNumber(double n);

}  // namespace service::flow::js::internal
