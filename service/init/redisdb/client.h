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

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::string> Get(const context::Context& ctx, const std::string& key) = 0;
  virtual Result<std::string> HGet(const context::Context& ctx, const std::string& key,
                                   const std::string& field) = 0;
  // Absent fields are nullopt.
  virtual Result<std::vector<std::optional<std::string>>> HMGet(
      const context::Context& ctx, const std::string& key,
      const std::vector<std::string>& fields) = 0;
  virtual Result<int64_t> Del(const context::Context& ctx,
                              const std::vector<std::string>& keys) = 0;
  virtual Result<int64_t> HDel(const context::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) = 0;
  // Expiration 0 stores the key without expiry.
  virtual Result<std::string> Set(const context::Context& ctx, const std::string& key,
                                  const std::string& value,
                                  std::chrono::milliseconds expiration) = 0;
  virtual Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                               const FieldValues& values) = 0;
  virtual Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                             const FieldValues& values) = 0;
  virtual Result<bool> HSetNX(const context::Context& ctx, const std::string& key,
                              const std::string& field, const std::string& value) = 0;
  virtual Result<bool> SetNX(const context::Context& ctx, const std::string& key,
                             const std::string& value, std::chrono::milliseconds expiration) = 0;
  virtual Result<std::map<std::string, std::string>> HGetAll(const context::Context& ctx,
                                                             const std::string& key) = 0;
  virtual Result<int64_t> Exists(const context::Context& ctx,
                                 const std::vector<std::string>& keys) = 0;
  virtual std::unique_ptr<Pipeliner> TxPipeline() = 0;
  virtual std::unique_ptr<Pipeliner> Pipeline() = 0;
};

}  // namespace service::redisdb
