// The provider steps: each reads its sections of the process-wide configuration and calls one
// constructor. The order of ProviderSteps() is the order of making (and, reversed, of release).
#pragma once

#include <vector>

#include "internal/app/cleanup.h"
#include "internal/app/injector.h"
#include "service/errors/errors.h"

namespace app {

// Applies the Log section to the process-wide logger; returns the action closing the log file.
service::errors::Result<Cleanup> InitLogger();

// The connector steps in the order of making.
const std::vector<ProviderStep>& ProviderSteps();

}  // namespace app
