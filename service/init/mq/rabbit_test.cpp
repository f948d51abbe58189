/*
 * Runs the message queue connector against a live AMQP broker whose address comes from environment
 * variables; without a host and port the tests skip themselves. The fixture dials a fresh
 * connector for each test and gives it a unique exchange, and the tests pass exchange and queue
 * names to the connector through context values. Messages travel from Publish through the broker
 * to a handler, usually a Collector, whose WaitFor hands back what arrived for comparison. A
 * consumer has to be set up before the publishes it should see, because a topic exchange drops
 * messages that no bound queue wants. The last two tests build their own connectors to cover
 * failed dials and unusual credentials.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/mq/mq.h"
#include "service/init/mq/mq_test_support.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::Env;

// Host and port are both required, since nullopt is what makes callers skip. The other settings
// fall back to defaults: empty credentials and "/", the name of a broker's default virtual host.
std::optional<config::RabbitMQ> SectionFromEnv() {
  auto host = Env("QUILLET_AMQP_HOST");
  auto port = Env("QUILLET_AMQP_PORT");
  if (!host || !port) return std::nullopt;
  config::RabbitMQ section;
  section.Host = *host;
  // std::stoi throws when the variable does not start with a number, so a malformed port ends the
  // test with an exception instead of a skip.
  section.Port = std::stoi(*port);
  section.Username = Env("QUILLET_AMQP_USER").value_or("");
  section.Password = Env("QUILLET_AMQP_PASSWORD").value_or("");
  section.VHost = Env("QUILLET_AMQP_VHOST").value_or("/");
  return section;
}

config::MQ Kind(std::string type) {
  config::MQ kind;
  kind.MQType = std::move(type);
  return kind;
}

// Channels open on the broker, counted by rabbitmqctl; nullopt when it is not at hand.
std::optional<int> BrokerChannels() {
  auto ctl = Env("QUILLET_RABBITMQCTL");
  if (!ctl) return std::nullopt;
  FILE* out = popen((*ctl + " -q list_channels name 2>/dev/null").c_str(), "r");
  if (out == nullptr) return std::nullopt;
  int lines = 0;
  // c is an int so that EOF stays distinct from a 0xFF byte. Each newline counts as one channel;
  // callers only compare two readings with each other.
  for (int c; (c = std::fgetc(out)) != EOF;) lines += c == '\n';
  // A failed command must not read as zero channels, so a nonzero exit status discards the count.
  if (pclose(out) != 0) return std::nullopt;
  return lines;
}

// Owns one connector and one exchange name per test, so that tests sharing a broker do not receive
// each other's messages.
class RabbitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto section = SectionFromEnv();
    // Skipping here keeps the test body from running, but TearDown still runs, with connector_
    // left as default-constructed.
    if (!section) GTEST_SKIP() << "QUILLET_AMQP_HOST/QUILLET_AMQP_PORT not set";
    auto connector = NewMQ(Kind("Rabbit"), {}, *section);
    ASSERT_TRUE(connector) << connector.error().Message();
    connector_ = *connector;
    exchange_ = testing::Unique("quillet.test.");
  }
  void TearDown() override {
    // cleanup is empty when SetUp skipped or the dial failed, and calling an empty std::function
    // would throw.
    if (connector_.cleanup) connector_.cleanup();
  }
  MQ& mq() { return *connector_.product; }
  // Publishing needs only the exchange, so an empty queue name leaves the queue value out
  // altogether. Consume and UnSubscription get a context that names both.
  context::Context Ctx(const std::string& queue = "") const {
    auto ctx = context::Context::Background().WithValue(std::string("exchange"), exchange_);
    return queue.empty() ? ctx : ctx.WithValue(std::string("queue"), queue);
  }

  Connector connector_;
  std::string exchange_;
};

TEST_F(RabbitTest, RoundTripSplitsRoutingKey) {
  struct Case {
    int splitN;
    std::vector<std::string> want;
  };
  // The limit applies to the received routing key "a.b.c": 2 cuts once and keeps "b.c" whole, -1
  // cuts at every dot, and 0 yields no parts while the full topic still arrives.
  const Case cases[] = {{2, {"a", "b.c"}}, {-1, {"a", "b", "c"}}, {0, {}}};
  for (const Case& c : cases) {
    Collector got;
    // A new queue for each case keeps one case's messages away from the next, as the exchange is
    // shared by the whole test.
    const auto ctx = Ctx(testing::Unique("quillet-test-"));
    ASSERT_TRUE(mq().Consume(ctx, {"a", "b", "c"}, c.splitN, got.handler()));
    // The explicit length of 6 keeps the NUL and the 0xFF byte; without it the string would end
    // after "body". This shows that payloads are carried as raw bytes.
    ASSERT_TRUE(mq().Publish(ctx, {"a", "b", "c"}, std::string("body\0\xff", 6)));
    auto messages = got.WaitFor(1);
    ASSERT_EQ(messages.size(), 1u) << "splitN " << c.splitN;
    EXPECT_EQ(messages[0].topic, "a.b.c");
    EXPECT_EQ(messages[0].parts, c.want) << "splitN " << c.splitN;
    EXPECT_EQ(messages[0].payload, std::string("body\0\xff", 6));
    // Ends this case's consumer before its Collector goes out of scope and before the next case
    // publishes the same routing key.
    ASSERT_TRUE(mq().UnSubscription(ctx, {"a", "b", "c"}));
  }
}

TEST_F(RabbitTest, DeliversEveryMessageInOrder) {
  const auto ctx = Ctx(testing::Unique("quillet-test-"));
  Collector got;
  // "#" matches any remaining words in an AMQP binding, so the one queue receives order.0, order.1
  // and order.2.
  ASSERT_TRUE(mq().Consume(ctx, {"order", "#"}, -1, got.handler()));
  constexpr int kCount = 100;
  for (int i = 0; i < kCount; ++i) {
    // Rotating over three routing keys shows that order holds across keys within one queue:
    // message 4 must arrive fifth, with payload "4" and topic "order.1".
    ASSERT_TRUE(mq().Publish(ctx, {"order", std::to_string(i % 3)}, std::to_string(i)));
  }
  auto messages = got.WaitFor(kCount);
  ASSERT_EQ(messages.size(), size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(messages[i].payload, std::to_string(i));
    EXPECT_EQ(messages[i].topic, "order." + std::to_string(i % 3));
  }
}

// Publishers on several threads share the connection with the delivery threads, and a handler
// may publish itself.
TEST_F(RabbitTest, ConcurrentPublishersAndRepublishingHandler) {
  const auto in = Ctx(testing::Unique("quillet-test-in-"));
  const auto out = Ctx(testing::Unique("quillet-test-out-"));
  Collector got;
  // The outer consumer comes first, so its queue is already bound when the inner handler starts
  // republishing; otherwise early messages would be dropped.
  ASSERT_TRUE(mq().Consume(out, {"fan", "out"}, -1, got.handler()));
  // The republish result is ignored inside the handler because a lost message shows up below as a
  // short count.
  ASSERT_TRUE(mq().Consume(
      in, {"fan", "in"}, -1,
      [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
        (void)mq().Publish(out, {"fan", "out"}, payload);
      }));
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Payloads are unique across threads: thread 3 with i = 49 sends 3 * 50 + 49 = 199, so the
        // four threads cover 0 to 199 without overlap.
        EXPECT_TRUE(mq().Publish(in, {"fan", "in"}, std::to_string(t * kEach + i)));
      }
    });
  }
  for (auto& publisher : publishers) publisher.join();
  auto messages = got.WaitFor(kThreads * kEach);
  ASSERT_EQ(messages.size(), size_t{kThreads * kEach});
  std::set<std::string> distinct;
  for (const auto& message : messages) distinct.insert(message.payload);
  // The count alone could hide a lost message behind a duplicated one; 200 distinct payloads among
  // 200 messages rule out both.
  EXPECT_EQ(distinct.size(), size_t{kThreads * kEach});
}

TEST_F(RabbitTest, UnSubscriptionStopsDelivery) {
  const auto ctx = Ctx(testing::Unique("quillet-test-"));
  Collector got;
  ASSERT_TRUE(mq().Consume(ctx, {"stop", "here"}, -1, got.handler()));
  ASSERT_TRUE(mq().Publish(ctx, {"stop", "here"}, "before"));
  // Waiting for the first message proves that the consumer was working, so the later silence can
  // be put down to UnSubscription.
  ASSERT_EQ(got.WaitFor(1).size(), 1u);
  ASSERT_TRUE(mq().UnSubscription(ctx, {"stop", "here"}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(mq().Publish(ctx, {"stop", "here"}, "after"));
  // Asks for two messages so that the wait runs its full 500 ms when nothing more comes; the
  // single result is then "before".
  EXPECT_EQ(got.WaitFor(2, 500ms).size(), 1u);
}

TEST_F(RabbitTest, ChannelsDoNotAccumulate) {
  // Taken after the fixture has connected and before any operation. The count covers the whole
  // broker, so other clients opening or closing channels meanwhile would disturb the comparison.
  const auto before = BrokerChannels();
  // Publishes, a consumer started and ended, a publish the broker refuses and a consume that
  // fails half-way all give their channels back.
  const auto queue = testing::Unique("quillet-test-");
  Collector got;
  ASSERT_TRUE(mq().Consume(Ctx(queue), {"other"}, -1, got.handler()));  // declares the exchange
  for (int i = 0; i < 1000; ++i) {
    // The routing key "count.me" does not match the binding "other", so these messages reach no
    // queue and only the channel use matters.
    auto published = mq().Publish(Ctx(), {"count", "me"}, "x");
    ASSERT_TRUE(published) << published.error().Message();
  }
  ASSERT_TRUE(mq().UnSubscription(Ctx(queue), {"other"}));
  // The broker answers a publish to an unknown exchange by closing that channel, which is the path
  // where a channel could be left behind.
  auto refused = mq().Publish(
      context::Context::Background().WithValue(std::string("exchange"), std::string("missing.x")),
      {"a"}, "x");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("NOT_FOUND"), std::string::npos)
      << refused.error().Message();
  // "amq.direct" exists as a direct exchange, so declaring it as a topic exchange is refused.
  auto failed = mq().Consume(context::Context::Background()
                                 .WithValue(std::string("exchange"), std::string("amq.direct"))
                                 .WithValue(std::string("queue"), queue),
                             {"a"}, -1, got.handler());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("PRECONDITION_FAILED"), std::string::npos)
      << failed.error().Message();
  // A channel error must stay confined to its channel: after the two refusals the shared
  // connection still has to carry a publish.
  ASSERT_TRUE(mq().Publish(Ctx(), {"still", "usable"}, "x"));

  // Comes last so that the checks above still run when the count cannot be taken.
  if (!before) GTEST_SKIP() << "QUILLET_RABBITMQCTL not set: broker channel count not checked";
  // The broker closes channels on its own time: wait for the count, generously.
  auto now = BrokerChannels();
  // A reading that fails gives nullopt, which differs from before, so the loop simply tries again
  // until the 30 seconds are over.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       now != before && std::chrono::steady_clock::now() < end; now = BrokerChannels()) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now, before);
}

TEST_F(RabbitTest, ContextNamesRequired) {
  const auto background = context::Context::Background();
  const auto exchange_only = Ctx();
  const auto queue_only = background.WithValue(std::string("queue"), std::string("q"));
  // The value is present but is an int; the lookup must report it just like a missing name.
  const auto not_text = background.WithValue(std::string("exchange"), 42);
  struct Case {
    std::string name;
    errors::Result<void> result;
    std::string want;
  };
  // The calls run while the table is being built, and the loop only inspects their results. The
  // empty handlers are never called, because each Consume fails on a missing name.
  const Case cases[] = {
      {"publish", mq().Publish(background, {"a"}, "x"), "context exchange not found"},
      {"publish/not text", mq().Publish(not_text, {"a"}, "x"), "context exchange not found"},
      {"consume", mq().Consume(exchange_only, {"a"}, -1, {}), "context queue not found"},
      {"consume/no exchange", mq().Consume(queue_only, {"a"}, -1, {}),
       "context exchange not found"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().Message(), c.want) << c.name;
    EXPECT_TRUE(c.result.error().HasStack()) << c.name;
  }
}

TEST(NewMQ, AMQPDialFailures) {
  auto section = SectionFromEnv();
  if (!section) GTEST_SKIP() << "QUILLET_AMQP_HOST/QUILLET_AMQP_PORT not set";
  config::RabbitMQ unreachable = *section;
  unreachable.Port = 1;  // nothing listens there
  config::RabbitMQ refused = *section;
  // The prefix guarantees a password different from the working one, whatever that is.
  refused.Password = "not-" + section->Password;
  struct Case {
    std::string name;
    config::RabbitMQ section;
    std::string mentions;
  };
  const Case cases[] = {{"unreachable", unreachable, "127.0.0.1:1"},
                        {"wrong password", refused, "ACCESS_REFUSED"}};
  for (const Case& c : cases) {
    // The type is spelled "RABBIT" here and "Rabbit" elsewhere, so this also covers the selection
    // ignoring case.
    auto connector = NewMQ(Kind("RABBIT"), {}, c.section);
    ASSERT_FALSE(connector) << c.name;
    const std::string& text = connector.error().Message();
    EXPECT_TRUE(text.starts_with("创建AMQP客户端错误: ")) << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << text;
    EXPECT_EQ(text.find(c.section.Password), std::string::npos) << "password leaked: " << text;
  }
}

// Runs rabbitmqctl with `args` (no shell between, so any character passes); true on success.
bool Ctl(const std::string& ctl, std::vector<std::string> args) {
  args.insert(args.begin(), {ctl, "-q"});
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must not change from here until the child
  // has been spawned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Sends the child's standard output to /dev/null to keep it out of the test log; standard error
  // stays visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so ctl has to be a path to the program.
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The spawned test must come first: with pid still -1, waitpid would wait for any child process.
  return spawned && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// A user name, password and virtual host full of URL characters reach the broker intact.
TEST(NewMQ, AMQPCredentialsAndVHostWithURLCharacters) {
  auto section = SectionFromEnv();
  auto ctl = Env("QUILLET_RABBITMQCTL");
  if (!section || !ctl) GTEST_SKIP() << "QUILLET_AMQP_HOST/PORT or QUILLET_RABBITMQCTL not set";
  section->Username = testing::Unique("q:u@/ ");
  section->Password = "pa/ss@w:rd%?#[]";
  section->VHost = testing::Unique("v/h?#");
  ASSERT_TRUE(Ctl(*ctl, {"add_user", section->Username, section->Password}));
  // A shared_ptr runs its deleter even for a null pointer, which makes this a scope guard: the
  // user is removed however the test ends. It is created only after add_user succeeded.
  std::shared_ptr<void> drop_user(nullptr, [&](void*) {
    Ctl(*ctl, {"delete_user", section->Username});
  });
  ASSERT_TRUE(Ctl(*ctl, {"add_vhost", section->VHost}));
  std::shared_ptr<void> drop_vhost(nullptr, [&](void*) {
    Ctl(*ctl, {"delete_vhost", section->VHost});
  });
  // A new user has no rights in a virtual host; the three patterns grant configure, write and
  // read, which declaring, publishing and consuming need.
  ASSERT_TRUE(
      Ctl(*ctl, {"set_permissions", "-p", section->VHost, section->Username, ".*", ".*", ".*"}));

  auto connector = NewMQ(Kind("Rabbit"), {}, *section);
  ASSERT_TRUE(connector) << connector.error().Message();
  Collector got;
  const std::string exchange = testing::Unique("quillet.url.");
  const auto ctx = context::Context::Background()
                       .WithValue(std::string("exchange"), exchange)
                       .WithValue(std::string("queue"), testing::Unique("quillet-url-"));
  ASSERT_TRUE(connector->product->Consume(ctx, {"a", "b"}, -1, got.handler()));
  ASSERT_TRUE(connector->product->Publish(ctx, {"a", "b"}, "in the vhost"));
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  connector->cleanup();
}

}  // namespace
}  // namespace service::mq
