// What one settings-script evaluation gives and the limits it runs under. Plain values, shared by
// the service side (the evaluator pool) and the evaluator processes; no interpreter here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace service::flow::js {

// The script threw or did not parse; `message` is the interpreter's text of the exception.
struct ScriptError {
  std::string message;
};

// An evaluation's result: the converted value, a script error, or a limit error (time or memory)
// whose text reads "脚本执行超时(5000ms)" / "脚本内存超限(128MB)".
using Outcome = std::variant<json::Value, ScriptError, errors::Error>;

// How an evaluation was answered: a lone literal read without any interpreter, in the long-lived
// context kept for scripts that provably change nothing, or in a context made afresh for it.
enum class Path : uint8_t { kLiteral = 0, kReused = 1, kFresh = 2 };

// One script of a job's batch as it was answered: its outcome, how, and the time it took (in its
// evaluator, with its share of the batch's round trip).
struct Evaluation {
  Outcome outcome;
  Path path = Path::kFresh;
  std::chrono::nanoseconds took{0};
};

// "literal", "reused" or "fresh".
std::string_view PathName(Path path);

// The limits in effect, with the configuration's defaults applied (0 or less: the default) and
// capped at 24 hours, 64 GB and 256 kept contexts.
struct Limits {
  int64_t timeout_ms = 5000;
  int64_t memory_mb = 128;
  std::filesystem::path modules_dir;  // empty: no modules
  // Tenants (projects) with a kept context in one evaluator; the least recently used goes first.
  int64_t kept_contexts = 64;

  static Limits From(const config::JS& cfg);

  // "脚本执行超时(Nms)" and "脚本内存超限(NMB)".
  errors::Error Timeout() const;
  errors::Error OutOfMemory() const;
};

}  // namespace service::flow::js
