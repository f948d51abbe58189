// Test helpers shared by the connector tests: broker addresses from the environment and a
// handler that records what it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "service/init/mq/mq.h"

namespace service::mq::testing {

inline std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A name no earlier run of the tests used, so queues and topics never mix.
inline std::string Unique(const std::string& prefix) {
  return prefix + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

struct Message {
  std::string topic;
  std::vector<std::string> parts;
  std::string payload;
};

// Records every message; safe for handlers called from several threads.
class Collector {
 public:
  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts,
                  const std::string& payload) {
      std::lock_guard lock(mu_);
      messages_.push_back({topic, parts, payload});
      arrived_.notify_all();
    };
  }
  // The messages once there are at least `count` of them, or what arrived within `timeout`.
  std::vector<Message> WaitFor(size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
};

}  // namespace service::mq::testing
