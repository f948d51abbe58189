/*
 * Exercises the MongoDB client set-up from configuration to clean-up. Cfg builds the configuration
 * the tests hand to NewMongoDB or PoolSettingsOf, and the results are checked through their value,
 * error text and clean-up function. Tests that talk to a real server first ask
 * testing::ServerClient and skip themselves when it gives nothing; the others work from malformed
 * addresses, a closed port or plain settings.
 */
#include "service/init/mongodb/client.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/mongodb/test_server.h"

namespace service::mongodb {
namespace {

// The defaulted arguments stay 0, so a test names only the settings it cares about. The interval
// and idle time are in seconds: PoolSettingsOf turns 3 and 60 into 3000 and 60000 milliseconds.
config::Mongo Cfg(std::string addr, uint64_t pool = 0, uint16_t heartbeat = 0, uint16_t idle = 0) {
  config::Mongo cfg;
  cfg.Addr = std::move(addr);
  cfg.DBName = "ignored";
  cfg.PoolSize = pool;
  cfg.HeartbeatInterval = heartbeat;
  cfg.MaxConnIdleTime = idle;
  return cfg;
}

TEST(NewMongoDB, ConnectsAndPingsTheServer) {
  // The skip has to come before getenv is used: a std::string cannot be built from the null
  // pointer that getenv gives for an unset variable.
  if (!testing::ServerClient()) GTEST_SKIP() << "QUILLET_MONGO_URI is not set";
  config::Mongo cfg = Cfg(std::getenv("QUILLET_MONGO_URI"), 4, 1, 0);
  auto conn = NewMongoDB(cfg);
  ASSERT_TRUE(conn.has_value()) << conn.error().error.Message();
  ASSERT_TRUE(conn->cleanup);
  EXPECT_TRUE(conn->client->Ping(context::Context::Background()).has_value());
  conn->cleanup();
  // The client object outlives its clean-up, so a late call gets an error to handle.
  auto after = conn->client->Ping(context::Context::Background());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "client is disconnected");
}

TEST(NewMongoDB, FailedPingReturnsTheCleanUpWithTheError) {
  // Nothing listens on port 1; the short selection timeout keeps the test quick.
  config::Mongo cfg = Cfg("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=300");
  auto conn = NewMongoDB(cfg);
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().error.Message().starts_with("Mongo客户端Ping错误: "))
      << conn.error().error.Message();
  EXPECT_NE(conn.error().error.Message().find("127.0.0.1:1"), std::string::npos);
  // A failed ping happens after the client was created, so the error carries the clean-up and the
  // caller has to run it.
  ASSERT_TRUE(conn.error().cleanup);
  conn.error().cleanup();
}

TEST(NewMongoDB, BadConnectionStringGivesNoCleanUp) {
  // An empty string, a foreign scheme and a pool size that is not a number fail before a client
  // exists, which leaves nothing to clean up.
  for (const char* addr : {"", "http://127.0.0.1", "mongodb://127.0.0.1:27117/?maxPoolSize=x"}) {
    SCOPED_TRACE(addr);
    auto conn = NewMongoDB(Cfg(addr));
    ASSERT_FALSE(conn.has_value());
    EXPECT_TRUE(conn.error().error.Message().starts_with("创建Mongo客户端错误: "))
        << conn.error().error.Message();
    EXPECT_FALSE(conn.error().cleanup);
  }
}

TEST(NewMongoDB, PoolSettingsOverrideTheConnectionString) {
  struct Case {
    config::Mongo cfg;
    Client::PoolSettings want;
  };
  const Case cases[] = {
      {Cfg("", 8, 3, 60), {8, 3000, 60000}},
      // 0: no pool limit, libmongoc's own heartbeat (it refuses 0), no idle limit.
      {Cfg("", 0, 0, 0), {2147483647, 10000, 0}},
      {Cfg("", 1ULL << 40), {2147483647, 10000, 0}},
  };
  // The last case asks for 2^40 connections, more than a signed 32-bit setting can hold, and
  // expects the limit 2147483647.
  for (const auto& c : cases) {
    auto got = PoolSettingsOf(c.cfg);
    EXPECT_EQ(got.max_pool_size, c.want.max_pool_size);
    EXPECT_EQ(got.heartbeat_frequency_ms, c.want.heartbeat_frequency_ms);
    EXPECT_EQ(got.max_idle_time_ms, c.want.max_idle_time_ms);
  }
  // Every one of them is accepted over values given in the string.
  auto client =
      Client::Open("mongodb://127.0.0.1:1/?maxPoolSize=3&heartbeatFrequencyMS=900&maxIdleTimeMS=5",
                   PoolSettingsOf(Cfg("")));
  // Nothing needs to listen on port 1, because Open succeeds without reaching a server.
  EXPECT_TRUE(client.has_value());
}

TEST(Client, ManyThreadsShareASmallPool) {
  if (!testing::ServerClient()) GTEST_SKIP() << "QUILLET_MONGO_URI is not set";
  auto conn = NewMongoDB(Cfg(std::getenv("QUILLET_MONGO_URI"), 2));
  ASSERT_TRUE(conn.has_value());
  auto col = conn->client->Database("t_client").Collection("shared");
  // Documents left by an earlier run would spoil the exact count at the end.
  ASSERT_TRUE(col.Drop(context::Context::Background()).has_value());
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while threads run; the rest can be
    // references since the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto ctx = context::Context::Background();
        // A failed insert short-circuits the read, so one round adds at most one failure.
        if (!col.InsertOne(ctx, {{"t", t}, {"i", i}}) || !col.Aggregate(ctx, Document::array())) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto all = col.Aggregate(context::Context::Background(), Document::array());
  ASSERT_TRUE(all.has_value());
  // 4 threads times 25 inserts.
  EXPECT_EQ(all->size(), 100u);
  conn->cleanup();
}

TEST(Client, ExpiredContextFailsBeforeAnyCall) {
  auto client = testing::ServerClient();
  if (!client) GTEST_SKIP() << "QUILLET_MONGO_URI is not set";
  // The deadline is the current moment, so it has been reached by the time Aggregate is called.
  auto ctx = context::Context::Background().WithDeadline(context::Clock::now());
  auto col = client->Database("t_client").Collection("c");
  auto r = col.Aggregate(ctx, Document::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace service::mongodb
