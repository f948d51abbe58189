// A pipeline: commands collected by one caller and sent together on Exec. The transactional
// form wraps them in MULTI/EXEC (on a cluster, one MULTI/EXEC per hash slot: keep a transaction's
// keys in one slot with a {hash tag} when it must be atomic as a whole).
//
// A Pipeliner belongs to one caller and is not safe for concurrent use; it holds a share of the
// client's connection pools, so it stays usable (and fails cleanly once the client is closed)
// whatever the client's lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/context/context.h"
#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/reply.h"

namespace service::redisdb {

// What a pipeline runs on: one server's pool or the cluster's router. Implementations are safe
// for concurrent use.
class PipelineRunner {
 public:
  virtual ~PipelineRunner() = default;
  // One reply per command, in order; a command that could not be carried out (connection lost,
  // deadline passed, client closed) gets an error reply with the failure's text.
  virtual std::vector<Reply> RunPipeline(const context::Context& ctx,
                                         const std::vector<Args>& commands, bool transactional) = 0;
};

class Pipeliner {
 public:
  Pipeliner(std::shared_ptr<PipelineRunner> runner, bool transactional)
      : runner_(std::move(runner)), transactional_(transactional) {}

  // Each of these queues one command and returns the index of its reply in Exec's result.
  size_t Do(Args args);
  size_t Get(const std::string& key) { return Do(cmd::Get(key)); }
  size_t HGet(const std::string& key, const std::string& field) {
    return Do(cmd::HGet(key, field));
  }
  size_t HMGet(const std::string& key, const std::vector<std::string>& fields) {
    return Do(cmd::HMGet(key, fields));
  }
  size_t Del(const std::vector<std::string>& keys) { return Do(cmd::Del(keys)); }
  size_t HDel(const std::string& key, const std::vector<std::string>& fields) {
    return Do(cmd::HDel(key, fields));
  }
  size_t Set(const std::string& key, const std::string& value,
             std::chrono::milliseconds expiration) {
    return Do(cmd::Set(key, value, expiration));
  }
  size_t HSet(const std::string& key, const FieldValues& values) {
    return Do(cmd::HSet(key, values));
  }
  size_t HMSet(const std::string& key, const FieldValues& values) {
    return Do(cmd::HMSet(key, values));
  }
  size_t HSetNX(const std::string& key, const std::string& field, const std::string& value) {
    return Do(cmd::HSetNX(key, field, value));
  }
  size_t SetNX(const std::string& key, const std::string& value,
               std::chrono::milliseconds expiration) {
    return Do(cmd::SetNX(key, value, expiration));
  }
  size_t HGetAll(const std::string& key) { return Do(cmd::HGetAll(key)); }
  size_t Exists(const std::vector<std::string>& keys) { return Do(cmd::Exists(keys)); }

  // The number of queued commands.
  size_t Len() const { return commands_.size(); }
  // Drops the queued commands without sending them.
  void Discard() { commands_.clear(); }

  // Sends the queued commands and empties the queue. Returns one reply per command, in the order
  // queued; read each with its typed reader (Reply::String, Int, …) to get its value or error.
  // A transaction whose commands were refused carries "EXECABORT …" in the replies of the
  // commands that were accepted and the refusal in the others.
  std::vector<Reply> Exec(const context::Context& ctx);

 private:
  std::shared_ptr<PipelineRunner> runner_;
  bool transactional_;
  std::vector<Args> commands_;
};

}  // namespace service::redisdb
