// quillet: the history data worker of the IoT platform's workflows.
#include <string>
#include <vector>

#include "cmd/quillet/command_line.h"
#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = QUILLET_VERSION;
constexpr int kStartUpFailed = 2;
}  // namespace

int main(int argc, char** argv) {
  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  auto ctx = logger::NewTagContext(service::context::Context::Background(), "__main__");

  std::vector<std::string> args(argv + 1, argv + argc);
  bool started = false;  // Run returns only when start-up failed
  auto err = quillet::RunCommandLine(args, VERSION, [&](const std::string& conf) {
    started = true;
    return std::optional(app::Run(ctx, {app::SetConfigFile(conf), app::SetVersion(VERSION)}));
  });
  if (err) logger::WithContext(ctx).Errorf("{}", err->Message());
  // A start-up that failed once the configuration was read (a connector that could not be made)
  // ends with a status a supervisor restarts on; usage errors are only reported. A configuration
  // that cannot be read ends with 1 where it is read, a stop by signal with 0.
  return started && err ? kStartUpFailed : 0;
}
