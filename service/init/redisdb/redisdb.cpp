/*
 * Builds the client the configuration asks for, proves with a PING that it answers, and hands it
 * out together with the action that closes it. A client that fails the PING is closed before the
 * error is returned.
 */
#include "service/init/redisdb/redisdb.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "service/init/redisdb/cluster_client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/logger/logger.h"

namespace service::redisdb {
namespace {

// Takes a copy so it can be upper-cased in place: "Cluster" matches, "standalone" does not.
bool IsClusterType(std::string type) {
  std::ranges::transform(type, type.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return type == "CLUSTER";
}

Result<std::shared_ptr<CommandClient>> MakeClient(const config::Redis& conf) {
  // A negative PoolSize cast straight to size_t would become a huge limit, so anything below 1
  // becomes 0.
  Options options{.addrs = conf.Addrs.value_or(std::vector<std::string>{}),
                  .password = conf.Password,
                  .pool_size = conf.PoolSize > 0 ? static_cast<size_t>(conf.PoolSize) : 0,
                  .timeouts = Timeouts{}};
  if (IsClusterType(conf.Type)) return RedisClusterClient::Make(options);
  return RedisClient::Make(options);
}

}  // namespace

errors::Result<Connector> NewRedisDB(const config::Redis& conf) {
  auto client = MakeClient(conf);
  if (!client) return std::unexpected(client.error());
  if (auto pong = (*client)->Ping(context::Context::Background()); !pong) {
    (*client)->Close();
    return errors::Fail(
        errors::New(fmt::format("Redis客户端Ping错误: {}", pong.error().Detailed())));
  }
  std::shared_ptr<CommandClient> product = *client;
  // The lambda holds its own share of the client, so clean-up works even after the caller has
  // dropped the product.
  auto cleanup = [product] {
    if (auto closed = product->Close(); !closed) {
      logger::Errorf("redis close error: {}", closed.error().Message());
    }
  };
  return Connector{std::move(product), std::move(cleanup)};
}

}  // namespace service::redisdb
