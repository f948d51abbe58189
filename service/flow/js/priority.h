// An evaluator whose script has run far longer than settings scripts do (a loop into its time
// limit, a heavy computation) drops to the idle scheduling class, so the quick scripts of everyone
// else keep the CPUs; it is lifted back before its next script. Its watchdog thread keeps its
// priority: the time limit is measured on the wall clock and still ends a starved script on time.
#pragma once

#include <sys/types.h>

namespace service::flow::js {

// Puts every thread of process `pid` but its watchdog in SCHED_IDLE (`idle`) or back in
// SCHED_OTHER. False when a thread could not be changed: lifting needs CAP_SYS_NICE or an
// RLIMIT_NICE of at least 20 (systemd's LimitNICE=+0).
bool SetIdle(pid_t pid, bool idle);

}  // namespace service::flow::js
