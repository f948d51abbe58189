// The operators' HTTP listener of the running service (/metrics, /healthz, /readyz), with its
// readiness bound to the wired graph: the job worker is in touch with the gateway and Redis
// answers a ping.
#pragma once

#include "internal/app/cleanup.h"
#include "internal/app/injector.h"
#include "service/context/context.h"
#include "service/errors/errors.h"

namespace app {

// Opens the listener on `Metrics.Addr` once the job worker is open (nothing when the address is
// empty) and logs where it listens through `ctx`. Returns the action that stops it, to be run
// before the graph is released. Errors: the listener's ("metrics: cannot listen on …").
service::errors::Result<Cleanup> OpenMetrics(const service::context::Context& ctx,
                                             const Injector& injector);

}  // namespace app
