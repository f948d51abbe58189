// The settings-script engine: evaluates a JavaScript expression in a pristine interpreter that has
// moment and lodash loaded, and converts the completion value to JSON.
//
// Every evaluation behaves as if moment and lodash had just been loaded into a brand-new
// interpreter and then the script run: a context is made afresh from a start-up snapshot that
// holds the loaded libraries, so nothing a script does (globals, prototype changes, library
// changes) is seen by any other evaluation. A script that provably cannot reach `_` or `moment`
// runs in a cheaper context without them, with the same result.
//
// Limits: each evaluation runs under a watchdog (Timeout ms) and a heap cap (MemoryLimit MB,
// which also bounds ArrayBuffer memory and the converted result); a script stopped by a limit
// gives a limit error, the interpreter stays usable. `require` reads CommonJS modules from
// ModulesDir only (none when it is empty).
//
// Values: undefined and null give null; numbers with an integral value within ±2^53 give
// integers, other finite numbers doubles, NaN and ±Infinity null; BigInt an integer when it fits
// 64 bits, else its decimal text; strings (invalid UTF-16 replaced by U+FFFD); arrays (holes give
// null); objects with a toJSON method (Date, moment) the conversion of what it returns (an invalid
// date gives null); other objects their own enumerable string-keyed members; RegExp its text
// form ("/a+/g"); functions and symbols null; a reference back to an object being converted
// (a cycle) null; nesting deeper than 1000 levels null.
//
// Thread-safety: an Engine is safe for concurrent use. It owns a pool of interpreter isolates
// (guarded by its own mutex), one per evaluation running at the same time, and a watchdog thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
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

// The limits in effect, with the configuration's defaults applied (0 or less: the default) and
// capped at 24 hours and 64 GB.
struct Limits {
  int64_t timeout_ms = 5000;
  int64_t memory_mb = 128;
  std::filesystem::path modules_dir;  // empty: no modules

  static Limits From(const config::JS& cfg);
};

class Engine {
 public:
  // An engine with the given limits; builds the start-up snapshot (about 100 ms). Fails when the
  // modules directory does not exist or the libraries do not load.
  static errors::Result<std::shared_ptr<Engine>> New(const config::JS& cfg);

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs `script` in a pristine context and returns its completion value converted to JSON.
  Outcome Evaluate(std::string_view script);

  const Limits& GetLimits() const;

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets up the process-wide engine used by the flow package. Call once at start-up, before the
// first job; a second call replaces the engine for later evaluations.
errors::Result<void> Configure(const config::JS& cfg);

// The process-wide engine: the configured one, or one with the default limits made on first use.
errors::Result<std::shared_ptr<Engine>> Default();

}  // namespace service::flow::js
