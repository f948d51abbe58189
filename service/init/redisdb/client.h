// The cache client: fourteen Redis operations over one server or a cluster.
//
// `Client` hides which of the two is behind it. Every command operation takes the call's context
// (its deadline bounds the call) and returns the reply or an error; a missing key or field is the
// error whose text is exactly "redis: nil" (see IsNil). Implementations are safe for concurrent
// use by any number of threads; each command borrows a pooled connection for its duration.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/pipeliner.h"
#include "service/init/redisdb/reply.h"

namespace service::redisdb {

template <class T>
using Result = errors::Result<T>;

// kNil, IsNil and Reply live in reply.h; FieldValues in commands.h; Pipeliner in pipeliner.h.

// The implementations are RedisClient (redis_client.h) and RedisClusterClient
// (cluster_client.h); NewRedisDB (redisdb.h) makes the configured one. Failures other than
// "redis: nil" carry the server's error text ("WRONGTYPE …", "NOAUTH …") or the connection's
// ("dial tcp …", "context deadline exceeded", "redis: client is closed").
class Client {
 public:
  virtual ~Client() = default;

  // GET: the value; "redis: nil" when the key does not exist.
  virtual Result<std::string> Get(const context::Context& ctx, const std::string& key) = 0;
  // HGET: the field's value; "redis: nil" when the hash or the field does not exist.
  virtual Result<std::string> HGet(const context::Context& ctx, const std::string& key,
                                   const std::string& field) = 0;
  // HMGET: one value per field, in order; absent fields are nullopt.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(
      const context::Context& ctx, const std::string& key,
      const std::vector<std::string>& fields) = 0;
  // DEL: how many of the keys were removed.
  virtual Result<int64_t> Del(const context::Context& ctx,
                              const std::vector<std::string>& keys) = 0;
  // HDEL: how many of the fields were removed.
  virtual Result<int64_t> HDel(const context::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) = 0;
  // SET: the status ("OK"). Expiration 0 (or less) stores the key without expiry.
  virtual Result<std::string> Set(const context::Context& ctx, const std::string& key,
                                  const std::string& value,
                                  std::chrono::milliseconds expiration) = 0;
  // HSET: how many fields were added (updated ones are not counted).
  virtual Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                               const FieldValues& values) = 0;
  // HMSET: true once the fields are stored.
  virtual Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                             const FieldValues& values) = 0;
  // HSETNX: whether the field was set (false: it already existed).
  virtual Result<bool> HSetNX(const context::Context& ctx, const std::string& key,
                              const std::string& field, const std::string& value) = 0;
  // SETNX, or SET … NX with the expiry when the expiration is positive: whether the key was set.
  virtual Result<bool> SetNX(const context::Context& ctx, const std::string& key,
                             const std::string& value, std::chrono::milliseconds expiration) = 0;
  // HGETALL: every field and value; empty when the hash does not exist.
  virtual Result<std::map<std::string, std::string>> HGetAll(const context::Context& ctx,
                                                             const std::string& key) = 0;
  // EXISTS: how many of the keys exist (a key named twice counts twice).
  virtual Result<int64_t> Exists(const context::Context& ctx,
                                 const std::vector<std::string>& keys) = 0;
  // A transactional pipeline (MULTI/EXEC); nothing is sent until its Exec.
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  // A pipeline; nothing is sent until its Exec.
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
};

}  // namespace service::redisdb
