// The command line of quillet: `--conf/-c <file>` (required), `--help/-h`, `--version/-v`.
//
// Flags are read the way the platform's other services read theirs: one or two leading dashes
// ("-conf x", "--conf x", "-c=x", "--conf=x"), flags before the first argument that is not a flag,
// "--" ending the flags. Help and version are written to standard output and end the run without
// an error; an undefined flag writes "Incorrect Usage. <reason>" and the help, a missing conf the
// help, and both end with the error. Single-threaded, used once by main.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace quillet {

// What the command runs once the flags are read: given the conf value, returns the run's error.
using Action = std::function<std::optional<service::errors::Error>(const std::string& conf)>;

// Parses `args` (without the program name), writes help, version and usage errors to standard
// output, and calls `action` when the service is to run. Returns the parser's or the action's
// error, if any.
std::optional<service::errors::Error> RunCommandLine(const std::vector<std::string>& args,
                                                     const std::string& version,
                                                     const Action& action);

}  // namespace quillet
