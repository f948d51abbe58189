#include "service/flow/js/engine.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "service/flow/js/evaluator_process.h"
#include "service/flow/js/literal.h"
#include "service/logger/logger.h"

namespace service::flow::js {
namespace {

using namespace std::chrono_literals;
using Clock = EvaluatorProcess::Clock;

// How long an evaluator may take to start (it builds its interpreter snapshot).
constexpr auto kStartLimit = 60s;
// Beyond the script's own time limit, which the evaluator enforces and answers: the parent's kill
// covers an evaluator stuck where the interpreter cannot interrupt it.
constexpr auto kAnswerGrace = 1s;
// Resident memory an evaluator may use beside its script heap: the interpreter, its libraries and
// snapshot, young generation and code space. Measured near 60 MB for an optimised build; address
// sanitizer builds take far more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBaseResidentMb = 1024;
#else
constexpr size_t kBaseResidentMb = 192;
#endif

}  // namespace

struct Engine::Impl {
  Limits limits;
  std::filesystem::path program;
  size_t max_rss_bytes = 0;
  std::atomic<int64_t> restarts{0};

  std::mutex mu;  // guards everything below
  std::condition_variable freed;
  std::vector<std::unique_ptr<EvaluatorProcess>> idle;
  int slots = 0;  // evaluators allowed at once
  int taken = 0;  // slots handed to callers (with or without a process yet)
  bool closed = false;

  errors::Result<std::unique_ptr<EvaluatorProcess>> Start() {
    auto process = EvaluatorProcess::Launch(program, limits);
    if (!process) return errors::Fail(process.error());
    if (auto ready = (*process)->AwaitReady(Clock::now() + kStartLimit); !ready) {
      return errors::Fail(ready.error());
    }
    return process;
  }

  // A slot for one evaluation: an idle evaluator, or nullptr when the caller must start one.
  errors::Result<std::unique_ptr<EvaluatorProcess>> Take() {
    std::unique_lock lock(mu);
    freed.wait(lock, [&] { return closed || taken < slots; });
    if (closed) return errors::Fail("脚本引擎已关闭");
    ++taken;
    if (idle.empty()) return nullptr;
    auto process = std::move(idle.back());
    idle.pop_back();
    return process;
  }

  // Returns the slot, with the evaluator when it can serve again.
  void Give(std::unique_ptr<EvaluatorProcess> process) {
    std::unique_ptr<EvaluatorProcess> stale;
    {
      std::lock_guard lock(mu);
      --taken;
      if (process && !closed) {
        idle.push_back(std::move(process));
      } else {
        stale = std::move(process);
      }
    }
    freed.notify_one();
  }

  void Replaced(const EvaluatorProcess& process, std::string_view why) {
    restarts.fetch_add(1);
    logger::Warnf("脚本执行进程 {} 已替换: {}", process.Pid(), why);
  }

  // `path`: how the evaluator answered (fresh when it did not).
  Outcome Run(std::string_view script, Path& path);
};

Outcome Engine::Impl::Run(std::string_view script, Path& path) {
  path = Path::kFresh;
  auto slot = Take();
  if (!slot) return slot.error();
  std::unique_ptr<EvaluatorProcess> process = std::move(*slot);
  // One that ended while idle (its parent thread went, it was killed from outside) is replaced
  // without blaming the script.
  if (process && !process->Alive()) {
    Replaced(*process, "空闲时已退出");
    process.reset();
  }
  if (!process) {
    auto started = Start();
    if (!started) {
      Give(nullptr);
      return started.error();
    }
    process = std::move(*started);
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(limits.timeout_ms) + kAnswerGrace;
  EvaluatorProcess::Reply reply = process->Evaluate(script, deadline, max_rss_bytes);
  switch (reply.status) {
    case EvaluatorProcess::Status::kAnswered: {
      path = reply.path;
      // After a full heap the evaluator leaves by itself; it is not reused.
      if (reply.leaving) Replaced(*process, "脚本内存超限");
      Give(reply.leaving ? nullptr : std::move(process));
      return std::move(reply.outcome);
    }
    case EvaluatorProcess::Status::kOverran:
      Replaced(*process, "脚本执行超时");
      Give(nullptr);
      return limits.Timeout();
    case EvaluatorProcess::Status::kDied:
      break;
  }
  Replaced(*process, "进程异常退出或内存超限");
  Give(nullptr);
  return limits.OutOfMemory();
}

errors::Result<std::shared_ptr<Engine>> Engine::New(const config::JS& cfg, int processes) {
  auto impl = std::make_shared<Impl>();
  impl->limits = Limits::From(cfg);
  impl->max_rss_bytes = (static_cast<size_t>(impl->limits.memory_mb) * 2 + kBaseResidentMb) << 20;
  auto program = EvaluatorProgram();
  if (!program) return errors::Fail(program.error());
  impl->program = std::move(*program);
  impl->slots = std::max(1, processes);

  // Started side by side: each builds its own snapshot.
  std::vector<std::unique_ptr<EvaluatorProcess>> launched;
  for (int i = 0; i < impl->slots; ++i) {
    auto process = EvaluatorProcess::Launch(impl->program, impl->limits);
    if (!process) return errors::Fail(process.error());
    launched.push_back(std::move(*process));
  }
  auto deadline = Clock::now() + kStartLimit;
  for (auto& process : launched) {
    if (auto ready = process->AwaitReady(deadline); !ready) return errors::Fail(ready.error());
  }
  impl->idle = std::move(launched);
  return std::shared_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Engine::~Engine() { Close(); }

const Limits& Engine::GetLimits() const { return impl_->limits; }

int64_t Engine::Restarts() const { return impl_->restarts.load(); }

Outcome Engine::Evaluate(std::string_view script, Path* path) {
  Path taken = Path::kLiteral;
  Outcome outcome;
  if (auto literal = internal::EvaluateLiteral(script)) {
    outcome = std::move(*literal);
  } else {
    outcome = impl_->Run(script, taken);
  }
  if (path) *path = taken;
  PathRecorder::Note(script, taken);
  return outcome;
}

namespace {
thread_local PathRecorder* current_recorder = nullptr;
}  // namespace

PathRecorder::PathRecorder() : outer_(current_recorder) { current_recorder = this; }

PathRecorder::~PathRecorder() { current_recorder = outer_; }

void PathRecorder::Note(std::string_view script, Path path) {
  if (current_recorder) current_recorder->entries_.push_back({std::string(script), path});
}

void Engine::Close() {
  std::vector<std::unique_ptr<EvaluatorProcess>> idle;
  {
    std::lock_guard lock(impl_->mu);
    impl_->closed = true;
    idle = std::move(impl_->idle);
  }
  impl_->freed.notify_all();
  // Destroying them closes their sockets and reaps them; evaluators still serving a caller are
  // ended by that caller's Give.
  idle.clear();
}

}  // namespace service::flow::js
