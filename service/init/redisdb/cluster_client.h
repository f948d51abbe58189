// RedisClusterClient: the cache client over a Redis Cluster.
//
// Commands go to the master that owns their key's slot (the key is a command's first argument;
// commands without one go to any master). The slot map is read with CLUSTER SLOTS from the known
// masters or the seeds, on first use, after a MOVED redirection and after a failed connection;
// MOVED and ASK (ASKING, then the command) are followed up to a few hops, TRYAGAIN and
// CLUSTERDOWN are retried after a short pause. DEL and EXISTS with keys in several slots are
// split into one command per slot and their counts summed (a multi-slot DEL is therefore not
// atomic). Pipelines are sent one batch per master; transactional pipelines run one MULTI/EXEC
// per hash slot.
//
// Owns one bounded connection pool per master (shared with its pipelines). Safe for concurrent
// use by any number of threads: the slot map is an immutable snapshot swapped under the router's
// mutex, which also guards the pool table and the closed flag; reloads are serialised by a
// second mutex so that one MOVED storm causes one reload; each pool guards itself.
#pragma once

#include <memory>

#include "service/init/redisdb/command_client.h"
#include "service/init/redisdb/options.h"

namespace service::redisdb {

class RedisClusterClient final : public CommandClient {
 public:
  // A client with `options.addrs` as seeds; nothing is dialled until the first call (which
  // skips seeds that are not host:port). An error when there is no seed.
  static Result<std::shared_ptr<RedisClusterClient>> Make(const Options& options);

 private:
  using CommandClient::CommandClient;
};

}  // namespace service::redisdb
