// The cluster client's routing against the real 3-master test cluster: keys land on every
// master, and redirections (ASK during a slot migration, MOVED after it) are followed.
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/redisdb/cluster_client.h"
#include "service/init/redisdb/slots.h"
#include "service/init/redisdb/test_cluster.h"
#include "service/init/redisdb/test_servers.h"

namespace service::redisdb {
namespace {

using std::chrono::milliseconds;

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addrs = testing::Env("QUILLET_REDIS_CLUSTER_ADDRS");
    if (!addrs)
      GTEST_SKIP() << "QUILLET_REDIS_CLUSTER_ADDRS is not set: start the servers with scripts/test";
    masters_ = testing::SplitAddrs(*addrs);
    auto client = RedisClusterClient::Make(
        Options{.addrs = masters_, .password = "", .pool_size = 0, .timeouts = Timeouts{}});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = *client;
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  // The master that holds `key`: the one that answers GET without redirecting.
  std::string Holder(const std::string& key) {
    for (const auto& addr : masters_) {
      const Reply reply = testing::Direct(addr, {"GET", key});
      if (!(reply.IsError() && reply.text.starts_with("MOVED"))) return addr;
    }
    return "";
  }

  std::string NodeId(const std::string& addr) {
    return testing::Direct(addr, {"CLUSTER", "MYID"}).text;
  }

  // The owner of `slot` according to the server at `addr`.
  std::string OwnerOf(int slot) {
    const Reply slots = testing::Direct(masters_[0], {"CLUSTER", "SLOTS"});
    for (const Reply& range : slots.elements) {
      if (range.elements[0].integer <= slot && slot <= range.elements[1].integer) {
        return fmt::format("{}:{}", range.elements[2].elements[0].text,
                           range.elements[2].elements[1].integer);
      }
    }
    return "";
  }

