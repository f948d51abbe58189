#include <algorithm>
#include <mutex>

#include "service/flow/js/engine.h"

namespace service::flow::js {
namespace {

// The process-wide engine; guarded by its own mutex (set at start-up, read by every job).
std::mutex default_mu;
std::shared_ptr<Engine> default_engine;

}  // namespace

errors::Result<void> Configure(const config::JS& cfg, int processes) {
  PoolSize size{.most = processes, .slow_per_tenant = 1};
  if (cfg.SlowPerProject > 0)
    size.slow_per_tenant = static_cast<int>(std::min<int64_t>(cfg.SlowPerProject, processes));
  if (cfg.EvaluatorsMemory > 0)
    size.memory_budget = static_cast<size_t>(std::min<int64_t>(cfg.EvaluatorsMemory, 1 << 20))
                         << 20;
  auto engine = Engine::New(cfg, size);
  if (!engine) return errors::Fail(engine.error());
  std::shared_ptr<Engine> replaced;
  {
    std::lock_guard lock(default_mu);
    replaced = std::exchange(default_engine, std::move(*engine));
  }
  return {};
}

errors::Result<std::shared_ptr<Engine>> Default() {
  std::lock_guard lock(default_mu);
  if (!default_engine) {
    auto engine = Engine::New(config::JS{});
    if (!engine) return errors::Fail(engine.error());
    default_engine = std::move(*engine);
  }
  return default_engine;
}

void Shutdown() {
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard lock(default_mu);
    engine = std::move(default_engine);
  }
  if (engine) engine->Close();
}

}  // namespace service::flow::js
