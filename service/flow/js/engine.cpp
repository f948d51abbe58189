#include "service/flow/js/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "service/flow/js/evaluator_pool.h"
#include "service/flow/js/literal.h"
#include "service/flow/js/priority.h"
#include "service/logger/logger.h"
#include "service/util/parking/parking.h"

namespace service::flow::js {
namespace {

using namespace std::chrono_literals;
using Clock = EvaluatorProcess::Clock;

// How long an evaluator may take to start (it builds its interpreter snapshot).
constexpr auto kStartLimit = 60s;
// A script is seen to be slow, and later drops to idle priority, once its evaluator has spent
// that much CPU on it (not time waited: a quick script waiting for a CPU on a busy machine is not
// slow). Settings scripts take well under a millisecond in an optimised build: a project's
// looping script is seen within 10 ms, and drops to idle priority after 40 ms: not earlier, since
// a heavy but legitimate script of a few tens of milliseconds would barely run at idle priority on
// a machine busy with other work, and time out. Sanitizer builds run scripts many times slower:
// slow after 50 ms, idle after a tenth of the time limit, but not before half a second nor after a
// second.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSlowAfter = std::chrono::milliseconds(50);
constexpr auto kIdleAfterAtLeast = std::chrono::milliseconds(500);
constexpr auto kIdleAfterAtMost = std::chrono::milliseconds(1000);
#else
constexpr auto kSlowAfter = std::chrono::milliseconds(10);
constexpr auto kIdleAfterAtLeast = std::chrono::milliseconds(40);
constexpr auto kIdleAfterAtMost = std::chrono::milliseconds(40);
#endif
// Beyond the script's own time limit, which the evaluator enforces and answers: the parent's kill
// covers an evaluator stuck where the interpreter cannot interrupt it.
constexpr auto kAnswerGrace = 1s;
// Resident memory an evaluator may use beside its script's memory limit: the interpreter, its
// libraries and snapshot, the heap's young generation and code space. An optimised build idles
// near 40 MB and reaches about 225 MB when a script fills the default 128 MB heap; address
// sanitizer builds take far more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBaseResidentMb = 1024;
#else
constexpr size_t kBaseResidentMb = 112;
#endif
// The evaluators' resident memory together past which no extra one starts, unless configured:
// the warm ones and a few extras at rest, or one filling its heap beside them.
constexpr size_t kDefaultBudgetMb = kBaseResidentMb == 1024 ? 8192 : 512;
// A project with a turn this old takes no last idle evaluator: several times what a job's settings
// scripts take, well before such a turn is seen to be slow.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kKeepLastAfter = std::chrono::milliseconds(20);
#else
constexpr auto kKeepLastAfter = std::chrono::milliseconds(2);
#endif

}  // namespace

struct Engine::Impl {
  explicit Impl(PoolSize size) : pool(size) {}

  Limits limits;
  std::filesystem::path program;
  size_t max_rss_bytes = 0;
  std::atomic<int64_t> restarts{0};
  std::atomic<int64_t> kept_contexts{0};
  std::atomic<int64_t> fresh_contexts{0};
  std::atomic<bool> told_priority{false};  // the warning that slow evaluators cannot be lifted
  EvaluatorPool pool;

  errors::Result<std::unique_ptr<EvaluatorProcess>> Start() {
    auto process = EvaluatorProcess::Launch(program, limits);
    if (!process) return errors::Fail(process.error());
    if (auto ready = (*process)->AwaitReady(Clock::now() + kStartLimit); !ready) {
      return errors::Fail(ready.error());
    }
    return process;
  }

  void Replaced(const EvaluatorProcess& process, std::string_view why) {
    restarts.fetch_add(1);
    logger::Warnf("脚本执行进程 {} 已替换: {}", process.Pid(), why);
  }

