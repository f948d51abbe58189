// Every operation of both clients against the real test servers: the single server and the
// 3-master cluster run the same cases.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/redisdb/redisdb.h"
#include "service/init/redisdb/test_servers.h"

namespace service::redisdb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;
using OptionalStrings = std::vector<std::optional<std::string>>;

// One server setup to test: env names the environment variable that holds the addresses, type
// becomes conf.Type, and name is used for the test suffix and for messages.
struct Target {
  std::string name;
  const char* env;
  std::string type;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

// Gives each test its own client and key prefix. Clients opened through Open register their
// cleanup, which TearDown runs, so a test that opens a second client need not close it.
class ClientTest : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override { client_ = Open(0); }
  void TearDown() override {
    for (auto& cleanup : cleanups_) cleanup();
  }

  // A client of the target with `pool_size` connections per server (0: the default).
  std::shared_ptr<Client> Open(int64_t pool_size) {
    auto addrs = testing::Env(GetParam().env);
    // An unset variable yields null without a failure, which REQUIRE_CLIENT turns into a skip. A
    // configured target whose client cannot be built is recorded as a failure below before null is
    // returned.
    if (!addrs) return nullptr;
    config::Redis conf;
    conf.Type = GetParam().type;
    conf.Addrs = testing::SplitAddrs(*addrs);
    conf.PoolSize = pool_size;
    auto made = NewRedisDB(conf);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return nullptr;
    }
    cleanups_.push_back(made->cleanup);
    return made->product;
  }

  std::string Key(std::string_view name) { return prefix_ + std::string(name); }

  // The key's remaining time to live in milliseconds (-1: no expiry, -2: no key).
  int64_t PTtl(const std::string& key) {
    auto pipe = client_->Pipeline();
    pipe->Do({"PTTL", key});
    auto reply = pipe->Exec(ctx_).at(0).Int();
    EXPECT_TRUE(reply) << reply.error().Message();
    // PTTL itself answers -1 and -2, so -3 marks a failed call without being mistaken for either.
    return reply.value_or(-3);
  }

  const context::Context ctx_ = context::Context::Background();
  // The current test is already known when the fixture is constructed, and its name carries the
  // parameter suffix, so the two targets pass different names.
  const std::string prefix_ =
      testing::UniquePrefix(::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::shared_ptr<Client> client_;
  std::vector<std::function<void()>> cleanups_;
};

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would not end the test. Use it before the first access to client_.
#define REQUIRE_CLIENT() \
  if (!client_) GTEST_SKIP() << GetParam().env << " is not set: start the servers with scripts/test"

// The error text of a result, or a marker when it holds a value.
template <class T>
std::string ErrorOf(const errors::Result<T>& result) {
  return result ? std::string("<no error>") : result.error().Message();
}

// Unwraps a result without ending the test: a failure is recorded and a default value such as 0 or
// "" is returned, so later checks may fail as a consequence of the first.
template <class T>
T Must(errors::Result<T> result) {
  EXPECT_TRUE(result) << result.error().Message();
  return result ? std::move(*result) : T{};
}

