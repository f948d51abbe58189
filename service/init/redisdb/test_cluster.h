// Test support: a private 3-master Redis cluster of the test's own (redis-server on free ports,
// data in a temporary directory), so that slot migrations never touch the shared test cluster.
// Start() brings it up with the slots split in three; the destructor stops the servers it
// started (by their process ids) and removes the directory. Not part of the library.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/test_servers.h"

namespace service::redisdb::testing {

class PrivateCluster {
 public:
  PrivateCluster() = default;
  ~PrivateCluster() {
    for (pid_t pid : pids_) kill(pid, SIGTERM);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  // Starts the three masters and waits until every one reports the cluster ok; an error text
  // (empty on success).
  std::string Start() {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillet-cluster-" + std::to_string(getpid()) + "-" + std::to_string(Random()()));
    std::filesystem::create_directories(dir_);
    for (int i = 0; i < 3; ++i) {
      const int port = FreePort();
      if (port == 0) return "no free port pair for a cluster node";
      const std::string p = std::to_string(port);
      std::vector<std::string> args = {"redis-server",
                                       "--port",
                                       p,
                                       "--bind",
                                       "127.0.0.1",
                                       "--cluster-enabled",
                                       "yes",
                                       "--cluster-config-file",
                                       dir_ + "/nodes-" + p + ".conf",
                                       "--cluster-node-timeout",
                                       "2000",
                                       "--save",
                                       "",
                                       "--appendonly",
                                       "no",
                                       "--dir",
                                       dir_,
                                       "--logfile",
                                       dir_ + "/redis-" + p + ".log"};
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
        return "cannot start redis-server";
      }
      pids_.push_back(pid);
      addrs_.push_back("127.0.0.1:" + p);
    }
    for (const auto& addr : addrs_) {
      if (!Eventually([&] { return Quiet(addr, {"PING"}).text == "PONG"; })) {
        return addr + " does not answer";
      }
    }
    const int first[] = {0, 5461, 10923}, last[] = {5460, 10922, 16383};
    for (int i = 0; i < 3; ++i) {
      Quiet(addrs_[i],
            {"CLUSTER", "ADDSLOTSRANGE", std::to_string(first[i]), std::to_string(last[i])});
      if (i > 0) {
        auto ep = ParseAddr(addrs_[i]);
        Quiet(addrs_[0], {"CLUSTER", "MEET", "127.0.0.1", std::to_string(ep->port)});
      }
    }
    for (const auto& addr : addrs_) {
      const bool ok = Eventually([&] {
        const Reply info = Quiet(addr, {"CLUSTER", "INFO"});
        return info.text.find("cluster_state:ok") != std::string::npos &&
               info.text.find("cluster_known_nodes:3") != std::string::npos &&
               Quiet(addr, {"CLUSTER", "SLOTS"}).elements.size() == 3;
      });
      if (!ok) return addr + " never saw the cluster ok";
    }
    return {};
  }

  const std::vector<std::string>& Addrs() const { return addrs_; }

 private:
  // One command on `addr`; an error reply instead of a test failure while a node starts.
  static Reply Quiet(const std::string& addr, const Args& args) {
    auto conn = Connection::Dial(addr, "", Timeouts{}, std::nullopt);
    if (!conn) return Reply::MakeError(conn.error().error.Message());
    auto replies = (*conn)->Run({args}, std::nullopt);
    if (!replies) return Reply::MakeError(replies.error().error.Message());
    return replies->front();
  }

  template <class Done>
  static bool Eventually(Done done) {
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      if (done()) return true;
    }
    return false;
  }

  static bool Bindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  // A port whose cluster bus port (+10000) is free as well.
  static std::mt19937& Random() {
    static std::mt19937 random{std::random_device{}()};
    return random;
  }

  static int FreePort() {
    std::uniform_int_distribution<int> pick(20000, 45000);
    for (int tries = 0; tries < 100; ++tries) {
      const int port = pick(Random());
      if (Bindable(port) && Bindable(port + 10000)) return port;
    }
    return 0;
  }

  std::string dir_;
  std::vector<pid_t> pids_;
  std::vector<std::string> addrs_;
};

}  // namespace service::redisdb::testing
