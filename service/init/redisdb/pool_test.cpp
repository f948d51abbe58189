// The connection pool against the single test server: connections the server closed while they
// sat idle (as a restart closes them all) are replaced, and no call fails for them.
#include "service/init/redisdb/pool.h"

#include <thread>

#include <gtest/gtest.h>

#include "service/init/redisdb/test_servers.h"

namespace service::redisdb {
namespace {

TEST(PoolTest, EveryIdleConnectionTheServerClosedIsReplaced) {
  QUILLET_REQUIRE_ENV(addr, "QUILLET_REDIS_ADDR");
  constexpr int kConnections = 3;
  PoolOptions options;
  options.addr = *addr;
  options.size = kConnections;
  Pool pool(options);
  const auto ctx = context::Context::Background();
  const std::string key = testing::UniquePrefix("pool") + "never-filled";
  // Callers at once, each held by a short blocking pop, leave that many connections idle.
  std::vector<int64_t> ids(kConnections);
  std::vector<std::thread> callers;
  for (int i = 0; i < kConnections; ++i) {
    callers.emplace_back([&, i] {
      auto replies = pool.Run(ctx, {{"CLIENT", "ID"}, {"BLPOP", key, "0.3"}});
      ASSERT_TRUE(replies) << replies.error().error.Message();
      ids[i] = replies->front().integer;
    });
  }
  for (auto& caller : callers) caller.join();
  for (int64_t id : ids) {
    EXPECT_EQ(testing::Direct(*addr, {"CLIENT", "KILL", "ID", std::to_string(id)}).integer, 1);
  }
  for (int i = 0; i < kConnections; ++i) {
    auto replies = pool.Run(ctx, {{"PING"}});
    ASSERT_TRUE(replies) << replies.error().error.Message();
    EXPECT_EQ(replies->front().text, "PONG");
  }
}

}  // namespace
}  // namespace service::redisdb
