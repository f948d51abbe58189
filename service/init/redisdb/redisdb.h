// NewRedisDB: the cache client made from the configuration's Redis section.
//
// The returned client is shared by everyone who holds it and stays open until the clean-up
// action runs; see redis_client.h and cluster_client.h for how each kind guards its state.
#pragma once

#include <functional>
#include <memory>

#include "service/config/sections.h"
#include "service/init/redisdb/client.h"

namespace service::redisdb {

// A connector's product with the action that releases it.
struct Connector {
  std::shared_ptr<Client> product;
  std::function<void()> cleanup;  // closes all pooled connections; logs a failure, never throws
};

// A cluster client when `Type` upper-cased is "CLUSTER" (seeds: all of `Addrs`), otherwise a
// single-server client for the first of `Addrs`; `Password`, `PoolSize` per server (0: the
// default) and 10 s dial/read/write timeouts. The connection is checked with PING (no deadline).
// Errors: "Redis客户端Ping错误: <detail>" when the PING fails (a malformed address included);
// "redis: no server address configured" / "redis: no cluster seed address configured" when
// `Addrs` is empty.
errors::Result<Connector> NewRedisDB(const config::Redis& conf);

}  // namespace service::redisdb
