// Applies the `Log` section of the configuration to the process-wide logger.
//
// NewLogger runs once, on the main thread, during start-up, before any other thread logs. The log
// file it opens is owned by the returned clean-up action; after that action has run, lines are no
// longer written to the file (each such line is reported as a write failure on standard error).
#pragma once

#include <functional>

#include "service/config/sections.h"
#include "service/errors/errors.h"

namespace service::logger {

// Sets the level, the line form and the output from `section`. Returns the clean-up action that
// closes the log file (a no-op when no file was opened), or the error of opening the log file; in
// that case the level and the form are applied and the output is left unchanged.
errors::Result<std::function<void()>> NewLogger(const config::Log& section);

}  // namespace service::logger
