#include "internal/app/providers.h"

#include "internal/app/config/config.h"
#include "service/init/logger/new_logger.h"

namespace app {

service::errors::Result<Cleanup> InitLogger() { return service::logger::NewLogger(config::C.Log); }

const std::vector<ProviderStep>& ProviderSteps() {
  // A connector is added as one line here, e.g. {"redis", InitRedisDB}, with its provider
  // function beside InitLogger and its product in Graph.
  static const std::vector<ProviderStep> steps = {};
  return steps;
}

}  // namespace app
