// The settings-script engine the service uses: evaluates a JavaScript expression in a pristine
// interpreter that has moment and lodash loaded, and converts the completion value to JSON (the
// value rules are listed in interpreter.h).
//
// A job's scripts go to one evaluator in one request and come back in one answer. Scripts run in a
// small pool of evaluator processes (evaluator_process.h): one per CPU started
// with the engine, extras up to one per handler thread while scripts run long
// (evaluator_pool.h). A script that breaks its evaluator (a full heap, an internal
// fault of the interpreter) or does not answer within its time limit fails with
// "脚本内存超限(NMB)" or "脚本执行超时(Nms)"; the evaluator is replaced and the service goes on.
// A settings string that is one lone literal is answered here, without a process.
//
// Thread-safety: an Engine is safe for concurrent use; its pool of evaluators is guarded by its
// own mutex, and each evaluator serves one caller at a time (other callers wait for a free one).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/flow/js/evaluator_pool.h"
#include "service/flow/js/outcome.h"

namespace service::flow::js {

class Engine {
 public:
  // An engine with the given limits and pool; its warm evaluators are started before it returns.
  // Fails when the evaluator program cannot be found or does not start (the modules directory
  // does not exist, the libraries do not load).
  static errors::Result<std::shared_ptr<Engine>> New(const config::JS& cfg, PoolSize size = {});

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs `script` for `tenant` (the job's project) in a pristine context and returns its
  // completion value converted to JSON; `path`, when given, receives how it was answered (a lone
  // literal here, or in an evaluator's reused or fresh context). A context kept between
  // evaluations only ever serves one tenant.
  Outcome EvaluateFor(std::string_view tenant, std::string_view script, Path* path = nullptr);

  // Runs a job's `scripts` of `tenant` in order, each as EvaluateFor would, and together in one
  // request to one evaluator where it can: one evaluation per script, ending after the first
  // error (a limit, or no evaluator), whose later scripts are not run.
  std::vector<Evaluation> EvaluateAllFor(std::string_view tenant,
                                         const std::vector<std::string>& scripts);

  // EvaluateFor the tenant "" (tools and tests that serve one party).
  Outcome Evaluate(std::string_view script, Path* path = nullptr) {
    return EvaluateFor({}, script, path);
  }

  const Limits& GetLimits() const;

  // Evaluators replaced since the engine started (each one that died, overran or was refused).
  int64_t Restarts() const;

  // Evaluator processes running or being started.
  int Running() const;

  // Evaluations running past their quick phase now (each at idle priority, counted against its
  // tenant's share).
  int Slow() const;

  // Interpreter contexts the evaluators made, as they reported them with their answers: kept for
  // a tenant (then reused by its later evaluations) or fresh for one evaluation.
  struct ContextCounts {
    int64_t kept = 0;
    int64_t fresh = 0;
  };
  ContextCounts ContextsMade() const;

  // Ends every evaluator and waits for them; evaluations after it fail. Safe to call twice.
  void Close();

  struct Impl;

 private:
  explicit Engine(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// While alive, collects every evaluation any engine answers on the recorder's thread (the script
// as evaluated and how it was answered), for tools that explain a step's evaluations. Recorders on
// one thread nest; the innermost one collects.
class PathRecorder {
 public:
  struct Entry {
    std::string script;
    Path path;
  };
  PathRecorder();
  ~PathRecorder();
  PathRecorder(const PathRecorder&) = delete;
  PathRecorder& operator=(const PathRecorder&) = delete;

  const std::vector<Entry>& Entries() const { return entries_; }

  // Adds to the calling thread's innermost recorder, if any.
  static void Note(std::string_view script, Path path);

 private:
  std::vector<Entry> entries_;
  PathRecorder* outer_;
};

// Sets up the process-wide engine used by the flow package, with at most `processes` evaluators
// (one per handler thread). Call once at start-up, before the first job; a second call replaces
// the engine for later evaluations.
errors::Result<void> Configure(const config::JS& cfg, int processes = 4);

// Configure without waiting: the evaluators start while the service connects and opens its
// worker; Default() waits for them meanwhile, AwaitConfigured() says how it went.
void StartConfigure(const config::JS& cfg, int processes = 4);

// Waits for the engine StartConfigure began and makes it the process-wide one. Error: it could
// not start (the evaluator program is missing, the libraries do not load). Nothing started: ok.
errors::Result<void> AwaitConfigured();

// The process-wide engine: the configured one (waiting for one still starting), or one with the
// default limits made on first use. Error: the one being started failed.
errors::Result<std::shared_ptr<Engine>> Default();

// The configured engine if it is ready, without waiting (metrics read it at each scrape).
std::shared_ptr<Engine> Current();

// Closes the process-wide engine and forgets it (at shutdown, after the last job).
void Shutdown();

}  // namespace service::flow::js
