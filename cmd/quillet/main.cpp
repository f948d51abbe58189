// quillet: the history data worker of the IoT platform's workflows.
#include <string>
#include <vector>

#include "cmd/quillet/command_line.h"
#include "internal/app/app.h"
#include "service/logger/logger.h"

namespace {
constexpr const char* VERSION = "v3.0.11";
}  // namespace

int main(int argc, char** argv) {
  namespace logger = service::logger;
  logger::SetVersion(VERSION);
  auto ctx = logger::NewTagContext(service::context::Context::Background(), "__main__");

  std::vector<std::string> args(argv + 1, argv + argc);
  auto err = quillet::RunCommandLine(args, VERSION, [&](const std::string& conf) {
    return std::optional(app::Run(ctx, {app::SetConfigFile(conf), app::SetVersion(VERSION)}));
  });
  // Usage errors and start-up errors are reported, not signalled by the exit status.
  if (err) logger::WithContext(ctx).Errorf("{}", err->Message());
  return 0;
}
