// The process's own resource use as the kernel reports it (/proc/self): resident memory, CPU time
// and start time. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace service::metrics {

struct ProcessStats {
  uint64_t resident_bytes = 0;
  double cpu_seconds = 0;         // user and system time
  double start_time_seconds = 0;  // since the Unix epoch
};

// The current figures, or nullopt where /proc cannot be read.
std::optional<ProcessStats> ReadProcessStats();

}  // namespace service::metrics