  // Runs `scripts` in one evaluator's turn and appends an evaluation for each it answered, or
  // for the first it could not (the error). Returns whether the batch ended (an error).
  bool RunTurn(std::string_view tenant, const std::vector<std::string_view>& scripts,
               std::vector<Evaluation>& out);
};

bool Engine::Impl::RunTurn(std::string_view tenant, const std::vector<std::string_view>& scripts,
                           std::vector<Evaluation>& out) {
  const auto began = Clock::now();
  auto fail = [&](errors::Error error) {
    out.push_back({std::move(error), Path::kFresh, Clock::now() - began});
    return true;
  };
  // A script that cannot even start within its time limit, its project's share of slow
  // evaluations taken all along, fails as one that ran out of it.
  auto turn = pool.Take(tenant, began + std::chrono::milliseconds(limits.timeout_ms));
  if (!turn) {
    if (turn.error().Message() == EvaluatorPool::kShareTimedOut) return fail(limits.Timeout());
    return fail(turn.error());
  }
  auto give = [&](bool keep) {
    if (!keep) turn->process.reset();
    pool.Give(std::move(*turn));
  };
  // One that ended while idle (its parent thread went, it was killed from outside) is replaced
  // without blaming the script.
  if (turn->process && !turn->process->Alive()) {
    Replaced(*turn->process, "空闲时已退出");
    turn->process.reset();
  }
  if (!turn->process) {
    auto started = Start();
    if (!started) {
      give(false);
      return fail(started.error());
    }
    turn->process = std::move(*started);
    pool.Started(*turn);
  }
  EvaluatorProcess& process = *turn->process;
  // A script that has run longer than settings scripts do is slow: it counts against its
  // project's share and the job's handler thread is lent out. Once it has run longer still, its
  // evaluator drops to idle priority; not earlier, since on a machine busy with other work an
  // idle-priority script barely runs.
  std::optional<parking::Parked> parked;
  bool lowered = false;
  bool stuck_lowered = false;  // lowered, and it could not be lifted between scripts
  const auto timeout = std::chrono::milliseconds(limits.timeout_ms);
  const auto idle_after = std::max<std::chrono::milliseconds>(
      kSlowAfter,
      std::clamp<std::chrono::milliseconds>(timeout / 10, kIdleAfterAtLeast, kIdleAfterAtMost));
  EvaluatorProcess::Watch watch{
      .answer_within = timeout + kAnswerGrace,
      // What earlier evaluations left at rest takes nothing from this script's room.
      .max_rss_bytes = max_rss_bytes + process.RestingBytes(),
      .alarms = {{.after = kSlowAfter,
                  .run =
                      [&] {
                        pool.Slow(*turn);
                        parked.emplace();
                      },
                  .on_cpu = true},
                 {.after = idle_after,
                  .run =
                      [&] {
                        lowered = true;
                        SetIdle(process.Pid(), true);
                      },
                  .again = true,
                  .on_cpu = true}},
      // The job's next script is not slow because this one was.
      .answered =
          [&] {
            if (lowered && !stuck_lowered) {
              if (SetIdle(process.Pid(), false)) {
                lowered = false;
              } else {
                stuck_lowered = true;
              }
            }
          },
  };
  EvaluatorProcess::Reply reply = process.Evaluate(tenant, scripts, watch);
  parked.reset();
  // Each answer's time: its own in the evaluator and its share of the round trip.
  std::chrono::nanoseconds own{0};
  for (const auto& answer : reply.answers) own += answer.took;
  const auto round_trip = std::max<std::chrono::nanoseconds>(Clock::now() - began - own, {});
  for (auto& answer : reply.answers) {
    kept_contexts.fetch_add(answer.made.kept, std::memory_order_relaxed);
    fresh_contexts.fetch_add(answer.made.fresh, std::memory_order_relaxed);
    out.push_back({std::move(answer.outcome), answer.path,
                   answer.took + round_trip / static_cast<int64_t>(reply.answers.size())});
  }
  switch (reply.status) {
    case EvaluatorProcess::Status::kAnswered: {
      // After a full heap, or holding too much at rest, the evaluator leaves by itself; it is not
      // reused.
      if (reply.spent) {
        Replaced(process, fmt::format("常驻内存比启动时多 {} MB", process.RestingBytes() >> 20));
      } else if (reply.leaving) {
        Replaced(process, "脚本内存超限");
      }
      bool keep = !reply.leaving;
      if (keep && lowered && !SetIdle(process.Pid(), false)) {
        // Without the right to lift it, an evaluator that ran a slow script is ended instead.
        if (!told_priority.exchange(true)) {
          logger::Warnf(
              "脚本执行进程的优先级无法恢复, 运行过慢脚本的进程将被替换 (需要 CAP_SYS_NICE 或 "
              "RLIMIT_NICE ≥ 20, 例如 systemd 的 LimitNICE=+0)");
        }
        restarts.fetch_add(1);
        keep = false;
      }
      give(keep);
      return !reply.answers.empty() &&
             std::holds_alternative<errors::Error>(reply.answers.back().outcome);
    }
    case EvaluatorProcess::Status::kOverran:
      Replaced(process, "脚本执行超时");
      give(false);
      return fail(limits.Timeout());
    case EvaluatorProcess::Status::kDied:
      break;
  }
  Replaced(process, "进程异常退出或内存超限");
  give(false);
  return fail(limits.OutOfMemory());
}

errors::Result<std::shared_ptr<Engine>> Engine::New(const config::JS& cfg, PoolSize size) {
  if (size.memory_budget == 0) size.memory_budget = kDefaultBudgetMb << 20;
  if (size.keep_last_after.count() == 0) size.keep_last_after = kKeepLastAfter;
  auto impl = std::make_shared<Impl>(size);
  impl->limits = Limits::From(cfg);
  impl->max_rss_bytes = (static_cast<size_t>(impl->limits.memory_mb) + kBaseResidentMb) << 20;
  auto program = EvaluatorProgram();
  if (!program) return errors::Fail(program.error());
  impl->program = std::move(*program);

  // Started side by side: each builds its own snapshot.
  std::vector<std::unique_ptr<EvaluatorProcess>> launched;
  for (int i = 0; i < impl->pool.Size().warm; ++i) {
    auto process = EvaluatorProcess::Launch(impl->program, impl->limits);
    if (!process) return errors::Fail(process.error());
    launched.push_back(std::move(*process));
  }
  auto deadline = Clock::now() + kStartLimit;
  for (auto& process : launched) {
    if (auto ready = process->AwaitReady(deadline); !ready) return errors::Fail(ready.error());
  }
  impl->pool.Fill(std::move(launched));
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() { Close(); }

const Limits& Engine::GetLimits() const { return impl_->limits; }

int64_t Engine::Restarts() const { return impl_->restarts.load(); }

int Engine::Running() const { return impl_->pool.Running(); }

int Engine::Slow() const { return impl_->pool.SlowTurns(); }

Engine::ContextCounts Engine::ContextsMade() const {
  return {impl_->kept_contexts.load(), impl_->fresh_contexts.load()};
}

std::vector<Evaluation> Engine::EvaluateAllFor(std::string_view tenant,
                                               const std::vector<std::string>& scripts) {
  std::vector<Evaluation> out;
  out.reserve(scripts.size());
  // Runs the scripts before `end` not yet evaluated in evaluators' turns; false once one failed.
  auto run_up_to = [&](size_t end) {
    while (out.size() < end) {
      std::vector<std::string_view> rest(scripts.begin() + static_cast<ptrdiff_t>(out.size()),
                                         scripts.begin() + static_cast<ptrdiff_t>(end));
      if (impl_->RunTurn(tenant, rest, out)) return false;
    }
    return true;
  };
  // Lone literals are answered here; the scripts between them go to an evaluator together.
  bool going = true;
  for (size_t i = 0; i < scripts.size() && going; ++i) {
    auto literal = internal::EvaluateLiteral(scripts[i]);
    if (!literal) continue;
    going = run_up_to(i);
    if (going) out.push_back({std::move(*literal), Path::kLiteral, {}});
  }
  if (going) run_up_to(scripts.size());
  // An answer that could not be read is an error too, though its evaluator went on.
  auto failed = std::find_if(out.begin(), out.end(), [](const Evaluation& done) {
    return std::holds_alternative<errors::Error>(done.outcome);
  });
  if (failed != out.end()) out.erase(failed + 1, out.end());
  for (size_t i = 0; i < out.size(); ++i) PathRecorder::Note(scripts[i], out[i].path);
  return out;
}

Outcome Engine::EvaluateFor(std::string_view tenant, std::string_view script, Path* path) {
  std::vector<Evaluation> done = EvaluateAllFor(tenant, {std::string(script)});
  if (path) *path = done.front().path;
  return std::move(done.front().outcome);
}

namespace {
thread_local PathRecorder* current_recorder = nullptr;
}  // namespace

PathRecorder::PathRecorder() : outer_(current_recorder) { current_recorder = this; }

PathRecorder::~PathRecorder() { current_recorder = outer_; }

void PathRecorder::Note(std::string_view script, Path path) {
  if (current_recorder) current_recorder->entries_.push_back({std::string(script), path});
}

void Engine::Close() { impl_->pool.Close(); }

}  // namespace service::flow::js
