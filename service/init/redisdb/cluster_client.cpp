/*
 * Refuses an empty seed list, otherwise wraps a new ClusterRouter; plain new is used because
 * make_shared cannot reach the private constructor.
 */
#include "service/init/redisdb/cluster_client.h"

#include "service/init/redisdb/cluster_router.h"

namespace service::redisdb {

Result<std::shared_ptr<RedisClusterClient>> RedisClusterClient::Make(const Options& options) {
  if (options.addrs.empty()) return errors::Fail("redis: no cluster seed address configured");
  return std::shared_ptr<RedisClusterClient>(
      new RedisClusterClient(std::make_shared<ClusterRouter>(options)));
}

}  // namespace service::redisdb
