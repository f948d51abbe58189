/*
 * Runs a record lookup and a system variable lookup against a stub platform that answers too
 * slowly, and expects both to stop with a deadline error. It needs a real Redis, where a token for
 * the test's project is stored before the client is used, and is skipped when none is configured.
 */
#include "service/flow/find_extra.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "service/init/redisdb/redisdb.h"
#include "tools/platform-stub/stub_server.h"

namespace service::flow {
namespace {

using tools::platform_stub::Rule;
using tools::platform_stub::StubServer;

// A record lookup ends at the job's deadline even when the API section sets no time limit.
TEST(FindExtra, LookupsEndAtTheJobDeadline) {
  const char* addr = std::getenv("QUILLET_REDIS_ADDR");
  if (addr == nullptr || *addr == '\0') GTEST_SKIP() << "QUILLET_REDIS_ADDR is not set";
  config::Redis conf;
  conf.Addrs = std::vector<std::string>{addr};
  auto redis = redisdb::NewRedisDB(conf);
  ASSERT_TRUE(redis) << redis.error().Message();
  // The process id keeps the token entries of test processes running side by side apart in a
  // shared Redis.
  const std::string project = "find-extra-test-" + std::to_string(getpid());
  // The expiry lies an hour ahead, so the token cannot lapse while the test runs.
  json::Value token = {{"tokenType", "Bearer"},
                       {"expiresAt", static_cast<int64_t>(std::time(nullptr)) + 3600},
                       {"accessToken", "t"}};
  ASSERT_TRUE(redis->product->HSet(context::Context::Background(), "authToken",
                                   {{project, json::Marshal(token)}}));
  StubServer stub;
  stub.SetFixture({{"node", {{"d1", {{"id", "d1"}, {"name", "pump"}}}}},
                   {"systemVariable", {{{"uid", "rate"}, {"value", 1}}}}});
  ASSERT_TRUE(stub.Start(0));
  config::API api;
  api.Host = stub.Address();
  api.Timeout = -1;  // no limit of its own
  auto client = api::NewClient(redis->product, api);
  const std::string variables = json::Marshal(
      {{"#project", project}, {"dev", {{"#$node", {{"_tableName", "node"}, {"id", "d1"}}}}}});

  for (const char* param : {"dev.#$node.name", "#$systemVariable.rate"}) {
    SCOPED_TRACE(param);
    // The reply is held back for 3000 ms against a deadline of 300 ms, so the lookup can only fail
    // in time if the deadline reaches the request.
    stub.AddRule(Rule{
        .Method = "",
        .Path = std::string(param).starts_with("dev") ? "core/node/_id/d1" : "core/systemVariable",
        .Status = 200,
        .Body = "{}",
        .ContentType = "application/json",
        .DelayMs = 3000,
        .Times = 1});
    auto deadline = context::Clock::now() + std::chrono::milliseconds(300);
    auto found = FindExtra(deadline, *client, param, variables);
    // The streamed *found is evaluated only when the assertion fails, which is exactly when a
    // value is present.
    ASSERT_FALSE(found) << json::Marshal(*found);
    EXPECT_NE(found.error().Message().find("context deadline exceeded"), std::string::npos)
        << found.error().Message();
  }
  (void)redis->product->HDel(context::Context::Background(), "authToken", {project});
  stub.Stop();
  redis->cleanup();
}

}  // namespace
}  // namespace service::flow
