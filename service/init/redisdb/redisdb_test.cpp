// NewRedisDB against the real test servers: client kind, addresses, password, PING failure and
// the clean-up action.
#include "service/init/redisdb/redisdb.h"

#include <mutex>

#include <gtest/gtest.h>

#include "service/init/redisdb/cluster_client.h"
#include "service/init/redisdb/redis_client.h"
#include "service/init/redisdb/test_servers.h"
#include "service/logger/logger.h"

namespace service::redisdb {
namespace {

using std::chrono::milliseconds;

// An error that starts with this came from the PING step; one without it came from making the
// client, as with an empty address list.
constexpr std::string_view kPingError = "Redis客户端Ping错误: ";
constexpr const char* kDead = "127.0.0.1:1";  // nothing listens there

// Single and Cluster name the client class a row must produce; Failure means NewRedisDB must
// return an error.
enum class Kind { Single, Cluster, Failure };

// One row of the table. Texts starting with "$" are placeholders, because the real addresses and
// password are known only from the environment at run time.
struct Case {
  std::string name;
  std::string type;
  std::vector<std::string>
      addrs;             // "$SINGLE", "$AUTH", "$SEED2" (second cluster seed), "$CLUSTER…"
  std::string password;  // "$PASSWORD" for the test server's password
  Kind want;
  std::string error_starts;    // Failure: the error's beginning
  // Rows that leave this out have an empty text here, which find() reports at position 0, so their
  // check passes and only the error's beginning counts.
  std::string error_has = {};  // Failure: a text the error contains
};

// Reads the test servers' addresses once per test and skips the test unless all of them are there,
// so test bodies may dereference the optionals without checking.
class NewRedisDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    single_ = testing::Env("QUILLET_REDIS_ADDR");
    auth_ = testing::Env("QUILLET_REDIS_AUTH_ADDR");
    password_ = testing::Env("QUILLET_REDIS_PASSWORD");
    if (auto cluster = testing::Env("QUILLET_REDIS_CLUSTER_ADDRS")) {
      cluster_ = testing::SplitAddrs(*cluster);
    }
    // Two cluster addresses are the minimum because "$SEED2" reads index 1.
    if (!single_ || !auth_ || !password_ || cluster_.size() < 2) {
      GTEST_SKIP()
          << "the QUILLET_REDIS_* variables are not set: start the servers with scripts/test";
    }
  }

  // Replaces placeholders in order and passes other texts through, so a dead or malformed address
  // reaches NewRedisDB as written. "$CLUSTER" is the one that grows the list: with three cluster
  // addresses it yields three entries, while {kDead, "$SEED2"} stays at two.
  std::vector<std::string> Resolve(const std::vector<std::string>& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) {
      if (a == "$SINGLE") {
        out.push_back(*single_);
      } else if (a == "$AUTH") {
        out.push_back(*auth_);
      } else if (a == "$SEED2") {
        out.push_back(cluster_[1]);
      } else if (a == "$CLUSTER") {
        out.insert(out.end(), cluster_.begin(), cluster_.end());
      } else {
        out.push_back(a);
      }
    }
    return out;
  }

  std::optional<std::string> single_, auth_, password_;
  std::vector<std::string> cluster_;
};

