// What a process and its descendants use, read from /proc: for the benchmark and soak programs
// that run the real binary.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillet_test {

// `root` and every process below it.
inline std::vector<pid_t> Tree(pid_t root) {
  std::vector<pid_t> all, pending = {root};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    all.push_back(next);
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(next) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) pending.push_back(child);
    }
  }
  return all;
}

// CPU seconds (user + system) of the tree, ended children included.
inline double TreeCpu(pid_t root) {
  double ticks = 0;
  for (pid_t pid : Tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // After the name: state(0) … utime(11) stime(12) cutime(13) cstime(14).
    if (f.size() > 14)
      ticks += std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One process's resident memory: `rss` counts every page it maps, shared ones in full; `pss`
// divides each shared page among the processes that map it.
struct Resident {
  size_t rss = 0, pss = 0;
};

inline Resident ProcessResident(pid_t pid) {
  Resident r;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    std::istringstream fields(line);
    std::string key;
    size_t kb = 0;
    fields >> key >> kb;
    if (key == "Rss:") r.rss = kb << 10;
    if (key == "Pss:") r.pss = kb << 10;
  }
  return r;
}

inline Resident TreeResident(pid_t root) {
  Resident total;
  for (pid_t pid : Tree(root)) {
    Resident r = ProcessResident(pid);
    total.rss += r.rss;
    total.pss += r.pss;
  }
  return total;
}

inline double Mb(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Open file descriptors and threads of one process.
inline int OpenFiles(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

inline int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace quillet_test