TEST_P(ClientTest, EveryOperation) {
  REQUIRE_CLIENT();
  const std::string s = Key("s"), h = Key("h"), nx = Key("nx"), none = Key("none");
  // The explicit length keeps the bytes after the NUL, which a C string would lose. The CR LF also
  // checks that values are not cut at the protocol's line ending.
  const std::string binary("a\0b\r\n", 5);

  EXPECT_EQ(Must(client_->Set(ctx_, s, binary, milliseconds(0))), "OK");
  EXPECT_EQ(Must(client_->Get(ctx_, s)), binary);
  EXPECT_FALSE(Must(client_->SetNX(ctx_, s, "other", milliseconds(0))));
  EXPECT_TRUE(Must(client_->SetNX(ctx_, nx, "x", milliseconds(0))));
  EXPECT_EQ(Must(client_->Get(ctx_, nx)), "x");

  EXPECT_EQ(Must(client_->HSet(ctx_, h, {{"a", "1"}, {"b", "2"}})), 2);
  // HSET counts only the fields it creates, so overwriting "a" gives 0 although the value changes
  // to "9".
  EXPECT_EQ(Must(client_->HSet(ctx_, h, {{"a", "9"}})), 0);
  EXPECT_EQ(Must(client_->HGet(ctx_, h, "a")), "9");
  EXPECT_TRUE(Must(client_->HMSet(ctx_, h, {{"c", "3"}})));
  EXPECT_FALSE(Must(client_->HSetNX(ctx_, h, "c", "x")));
  EXPECT_TRUE(Must(client_->HSetNX(ctx_, h, "d", "4")));
  EXPECT_EQ(Must(client_->HMGet(ctx_, h, {"a", "zz", "d"})),
            (OptionalStrings{"9", std::nullopt, "4"}));
  EXPECT_EQ(Must(client_->HGetAll(ctx_, h)),
            (std::map<std::string, std::string>{{"a", "9"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  EXPECT_EQ(Must(client_->HDel(ctx_, h, {"a", "zz"})), 1);

  // EXISTS counts a repeated key each time it is named: s twice and h once make 3, and the absent
  // key adds nothing.
  EXPECT_EQ(Must(client_->Exists(ctx_, {s, h, none, s})), 3);
  EXPECT_EQ(Must(client_->Del(ctx_, {s, h, nx, none})), 3);
  EXPECT_EQ(Must(client_->Exists(ctx_, {s, h, nx})), 0);
}

TEST_P(ClientTest, MissingEntriesAreNil) {
  REQUIRE_CLIENT();
  const std::string h = Key("h");
  // The hash has to exist, so that a missing field is tested apart from a missing key. It also
  // serves as the key of the wrong type below.
  Must(client_->HSet(ctx_, h, {{"present", "1"}}));
  // The calls run while this array is initialised; the loop only inspects the stored results.
  const struct {
    std::string what;
    Result<std::string> got;
  } cases[] = {
      {"GET of a missing key", client_->Get(ctx_, Key("missing"))},
      {"HGET of a missing hash", client_->HGet(ctx_, Key("missing"), "f")},
      {"HGET of a missing field", client_->HGet(ctx_, h, "absent")},
  };
  for (const auto& c : cases) {
    // Fatal on purpose: error() may be read only when the result holds no value.
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_EQ(c.got.error().Message(), "redis: nil") << c.what;
    EXPECT_TRUE(IsNil(c.got.error())) << c.what;
  }
  // Commands that return collections report absence inside the value, as empty optionals or an
  // empty map, and not as the nil error.
  EXPECT_EQ(Must(client_->HMGet(ctx_, Key("missing"), {"a", "b"})),
            (OptionalStrings{std::nullopt, std::nullopt}));
  EXPECT_TRUE(Must(client_->HGetAll(ctx_, Key("missing"))).empty());

  auto wrong_type = client_->Get(ctx_, h);  // a failure, not a missing entry
  ASSERT_FALSE(wrong_type);
  EXPECT_FALSE(IsNil(wrong_type.error()));
  EXPECT_TRUE(wrong_type.error().Message().starts_with("WRONGTYPE"))
      << wrong_type.error().Message();
}

TEST_P(ClientTest, Expiration) {
  REQUIRE_CLIENT();
  // A zero expiration means that the key never expires, which PTTL reports as -1.
  Must(client_->Set(ctx_, Key("forever"), "v", milliseconds(0)));
  EXPECT_EQ(PTtl(Key("forever")), -1);

  const struct {
    std::string key;
    // 1500 ms is not a whole number of seconds: an expiry rounded up to 2 s would leave about 2000
    // ms and break the upper bound checked below.
    milliseconds expiration;
  } cases[] = {{Key("seconds"), seconds(10)}, {Key("millis"), milliseconds(1500)}};
  for (const auto& c : cases) {
    Must(client_->Set(ctx_, c.key, "v", c.expiration));
    // Time passes between the two calls, so the remaining time can be checked only as a range.
    const int64_t ttl = PTtl(c.key);
    EXPECT_GT(ttl, 0) << c.key;
    EXPECT_LE(ttl, c.expiration.count()) << c.key;
  }

  EXPECT_TRUE(Must(client_->SetNX(ctx_, Key("nx"), "v", seconds(10))));
  // The refused second call must leave the first value in place, which the final GET confirms.
  EXPECT_FALSE(Must(client_->SetNX(ctx_, Key("nx"), "w", seconds(10))));
  EXPECT_GT(PTtl(Key("nx")), 0);
  EXPECT_EQ(Must(client_->Get(ctx_, Key("nx"))), "v");
}

TEST_P(ClientTest, Pipeline) {
  REQUIRE_CLIENT();
  auto pipe = client_->Pipeline();
  EXPECT_TRUE(pipe->Exec(ctx_).empty());
  constexpr int kKeys = 20;  // enough to reach every master of the cluster
  Strings keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(Key(std::to_string(i)));
  for (const auto& k : keys) pipe->Set(k, "v" + k, milliseconds(0));
  std::vector<size_t> gets;
  // Queueing returns the index of the command's future reply, so the checks need not count
  // positions by hand.
  for (const auto& k : keys) gets.push_back(pipe->Get(k));
  const size_t exists = pipe->Exists(keys);
  const size_t del = pipe->Del(keys);
  // Queued after the DEL of the same key, so a nil reply shows that order was kept even where the
  // DEL was split by slot.
  const size_t gone = pipe->Get(keys[0]);
  const size_t hset = pipe->HSet(Key("h"), {{"f", "1"}});
  const size_t hget = pipe->HGet(Key("h"), "f");
  // 20 SETs, 20 GETs and the five commands above make 45.
  ASSERT_EQ(pipe->Len(), 2 * kKeys + 5u);

  const std::vector<Reply> replies = pipe->Exec(ctx_);
  ASSERT_EQ(replies.size(), 2 * kKeys + 5u);
  // Exec empties the queue, so the same pipeline object can be filled again.
  EXPECT_EQ(pipe->Len(), 0u);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(Must(replies[i].String()), "OK");
    EXPECT_EQ(Must(replies[gets[i]].String()), "v" + keys[i]);
  }
  EXPECT_EQ(Must(replies[exists].Int()), kKeys);
  EXPECT_EQ(Must(replies[del].Int()), kKeys);
  EXPECT_EQ(ErrorOf(replies[gone].String()), "redis: nil");
  EXPECT_EQ(Must(replies[hset].Int()), 1);
  EXPECT_EQ(Must(replies[hget].String()), "1");
}

TEST_P(ClientTest, TxPipeline) {
  REQUIRE_CLIENT();
  // One hash tag keeps the transaction in one slot, so it is atomic on the cluster too.
  const std::string a = Key("{tx}a"), b = Key("{tx}b");
  auto tx = client_->TxPipeline();
  tx->Set(a, "1", milliseconds(0));
  tx->HSet(b, {{"f", "2"}});
  const size_t get = tx->Get(a);
  const size_t hget = tx->HGet(b, "f");
  const size_t del = tx->Del({a, b});
  const auto replies = tx->Exec(ctx_);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(Must(replies[0].String()), "OK");
  EXPECT_EQ(Must(replies[get].String()), "1");
  EXPECT_EQ(Must(replies[hget].String()), "2");
  EXPECT_EQ(Must(replies[del].Int()), 2);

  // Keys of many slots: one transaction per slot, every reply in place.
  for (int i = 0; i < 10; ++i) tx->Set(Key(std::to_string(i)), std::to_string(i), milliseconds(0));
  // The ten SETs take replies 0 to 9, so the GET of key i answers at 10 + i. The pipeline is the
  // one already executed above.
  for (int i = 0; i < 10; ++i) tx->Get(Key(std::to_string(i)));
  const auto spread = tx->Exec(ctx_);
  ASSERT_EQ(spread.size(), 20u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Must(spread[10 + i].String()), std::to_string(i));

  // A command refused while queueing aborts the transaction: nothing is applied.
  tx->Set(Key("{tx}c"), "x", milliseconds(0));
  // SET without a value has the wrong number of arguments, so the server rejects it before EXEC.
  tx->Do({"SET", Key("{tx}c")});
  const auto aborted = tx->Exec(ctx_);
  ASSERT_EQ(aborted.size(), 2u);
  ASSERT_TRUE(aborted[0].IsError());
  // The valid SET was only queued, so its outcome is EXEC's refusal, while the malformed command
  // keeps its own error.
  EXPECT_TRUE(aborted[0].text.starts_with("EXECABORT")) << aborted[0].text;
  ASSERT_TRUE(aborted[1].IsError());
  EXPECT_TRUE(aborted[1].text.starts_with("ERR wrong number of arguments")) << aborted[1].text;
  EXPECT_EQ(ErrorOf(client_->Get(ctx_, Key("{tx}c"))), "redis: nil");
}

TEST_P(ClientTest, MultiKeyCommandsOverManySlots) {
  REQUIRE_CLIENT();
  Strings keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back(Key("k" + std::to_string(i)));
    Must(client_->Set(ctx_, keys.back(), "v", milliseconds(0)));
  }
  Strings with_missing = keys;
  // The additional key is asked for but never counted: 13 keys go in and both counts stay at 12.
  with_missing.push_back(Key("missing"));
  EXPECT_EQ(Must(client_->Exists(ctx_, with_missing)), 12);
  EXPECT_EQ(Must(client_->Del(ctx_, with_missing)), 12);
  EXPECT_EQ(Must(client_->Exists(ctx_, keys)), 0);
}

TEST_P(ClientTest, DeadlineBoundsTheCall) {
  REQUIRE_CLIENT();
  // The deadline passed a second ago, so the call has to fail with the deadline error and not
  // return a reply.
  auto expired = client_->Get(ctx_.WithDeadline(context::Clock::now() - seconds(1)), Key("x"));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(), "context deadline exceeded");

  // A command the server holds for 5 s ends with the call's 200 ms deadline ...
  auto pipe = client_->Pipeline();
  // Nothing is ever pushed to this list, so BLPOP blocks until its own 5 s timeout unless the
  // client gives up first.
  pipe->Do({"BLPOP", Key("empty-list"), "5"});
  const auto replies = pipe->Exec(ctx_.WithTimeout(milliseconds(200)));
  ASSERT_TRUE(replies.at(0).IsError());
  EXPECT_EQ(replies[0].text, "context deadline exceeded");
  // ... and the connection it left half-read is not handed out again.
  Must(client_->Set(ctx_, Key("after"), "ok", milliseconds(0)));
  EXPECT_EQ(Must(client_->Get(ctx_, Key("after"))), "ok");
}

TEST_P(ClientTest, ConcurrentCallersShareASmallPool) {
  REQUIRE_CLIENT();
  // Eight threads compete for three connections per server, so callers have to wait for one
  // another's connections.
  auto client = Open(3);
  ASSERT_TRUE(client);
  const std::string hash = Key("shared");
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = fmt::format("{}-{}", t, i);
        // Each thread writes only its own 16 keys and its own hash field. A value that differs
        // from the one just written therefore means that replies were mixed up between callers.
        const std::string key = Key(fmt::format("t{}-{}", t, i % 16));
        const std::string field = fmt::format("t{}", t);
        // The && chain stops at the first failed step, so a bad round is counted once.
        bool ok = client->Set(ctx_, key, value, milliseconds(0)).has_value() &&
                  client->Get(ctx_, key).value_or("") == value &&
                  client->HSet(ctx_, hash, {{field, value}}).has_value() &&
                  client->HGet(ctx_, hash, field).value_or("") == value;
        if (!ok) ++failures;
      }
    });
  }
  // The threads capture locals by reference, so they must be joined before the results are read
  // and before the test returns.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Must(client->HGetAll(ctx_, hash)).size(), static_cast<size_t>(kThreads));
}