// Runs each row through NewRedisDB on its own. Failure rows check the error's text; the others
// check the client's class and then store and read back a value, since a PING alone would not show
// that commands with keys work.
TEST_F(NewRedisDBTest, MakesTheConfiguredClient) {
  const Case cases[] = {
      {"empty type: single server", "", {"$SINGLE"}, "", Kind::Single, ""},
      {"other type: single server", "standalone", {"$SINGLE"}, "", Kind::Single, ""},
      {"lower-case cluster", "cluster", {"$CLUSTER"}, "", Kind::Cluster, ""},
      {"mixed-case cluster", "Cluster", {"$CLUSTER"}, "", Kind::Cluster, ""},
      {"upper-case cluster", "CLUSTER", {"$CLUSTER"}, "", Kind::Cluster, ""},
      {"single server: only the first address",
       "",
       {"$SINGLE", kDead, kDead},
       "",
       Kind::Single,
       ""},
      {"cluster: one live seed that owns a part",
       "cluster",
       {kDead, "$SEED2"},
       "",
       Kind::Cluster,
       ""},
      {"single server: first address dead",
       "",
       {kDead, "$SINGLE"},
       "",
       Kind::Failure,
       std::string(kPingError),
       "127.0.0.1:1"},
      {"cluster: nothing listens", "cluster", {kDead}, "", Kind::Failure, std::string(kPingError)},
      {"cluster: a plain server as seed",
       "cluster",
       {"$SINGLE"},
       "",
       Kind::Failure,
       std::string(kPingError),
       "cluster support disabled"},
      {"password missing", "", {"$AUTH"}, "", Kind::Failure, std::string(kPingError), "NOAUTH"},
      {"password wrong",
       "",
       {"$AUTH"},
       "wrong",
       Kind::Failure,
       std::string(kPingError),
       "WRONGPASS"},
      {"password right", "", {"$AUTH"}, "$PASSWORD", Kind::Single, ""},
      {"no address", "", {}, "", Kind::Failure, "redis: no server address configured"},
      {"malformed address",
       "",
       {"no-port"},
       "",
       Kind::Failure,
       std::string(kPingError),
       "redis: invalid address"},
      {"cluster: a malformed seed is skipped",
       "cluster",
       {"no-port", "$SEED2"},
       "",
       Kind::Cluster,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Redis conf;
    conf.Type = c.type;
    conf.Addrs = Resolve(c.addrs);
    conf.Password = c.password == "$PASSWORD" ? *password_ : c.password;
    auto made = NewRedisDB(conf);
    if (c.want == Kind::Failure) {
      // An ASSERT leaves the whole test, not just this row, so the rows after a failed one are not
      // run. The trace names the row at fault.
      ASSERT_FALSE(made);
      EXPECT_TRUE(made.error().Message().starts_with(c.error_starts)) << made.error().Message();
      EXPECT_NE(made.error().Message().find(c.error_has), std::string::npos)
          << made.error().Message();
      continue;
    }
    ASSERT_TRUE(made) << made.error().Message();
    // Both casts are checked, so a row proves the wanted class and rules out the other one.
    EXPECT_EQ(dynamic_cast<RedisClusterClient*>(made->product.get()) != nullptr,
              c.want == Kind::Cluster);
    EXPECT_EQ(dynamic_cast<RedisClient*>(made->product.get()) != nullptr, c.want == Kind::Single);
    const auto ctx = context::Context::Background();
    const std::string key = testing::UniquePrefix("new") + "k";
    EXPECT_TRUE(made->product->Set(ctx, key, "v", milliseconds(0)));
    // The fallback "?" differs from the stored "v", so a failed Get shows up as a mismatch and is
    // never dereferenced.
    EXPECT_EQ(made->product->Get(ctx, key).value_or("?"), "v");
    // Closes this row's connections before the next row opens its own.
    made->cleanup();
  }
}

// Collects the log lines written while it is installed.
class CapturedLog : public logger::Writer {
 public:
  // Lines are joined as they come, under the lock, so a writer on another thread cannot clash with
  // Text().
  errors::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs the clean-up twice: the first close succeeds and must log nothing, the second must be
// logged and not returned, as the action has no result.
TEST_F(NewRedisDBTest, CleanupClosesAndLogsAFailedClose) {
  config::Redis conf;
  conf.Addrs = std::vector<std::string>{*single_};
  auto made = NewRedisDB(conf);
  ASSERT_TRUE(made) << made.error().Message();
  auto log = std::make_shared<CapturedLog>();
  // The logger's output is shared by the whole process, so it is put back to stderr below, before
  // the last check.
  logger::SetOutput(log);
  made->cleanup();
  EXPECT_EQ(log->Text(), "");
  // The client object is still alive here because the connector holds a share. Its pool sees the
  // closed flag before looking for a connection, so the call fails without dialling.
  auto after = made->product->Get(context::Context::Background(), "k");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "redis: client is closed");
  made->cleanup();  // closing twice is the one close failure we can cause
  logger::SetOutput(logger::Stderr());
  EXPECT_NE(log->Text().find("redis close error: redis: client is closed"), std::string::npos)
      << log->Text();
}

}  // namespace
}  // namespace service::redisdb
