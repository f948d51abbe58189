// Readiness for a service manager: under systemd (Type=notify) the service says it is ready once
// the job worker is in touch with the gateway (its first activation request held or answered),
// and that it is stopping when the stop begins. Outside systemd (no NOTIFY_SOCKET) nothing is
// sent.
#pragma once

#include "internal/app/cleanup.h"
#include "internal/app/injector.h"

namespace app {

// Starts watching for the worker's first contact when a service manager listens. Returns the
// action that stops the watch and says "stopping", to be run first when the service stops.
Cleanup NotifyReadiness(const Injector& injector);

}  // namespace app
