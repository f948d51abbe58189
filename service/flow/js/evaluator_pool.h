// Which evaluator processes serve the engine's callers, and how many there are.
//
// `warm` evaluators start with the pool and are kept: as many as the CPUs the service may use
// (more could not run scripts any faster) but no more than the handler threads. Most scripts
// take microseconds, so callers simply wait their turn. When every evaluator has been on its
// current script for longer than `stuck_after` (a script near its time limit, a heavy fresh
// one), a waiting caller starts an extra evaluator, up to `most` at once, so jobs do not queue
// behind slow scripts. One evaluator on a slow turn is not replaced while the others keep up:
// quick scripts need far less than an evaluator per CPU, and a start takes a core for a few
// hundred milliseconds. Extras start one at a time, and none while the evaluators' resident memory
// together would pass `memory_budget`. An extra that has sat idle for `retire_after` ends; this
// is checked whenever an evaluation ends.
//
// A turn whose script has run long is marked slow (`Slow`). A tenant (a project) may hold at
// most `slow_per_tenant` slow turns at once: its further evaluations wait, parked
// (util/parking), until one of them ends, so one project's slow scripts never take every
// evaluator; a wait is bounded (the engine gives it the script's time limit), so a project's
// flood of slow scripts cannot pile up without end either. A tenant with a slow turn in the last
// `suspect_for` counts every turn it holds against that share, quick or not: its next script may
// well be slow too, and a script is only seen to be slow once it has run for a while (the
// engine's `Slow` alarm), by which time several of them (each growing its evaluator towards the
// memory limit) could run. Nor does a tenant whose turn has run far longer than settings scripts
// do (`keep_last_after`) take the last idle evaluator while other tenants ask for turns (one did
// in the last `asking_for`): were it a loop, the tenant's next loop would take that one before the
// first is seen to be slow, and every other tenant would wait for an extra to start. It waits until
// its turn ends or is seen to be slow (then its share decides). A tenant alone keeps every
// evaluator.
//
// Thread-safety: safe for concurrent use; everything is guarded by one mutex. Evaluators are
// ended, and waiting callers parked, outside it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/flow/js/evaluator_process.h"

namespace service::flow::js {

struct PoolSize {
  int most = 4;  // evaluators at once: one per handler thread
  int warm = 0;  // started up front and kept; 0: min(most, the CPUs this process may use)
  std::chrono::milliseconds stuck_after{50};
  std::chrono::milliseconds retire_after{30'000};
  int slow_per_tenant = 0;  // slow turns one tenant may hold at once; 0: no bound
  std::chrono::milliseconds suspect_for{30'000};  // after a slow turn, every turn counts
  size_t memory_budget = 0;  // resident bytes of all evaluators past which no extra starts; 0: none
                             // (Engine::New puts its default there)
  // A tenant with a turn older than this takes no last idle evaluator while another tenant asked
  // for a turn in the last `asking_for`; 0: no such rule (Engine::New puts its default there).
  std::chrono::milliseconds keep_last_after{0};
  // Short: a project that asks once a second must not hold a busy one to a single evaluator.
  std::chrono::milliseconds asking_for{50};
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
  // (a replacement for one that ended, or an extra) and then call Started.
  struct Turn {
    std::unique_ptr<EvaluatorProcess> process;
    Clock::time_point since;
    uint64_t id = 0;
  };

  // Waits for `tenant`'s share of slow turns and an evaluator's turn. Error: the pool is closed;
  // or the tenant's share stayed taken until `share_deadline` (kShareTimedOut).
  errors::Result<Turn> Take(std::string_view tenant, Clock::time_point share_deadline);
  static constexpr const char* kShareTimedOut = "share timed out";

  // The caller started the turn's evaluator.
  void Started(const Turn& turn);

  // The turn's script has run long: it counts against its tenant's share until given back.
  void Slow(const Turn& turn);

  // Ends a turn, with the evaluator when it can serve again.
  void Give(Turn turn);

  // Ends the idle evaluators and refuses later turns; evaluators still serving a caller end when
  // they are given back.
  void Close();

  // Evaluators running or being started.
  int Running() const;

  // Turns marked slow now.
  int SlowTurns() const;

 private:
  struct Idle {
    std::unique_ptr<EvaluatorProcess> process;
    Clock::time_point since;
  };
  struct Busy {
    Clock::time_point since;
    std::string tenant;
    pid_t pid = 0;  // 0: being started by the caller
    bool slow = false;
  };

  // Whether `tenant` holds its share: its slow turns, or all its turns after a recent slow one.
  bool ShareTaken(std::string_view tenant, Clock::time_point now) const;
  // Whether `tenant` holds a turn begun before `before`.
  bool HoldsTurnBegunBefore(std::string_view tenant, Clock::time_point before) const;
  // Notes that `tenant` asks for a turn; whether another one asked lately.
  void Seen(std::string_view tenant, Clock::time_point now);
  bool OthersAsking(std::string_view tenant) const;
  bool Starting() const;
  // Whether the evaluators' resident memory leaves room for one more like them.
  bool RoomForAnother() const;
  Turn Hand(std::unique_ptr<EvaluatorProcess> process, std::string_view tenant,
            Clock::time_point now);

  const PoolSize size_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  // Least recently used first; turns take the most recently used, so extras go idle and retire.
  std::vector<Idle> idle_;
  std::map<uint64_t, Busy> busy_;  // the turns in progress by id
  // When each tenant last held a slow turn; entries older than suspect_for are dropped.
  std::map<std::string, Clock::time_point, std::less<>> slow_seen_;
  // When each tenant last asked for a turn; entries older than asking_for are dropped.
  std::map<std::string, Clock::time_point, std::less<>> asked_;
  uint64_t next_id_ = 1;
  bool closed_ = false;
};

}  // namespace service::flow::js
