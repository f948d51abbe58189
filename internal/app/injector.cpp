#include "internal/app/injector.h"

#include <exception>

#include <fmt/format.h>

#include "internal/app/providers.h"

namespace app {

service::errors::Result<Cleanup> RunProviderSteps(const std::vector<ProviderStep>& steps,
                                                  Graph& graph) {
  CleanupStack made;
  for (const ProviderStep& step : steps) {
    service::errors::Result<Cleanup> cleanup =
        service::errors::Fail(fmt::format("{}: no result", step.name));
    try {
      cleanup = step.make(graph);
    } catch (const std::exception& e) {
      cleanup = service::errors::Fail(fmt::format("{}: {}", step.name, e.what()));
    }
    if (!cleanup) {
      made.Unwind();
      return service::errors::Fail(cleanup.error());
    }
    made.Push(std::move(*cleanup));
  }
  return made.Release();
}

service::errors::Result<Wired> BuildInjector() {
  Graph graph;
  auto cleanup = RunProviderSteps(ProviderSteps(), graph);
  if (!cleanup) return service::errors::Fail(cleanup.error());
  auto injector = std::make_shared<Injector>();
  return Wired{std::move(injector), std::move(*cleanup)};
}

service::errors::Result<Cleanup> OpenJobWorker(Injector& /*injector*/) {
  // The business object's JobHandler opens the worker here and returns its graceful stop.
  return Cleanup();
}

}  // namespace app