  // Hands an empty `slot` from `from` to `to` in two steps: migrating (ASK answers) and done
  // (every master is told, MOVED answers).
  void StartMigration(int slot, const std::string& from, const std::string& to) {
    const std::string s = std::to_string(slot);
    EXPECT_EQ(testing::Direct(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", NodeId(from)}).text, "OK");
    EXPECT_EQ(testing::Direct(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", NodeId(to)}).text, "OK");
  }
  void FinishMigration(int slot, const std::string& to) {
    const std::string id = NodeId(to);
    for (const auto& addr : masters_) {
      EXPECT_EQ(
          testing::Direct(addr, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", id}).text,
          "OK");
    }
  }

  const context::Context ctx_ = context::Context::Background();
  const std::string prefix_ = testing::UniquePrefix("cluster");
  std::vector<std::string> masters_;
  std::shared_ptr<RedisClusterClient> client_;
};

TEST_F(ClusterTest, KeysSpreadOverEveryMaster) {
  std::set<std::string> holders;
  for (int i = 0; i < 30; ++i) {
    const std::string key = prefix_ + std::to_string(i);
    ASSERT_TRUE(client_->Set(ctx_, key, "v", milliseconds(0)));
    const std::string holder = Holder(key);
    EXPECT_EQ(holder, OwnerOf(KeySlot(key))) << key;
    holders.insert(holder);
  }
  EXPECT_EQ(holders, std::set<std::string>(masters_.begin(), masters_.end()));
}

TEST_F(ClusterTest, FollowsAskDuringMigrationAndMovedAfterIt) {
  // An empty slot, so that it can change hands without moving keys.
  std::string key;
  int slot = -1;
  for (int i = 0; slot < 0; ++i) {
    key = prefix_ + "moving" + std::to_string(i);
    const int candidate = KeySlot(key);
    const std::string owner = OwnerOf(candidate);
    if (testing::Direct(owner, {"CLUSTER", "COUNTKEYSINSLOT", std::to_string(candidate)}).integer ==
        0) {
      slot = candidate;
    }
  }
  const std::string from = OwnerOf(slot);
  const std::string to = from == masters_[0] ? masters_[1] : masters_[0];
  ASSERT_FALSE(client_->Get(ctx_, prefix_ + "warm-up"));  // loads the slot map
  // Whatever fails below, the slot ends stable, empty and back with its first owner.
  std::shared_ptr<void> restore(nullptr, [&](void*) {
    for (const auto& addr : masters_) {
      testing::Direct(addr, {"CLUSTER", "SETSLOT", std::to_string(slot), "STABLE"});
      testing::Direct(addr, {"DEL", key});
    }
    FinishMigration(slot, from);
  });

  StartMigration(slot, from, to);
  // `from` no longer has the key: it answers ASK, and the client asks `to`.
  ASSERT_EQ(client_->Set(ctx_, key, "asked", milliseconds(0)).value_or("?"), "OK");
  EXPECT_EQ(client_->Get(ctx_, key).value_or("?"), "asked");
  FinishMigration(slot, to);
  EXPECT_EQ(Holder(key), to);

  // The client's map still names `from`: it answers MOVED, and the client follows.
  EXPECT_EQ(client_->Get(ctx_, key).value_or("?"), "asked");
  auto pipe = client_->Pipeline();
  pipe->Get(key);
  pipe->HSet(key + "{}h", {{"f", "1"}});
  EXPECT_EQ(pipe->Exec(ctx_).at(0).String().value_or("?"), "asked");

  // Moved back (empty): the client follows MOVED to the first owner again.
  ASSERT_EQ(client_->Del(ctx_, {key}).value_or(-1), 1);
  StartMigration(slot, to, from);
  FinishMigration(slot, from);
  EXPECT_EQ(client_->Set(ctx_, key, "back", milliseconds(0)).value_or("?"), "OK");
  EXPECT_EQ(Holder(key), from);
}

// Transactions during a slot migration, on a private cluster: a transaction refused with ASK is
// sent again to the importing node after ASKING, and one refused with TRYAGAIN is tried again
// with the bounded backoff of single commands.
TEST(ClusterTransactions, FollowAskAndRetryTryAgainDuringMigration) {
  if (!testing::Env("QUILLET_REDIS_CLUSTER_ADDRS")) {
    GTEST_SKIP() << "QUILLET_REDIS_CLUSTER_ADDRS is not set: no Redis test servers here";
  }
  testing::PrivateCluster cluster;
  const std::string started = cluster.Start();
  ASSERT_EQ(started, "");
  const auto& masters = cluster.Addrs();
  auto made = RedisClusterClient::Make(
      Options{.addrs = masters, .password = "", .pool_size = 0, .timeouts = Timeouts{}});
  ASSERT_TRUE(made) << made.error().Message();
  auto client = *made;
  const auto ctx = context::Context::Background();
  const std::string here = "{tx}here", moving = "{tx}moving";
  const int slot = KeySlot(here);
  const std::string from = masters[slot <= 5460 ? 0 : slot <= 10922 ? 1 : 2];
  const std::string to = from == masters[0] ? masters[1] : masters[0];
  ASSERT_EQ(client->Set(ctx, here, "1", milliseconds(0)).value_or("?"), "OK");
  ASSERT_EQ(testing::Direct(from, {"GET", here}).text, "1");  // the map agrees with the owner
  auto id = [](const std::string& addr) { return testing::Direct(addr, {"CLUSTER", "MYID"}).text; };
  const std::string s = std::to_string(slot);
  ASSERT_EQ(testing::Direct(to, {"CLUSTER", "SETSLOT", s, "IMPORTING", id(from)}).text, "OK");
  ASSERT_EQ(testing::Direct(from, {"CLUSTER", "SETSLOT", s, "MIGRATING", id(to)}).text, "OK");

  // `from` lacks the key: ASK, and the transaction runs on `to`.
  auto tx = client->TxPipeline();
  tx->Set(moving, "x", milliseconds(0));
  tx->Get(moving);
  auto replies = tx->Exec(ctx);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].String().value_or(replies[0].text), "OK");
  EXPECT_EQ(replies[1].String().value_or(replies[1].text), "x");
  EXPECT_EQ(testing::Direct(from, {"EXISTS", moving}).integer, 0);

  // One key on each side: TRYAGAIN for as long as the migration lasts, tried five times.
  ASSERT_EQ(testing::Direct(from, {"CONFIG", "RESETSTAT"}).text, "OK");
  tx->Del({here, moving});
  replies = tx->Exec(ctx);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].IsError() && replies[0].text.starts_with("TRYAGAIN")) << replies[0].text;
  const std::string stats = testing::Direct(from, {"INFO", "commandstats"}).text;
  EXPECT_NE(stats.find("cmdstat_multi:calls=5,"), std::string::npos) << stats;

  // Migration done: the same transaction follows MOVED and runs.
  ASSERT_EQ(testing::Direct(
                from, {"MIGRATE", "127.0.0.1", to.substr(to.rfind(':') + 1), here, "0", "5000"})
                .text,
            "OK");
  for (const auto& addr : masters) {
    EXPECT_EQ(testing::Direct(addr, {"CLUSTER", "SETSLOT", s, "NODE", id(to)}).text, "OK");
  }
  // Every master sends the slot to `to` before the transaction runs: on a busy machine the
  // cluster's gossip can hand the slot back for a moment after SETSLOT.
  auto settled = [&] {
    for (const auto& addr : masters) {
      const auto reply = testing::Direct(addr, {"GET", here});
      const bool to_owner = reply.IsError() && reply.text.starts_with("MOVED") &&
                            reply.text.ends_with(to.substr(to.rfind(':')));
      if (addr == to ? reply.IsError() : !to_owner) return false;
    }
    return true;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !settled() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(settled());
  tx->Del({here, moving});
  replies = tx->Exec(ctx);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Int().value_or(-1), 2) << replies[0].text;
  client->Close();
}

}  // namespace
}  // namespace service::redisdb
