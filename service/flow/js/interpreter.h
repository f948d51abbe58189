// The in-process settings-script interpreter: evaluates a JavaScript expression in a pristine
// context that has moment and lodash loaded, and converts the completion value to JSON. It runs
// inside the evaluator processes (cmd/quillet-evaluator); the service reaches it only through the
// engine (engine.h), so that nothing a script does can take the service down.
//
// Every evaluation behaves as if moment and lodash had just been loaded into a brand-new
// interpreter and then the script run. A script that the check (reuse.h) finds harmless runs in a
// long-lived context kept for its tenant (the job's project); every other script gets a context
// made afresh from a start-up snapshot that holds the loaded libraries, so nothing it does is seen
// by any other evaluation. A script that provably cannot reach `_` or `moment` gets a fresh
// context without them, which is cheaper, with the same result.
//
// A kept context serves one tenant only, and nothing reachable from its global object can change
// after the lockdown (lockdown.h); scripts that fail there for any reason but a missing name (or
// that compile code from a string or make a promise, whose errors could be caught and hidden) are
// answered again by a fresh context, so the kept path is only ever faster, never different. Each
// isolate keeps at most `kept_contexts` of them (least recently used dropped); one is made anew
// after a limit stopped a script in it, after a script there was answered again elsewhere, after
// 10000 evaluations, and all of them once the live heap V8 finds at a full collection exceeds what
// the isolate held when new by 1 MB a kept context plus 16 MB (an isolate that stays over it with
// none kept is replaced). Scripts that contain "catch" or "finally" never run in a kept context.
//
// Limits: each evaluation runs under a watchdog (Timeout ms) and a heap cap (MemoryLimit MB,
// which also bounds ArrayBuffer memory and the converted result). A script stopped by the
// watchdog gives the time-limit error and the interpreter stays usable. When the heap reaches its
// cap the interpreter calls the heap-limit action, which must not return to the script (the
// evaluator process answers "脚本内存超限" and exits: V8 cannot always recover from a full heap).
// `require` reads CommonJS modules from ModulesDir only (none when it is empty).
//
// Values: undefined and null give null; numbers with an integral value within ±2^53 give
// integers, other finite numbers doubles, NaN and ±Infinity null; BigInt an integer when it fits
// 64 bits, else its decimal text; strings (invalid UTF-16 replaced by U+FFFD); arrays (holes give
// null); objects with a toJSON method (Date, moment) the conversion of what it returns (an invalid
// date gives null); other objects their own enumerable string-keyed members; RegExp its text
// form ("/a+/g"); functions and symbols null; a reference back to an object being converted
// (a cycle) null; nesting deeper than 1000 levels stops the conversion with a RangeError (a script
// error).
//
// Thread-safety: an Interpreter is safe for concurrent use. It owns a pool of isolates (guarded
// by its own mutex), one per evaluation running at the same time, and a watchdog thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "service/flow/js/outcome.h"

namespace service::flow::js {

// Called on the evaluating thread, from inside V8, when a script's heap reaches its cap.
using HeapLimitAction = std::function<void()>;

class Interpreter {
 public:
  // An interpreter with the given limits; builds the process's start-up snapshot on first use
  // (about 100 ms). Fails when the modules directory does not exist or the libraries do not load.
  // Without a heap-limit action a full heap stops the script and gives the memory-limit error (best
  // effort).
  static errors::Result<std::unique_ptr<Interpreter>> New(Limits limits,
                                                          HeapLimitAction on_heap_limit = {});

  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Runs `script` for `tenant` in a pristine context and returns its completion value converted
  // to JSON; `path`, when given, receives the way it was answered.
  Outcome EvaluateFor(std::string_view tenant, std::string_view script, Path* path = nullptr);

  // EvaluateFor the tenant "" (tools and tests that serve one party).
  Outcome Evaluate(std::string_view script, Path* path = nullptr) {
    return EvaluateFor({}, script, path);
  }

  // For tests: runs `script` in a context made afresh whatever the script.
  Outcome EvaluateFresh(std::string_view script);

  // For tests: runs `script` in the tenant's kept context whatever the check says (with the same
  // fallback to a fresh context as any kept evaluation).
  Outcome EvaluateKept(std::string_view tenant, std::string_view script, Path* path = nullptr);

  // For tests: a text that changes when anything reachable in the tenant's kept context changes
  // (lockdown.h: every object reached from the roots, its property descriptors, prototype,
  // extensibility and identity).
  std::string Fingerprint(std::string_view tenant = {});

  const Limits& GetLimits() const;

  // Kept contexts made since the interpreter started (each tenant's first, and every renewal).
  int64_t KeptContextsMade() const;

  // Fresh contexts made since the interpreter started (one per evaluation that ran in one).
  int64_t FreshContextsMade() const;

  // Bytes this process held after its last evaluation (collected where it had grown) beyond what
  // it held before its first, resident or as data memory, whichever grew more: what evaluations
  // left that no collection frees (caches of the isolate and of ICU that grow with what scripts
  // ask for, and a malloc heap pinned at its top by them).
  size_t RestingGrowth() const;

  struct Impl;

 private:
  explicit Interpreter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace service::flow::js
