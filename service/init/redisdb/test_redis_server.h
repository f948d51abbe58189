// Test support: one private redis-server of the test's own on a port the test chose (no
// persistence, data in a temporary directory), which the test may stop and start again on the
// same port to show a cache that goes away mid-run, or freeze. It stops only the process it
// started, by its id. Not part of the library.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/connection.h"

extern char** environ;

namespace service::redisdb::testing {

class RedisServer {
 public:
  explicit RedisServer(int port) : port_(port) {}
  ~RedisServer() {
    Stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers PING; an error text, empty on success.
  std::string Start() {
    if (pid_ > 0) return {};
    if (dir_.empty()) {
      dir_ = std::filesystem::temp_directory_path() /
             ("quillet-redis-" + std::to_string(getpid()) + "-" + std::to_string(port_));
      std::filesystem::create_directories(dir_);
    }
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {
        "redis-server", "--port", port,    "--bind", "127.0.0.1", "--save",           "",
        "--appendonly", "no",     "--dir", dir_,     "--logfile", dir_ + "/redis.log"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return "cannot start redis-server";
    }
    for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(25))) {
      auto conn = Connection::Dial(Addr(), "", Timeouts{}, std::nullopt);
      if (!conn) continue;
      auto replies = (*conn)->Run({{"PING"}}, std::nullopt);
      if (replies && replies->front().text == "PONG") return {};
    }
    return Addr() + " does not answer";
  }

  // Stops the server it started and waits for it to end; its data is gone.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Freezes the server (it keeps its connections and answers nothing) until Resume.
  void Pause() const {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() const {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace service::redisdb::testing
