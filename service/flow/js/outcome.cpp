/*
 * Turns the JS configuration into bounded evaluation limits, and words the errors and path names
 * that report on evaluations.
 */
#include "service/flow/js/outcome.h"

#include <algorithm>

#include <fmt/format.h>

namespace service::flow::js {
namespace {
constexpr int64_t kMaxTimeoutMs = 24 * 3600 * 1000;
constexpr int64_t kMaxMemoryMb = 64 * 1024;
constexpr int64_t kMaxKeptContexts = 256;
}  // namespace

Limits Limits::From(const config::JS& cfg) {
  // A zero or negative setting keeps the value a default-constructed Limits has; a KeptContexts of
  // 1000 becomes 256.
  Limits limits;
  // Upper bounds keep the deadline and byte arithmetic far from overflow.
  if (cfg.Timeout > 0) limits.timeout_ms = std::min<int64_t>(cfg.Timeout, kMaxTimeoutMs);
  if (cfg.MemoryLimit > 0) limits.memory_mb = std::min<int64_t>(cfg.MemoryLimit, kMaxMemoryMb);
  limits.modules_dir = cfg.ModulesDir;
  if (cfg.KeptContexts > 0) {
    limits.kept_contexts = std::min<int64_t>(cfg.KeptContexts, kMaxKeptContexts);
  }
  return limits;
}

std::string_view PathName(Path path) {
  switch (path) {
    case Path::kLiteral:
      return "literal";
    case Path::kReused:
      return "reused";
    case Path::kFresh:
      return "fresh";
  }
  // Reached only by a value outside the three cases.
  return "unknown";
}

// Shows the limit in force after capping; lockdown_test.cpp compares this text exactly, as with
// OutOfMemory.
errors::Error Limits::Timeout() const {
  return errors::New(fmt::format("脚本执行超时({}ms)", timeout_ms));
}

errors::Error Limits::OutOfMemory() const {
  return errors::New(fmt::format("脚本内存超限({}MB)", memory_mb));
}

}  // namespace service::flow::js
