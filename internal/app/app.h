// Start-up, the life of the running service and its shutdown.
//
// Everything here runs on the main thread: Run subscribes the signals, Init loads the
// configuration, sets up the logger, wires the object graph and opens the job worker, then Run
// waits for a terminating signal and releases everything in the reverse order of start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/app/cleanup.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace app {

// The start-up options.
struct options {
  std::string ConfigFile;
  std::string Version;
};

// Sets one field of the start-up options; options are applied in the order given.
using Option = std::function<void(options&)>;

// The path of the configuration file (the command line's conf).
Option SetConfigFile(std::string path);
// The service version written in the start line.
Option SetVersion(std::string version);

// Starts the service and runs it until interrupt, terminate or quit; then releases everything,
// waits one second and ends the process with status 0. Returns only when start-up fails, with the
// start-up error. A configuration that cannot be loaded ends the process with status 1.
service::errors::Error Run(const service::context::Context& ctx, const std::vector<Option>& opts);

// The start-up. Returns the action that drains the job worker, releases the connectors, logs
// "服务退出" and closes the log file; or the first start-up error (after releasing what was made).
service::errors::Result<Cleanup> Init(const service::context::Context& ctx,
                                      const std::vector<Option>& opts);

}  // namespace app
