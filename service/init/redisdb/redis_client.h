// RedisClient: the cache client over one Redis server.
//
// Owns (shared with its pipelines) one bounded connection pool to the server. Safe for concurrent
// use by any number of threads: each call borrows a connection from the pool (guarded by the
// pool's mutex) for the length of its exchange; the client has no other state.
#pragma once

#include <memory>

#include "service/init/redisdb/command_client.h"
#include "service/init/redisdb/options.h"

namespace service::redisdb {

class RedisClient final : public CommandClient {
 public:
  // A client for the first of `options.addrs`; nothing is dialled until the first call (which
  // reports an address that is not host:port). An error when there is no address.
  static Result<std::shared_ptr<RedisClient>> Make(const Options& options);

 private:
  using CommandClient::CommandClient;
};

}  // namespace service::redisdb
