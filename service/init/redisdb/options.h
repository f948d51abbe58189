// The settings both clients are made from.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "service/init/redisdb/connection.h"

namespace service::redisdb {

struct Options {
  // The server (single server: the first address; further ones are ignored) or the cluster's
  // seed nodes (all of them).
  std::vector<std::string> addrs;
  std::string password;
  size_t pool_size = 0;  // per server; 0: ten connections per processor
  Timeouts timeouts;     // dial, read and write: 10 s each
};

}  // namespace service::redisdb