TEST_P(ClientTest, ConnectionClosedByTheServerIsReplaced) {
  REQUIRE_CLIENT();
  auto client = Open(1);  // one connection, so every call below shares it
  ASSERT_TRUE(client);
  // The server gives each connection its own id, so comparing ids shows whether a call reused the
  // old connection.
  const auto id = [&] {
    auto pipe = client->Pipeline();
    pipe->Do({"CLIENT", "ID"});  // no key: the same server every time, on the cluster too
    return Must(pipe->Exec(ctx_).at(0).Int());
  };
  const int64_t first = id();
  // The server answers, then closes the connection, which goes back to the pool looking sound.
  auto pipe = client->Pipeline();
  // SKIPME no is needed because CLIENT KILL otherwise spares the connection that issues it.
  pipe->Do({"CLIENT", "KILL", "ID", std::to_string(first), "SKIPME", "no"});
  EXPECT_EQ(Must(pipe->Exec(ctx_).at(0).Int()), 1);
  EXPECT_NE(id(), first);
  Must(client->Set(ctx_, Key("after"), "ok", milliseconds(0)));
  EXPECT_EQ(Must(client->Get(ctx_, Key("after"))), "ok");
}

TEST_P(ClientTest, ClosedClientRefusesCalls) {
  REQUIRE_CLIENT();
  // Created before the client is closed, to show that a pipeline already handed out is refused as
  // well.
  auto pipe = client_->Pipeline();
  for (auto& cleanup : cleanups_) cleanup();
  // Without this TearDown would run the same cleanups a second time.
  cleanups_.clear();
  auto got = client_->Get(ctx_, Key("x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "redis: client is closed");
  pipe->Get(Key("x"));
  EXPECT_EQ(pipe->Exec(ctx_).at(0).text, "redis: client is closed");
}

// The last argument turns each target's name into the test suffix, such as EveryOperation/Cluster.
INSTANTIATE_TEST_SUITE_P(Servers, ClientTest,
                         ::testing::Values(Target{"Single", "QUILLET_REDIS_ADDR", ""},
                                           Target{"Cluster", "QUILLET_REDIS_CLUSTER_ADDRS",
                                                  "cluster"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace service::redisdb
