// Which evaluator processes serve the engine's callers, and how many there are.
//
// `warm` evaluators start with the pool and are kept: as many as the CPUs the service may use
// (more could not run scripts any faster) but no more than the handler threads. Most scripts
// take microseconds, so callers simply wait their turn. When every evaluator has been on its
// current script for longer than `stuck_after` (a script near its time limit, a heavy fresh
// one), a waiting caller starts an extra evaluator, up to `most` at once, so jobs do not queue
// behind slow scripts. An extra that has sat idle for `retire_after` ends; this is checked
// whenever an evaluation ends.
//
// Thread-safety: safe for concurrent use; everything is guarded by one mutex. Evaluators are
// ended outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "service/flow/js/evaluator_process.h"

namespace service::flow::js {

struct PoolSize {
  int most = 4;  // evaluators at once: one per handler thread
  int warm = 0;  // started up front and kept; 0: min(most, the CPUs this process may use)
  std::chrono::milliseconds stuck_after{50};
  std::chrono::milliseconds retire_after{30'000};
};

class EvaluatorPool {
 public:
  using Clock = EvaluatorProcess::Clock;

  // An empty pool of the given size (`warm` resolved and both clamped to at least 1), for
  // `Fill` to populate.
  explicit EvaluatorPool(PoolSize size);
  ~EvaluatorPool();
  EvaluatorPool(const EvaluatorPool&) = delete;
  EvaluatorPool& operator=(const EvaluatorPool&) = delete;

  const PoolSize& Size() const { return size_; }

  // Hands over the warm evaluators, started and ready.
  void Fill(std::vector<std::unique_ptr<EvaluatorProcess>> warm);

  // One evaluator's turn. `process` is empty when the caller must start the evaluator itself
  // (a replacement for one that ended, or an extra).
  struct Turn {
    std::unique_ptr<EvaluatorProcess> process;
    Clock::time_point since;
  };

  // Waits for an evaluator's turn. Error: the pool is closed.
  errors::Result<Turn> Take();

  // Ends a turn, with the evaluator when it can serve again.
  void Give(Turn turn);

  // Ends the idle evaluators and refuses later turns; evaluators still serving a caller end when
  // they are given back.
  void Close();

  // Evaluators running or being started.
  int Running() const;

 private:
  struct Idle {
    std::unique_ptr<EvaluatorProcess> process;
    Clock::time_point since;
  };

  const PoolSize size_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  // Least recently used first; turns take the most recently used, so extras go idle and retire.
  std::vector<Idle> idle_;
  std::multiset<Clock::time_point> busy_;  // when each turn in progress began
  bool closed_ = false;
};

}  // namespace service::flow::js
