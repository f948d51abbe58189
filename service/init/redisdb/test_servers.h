// Test helpers: the addresses of the Redis test servers (from the environment the test script
// sets), unique key names, and a direct connection for administrative commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/init/redisdb/connection.h"

namespace service::redisdb::testing {

inline std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

inline std::vector<std::string> SplitAddrs(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// A key prefix no other run or test shares.
inline std::string UniquePrefix(std::string_view test) {
  static std::atomic<int> counter{0};
  static const auto run = std::random_device{}();
  return fmt::format("quillet-test:{}:{:x}:{}:", test, run, counter++);
}

// Runs one command on `addr` directly (no routing, no redirection); fails the test on a
// transport failure.
inline Reply Direct(const std::string& addr, const Args& args) {
  auto conn = Connection::Dial(addr, "", Timeouts{}, std::nullopt);
  if (!conn) {
    ADD_FAILURE() << "dial " << addr << ": " << conn.error().error.Message();
    return Reply::MakeError(conn.error().error.Message());
  }
  auto replies = (*conn)->Run({args}, std::nullopt);
  if (!replies) {
    ADD_FAILURE() << addr << ": " << replies.error().error.Message();
    return Reply::MakeError(replies.error().error.Message());
  }
  return replies->front();
}

}  // namespace service::redisdb::testing

#define QUILLET_REQUIRE_ENV(var, name)               \
  auto var = ::service::redisdb::testing::Env(name); \
  if (!var) GTEST_SKIP() << name << " is not set: start the servers with scripts/test"
