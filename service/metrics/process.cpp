#include "service/metrics/process.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace service::metrics {
namespace {

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<double> BootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return std::nullopt;

  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  uint64_t utime = 0, stime = 0, starttime = 0;
  // Fields 3…: state is field 3; utime 14, stime 15, starttime 22.
  for (int index = 3; index <= 22 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
    if (index == 22) starttime = std::stoull(field);
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessStats out;
  out.resident_bytes = resident_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  out.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  if (auto boot = BootTime())
    out.start_time_seconds = *boot + static_cast<double>(starttime) / ticks;
  return out;
}

}  // namespace service::metrics
