// The command lines of the cache operations, built once and used both by the clients' direct
// calls and by the pipelines' typed helpers, so that a queued command is exactly the command the
// direct call would send. Every command names its key as its first argument (cluster routing
// relies on it).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace service::redisdb {

// One command: its name and arguments, binary-safe.
using Args = std::vector<std::string>;
using FieldValues = std::vector<std::pair<std::string, std::string>>;

namespace cmd {

Args Get(const std::string& key);
Args HGet(const std::string& key, const std::string& field);
Args HMGet(const std::string& key, const std::vector<std::string>& fields);
Args Del(const std::vector<std::string>& keys);
Args HDel(const std::string& key, const std::vector<std::string>& fields);
// SET key value, with EX (whole seconds) or PX when the expiration is positive.
Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
Args HSet(const std::string& key, const FieldValues& values);
Args HMSet(const std::string& key, const FieldValues& values);
Args HSetNX(const std::string& key, const std::string& field, const std::string& value);
// SETNX key value without an expiration; SET key value EX|PX n NX with one.
Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
Args HGetAll(const std::string& key);
Args Exists(const std::vector<std::string>& keys);

}  // namespace cmd
}  // namespace service::redisdb
