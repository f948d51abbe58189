// What a process and its descendants use, read from /proc: for the benchmark and soak programs
// that run the real binary.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// The open file descriptors of one process by kind ("socket 30, pipe 8, file 3"): what a count
// that did not come back is made of.
inline std::string OpenFileKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    if (ec) continue;
    // "socket:[123]", "anon_inode:[eventfd]", "/dev/null": the part before the inode number.
    const auto bracket = target.find(":[");
    std::string kind = target.starts_with("/") ? "file" : target.substr(0, bracket);
    if (target.starts_with("anon_inode:")) kind = target;
    ++kinds[kind];
  }
  std::string out;
  for (const auto& [kind, n] : kinds)
    out += (out.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  return out;
}

inline int Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace quillet_test
