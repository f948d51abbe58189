// Conversion of a script's completion value to JSON (the rules are listed in engine.h; Number,
// String, Boolean and BigInt objects give their primitive values, and a value nested deeper than
// json::kMaxDepth stops the conversion with a RangeError saying so, as a script error).
// Internal to service/flow/js; runs inside the evaluation's context and may call script code
// (getters, toJSON), so the caller keeps the watchdog armed around it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <v8.h>

#include "service/util/json/json.h"

namespace service::flow::js::internal {

// Why a conversion stopped: a script exception (left pending in the caller's TryCatch) or a
// result larger than `budget_bytes`.
enum class ConvertFailure { kException, kTooLarge };

struct Converted {
  json::Value value;
  std::optional<ConvertFailure> failure;
};

// `value` as JSON; the result's size as written (texts with their escapes, plus a fixed charge per
// node) may not exceed `budget_bytes`.
Converted ToJson(v8::Local<v8::Context> context, v8::Local<v8::Value> value, size_t budget_bytes);

// The UTF-8 text of a V8 string, invalid UTF-16 replaced by U+FFFD.
std::string Utf8(v8::Isolate* isolate, v8::Local<v8::String> text);

}  // namespace service::flow::js::internal
