#include <algorithm>
#include <future>
#include <mutex>
#include <system_error>

#include "service/flow/js/engine.h"

namespace service::flow::js {
namespace {

using Made = errors::Result<std::shared_ptr<Engine>>;

// The process-wide engine, and the one being started for it; guarded by their own mutex (set at
// start-up, read by every job).
std::mutex default_mu;
std::shared_ptr<Engine> default_engine;
std::shared_future<Made> starting;

Made Make(const config::JS& cfg, int processes) {
  PoolSize size{.most = processes, .slow_per_tenant = 1};
  if (cfg.SlowPerProject > 0)
    size.slow_per_tenant = static_cast<int>(std::min<int64_t>(cfg.SlowPerProject, processes));
  if (cfg.EvaluatorsMemory > 0)
    size.memory_budget = static_cast<size_t>(std::min<int64_t>(cfg.EvaluatorsMemory, 1 << 20))
                         << 20;
  return Engine::New(cfg, size);
}

// Makes the engine the process-wide one.
void Adopt(std::shared_ptr<Engine> engine) {
  std::shared_ptr<Engine> replaced;
  std::lock_guard lock(default_mu);
  replaced = std::exchange(default_engine, std::move(engine));
}

}  // namespace

errors::Result<void> Configure(const config::JS& cfg, int processes) {
  auto engine = Make(cfg, processes);
  if (!engine) return errors::Fail(engine.error());
  Adopt(std::move(*engine));
  return {};
}

void StartConfigure(const config::JS& cfg, int processes) {
  std::shared_future<Made> made;
  try {
    made = std::async(std::launch::async, Make, cfg, processes).share();
  } catch (const std::system_error&) {
    // No thread to spare: started here instead.
    std::promise<Made> now;
    now.set_value(Make(cfg, processes));
    made = now.get_future().share();
  }
  std::lock_guard lock(default_mu);
  starting = std::move(made);
}

errors::Result<void> AwaitConfigured() {
  std::shared_future<Made> made;
  {
    std::lock_guard lock(default_mu);
    made = starting;
  }
  if (!made.valid()) return {};
  const Made& engine = made.get();
  // A failed start stays on record: later callers get its error, not an engine of defaults.
  if (!engine) return errors::Fail(engine.error());
  Adopt(*engine);
  std::lock_guard lock(default_mu);
  starting = {};
  return {};
}

errors::Result<std::shared_ptr<Engine>> Default() {
  std::shared_future<Made> made;
  {
    std::lock_guard lock(default_mu);
    if (default_engine) return default_engine;
    made = starting;
    if (!made.valid()) {
      auto engine = Engine::New(config::JS{});
      if (!engine) return errors::Fail(engine.error());
      default_engine = std::move(*engine);
      return default_engine;
    }
  }
  // Still starting: the job waits for its evaluators.
  return made.get();
}

std::shared_ptr<Engine> Current() {
  std::lock_guard lock(default_mu);
  return default_engine;
}

void Shutdown() {
  // An engine still starting is waited for and closed with the rest.
  (void)AwaitConfigured();
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(default_mu);
    engine = std::move(default_engine);
  }
  if (engine) engine->Close();
}

}  // namespace service::flow::js
