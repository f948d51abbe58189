/*
 * Tests the MQTT connector against a live broker whose address comes from the environment; tests
 * that need one are skipped without it. Round trips subscribe first and publish only after the
 * broker has confirmed. One test makes its own Paho client to watch for a dropped connection, and
 * the last runs a broker and a client as child processes, because losing the broker ends the whole
 * process.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/mq/mq.h"
#include "service/init/mq/mq_test_support.h"
#include "service/init/mq/mqtt.h"
#include "service/init/mq/topic.h"

namespace service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Collector;
using testing::Env;

class MQTTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = Env("QUILLET_MQTT_HOST");
    auto port = Env("QUILLET_MQTT_PORT");
    if (!host || !port) GTEST_SKIP() << "QUILLET_MQTT_HOST/QUILLET_MQTT_PORT not set";
    section_.Host = *host;
    section_.Port = std::stoi(*port);
    config::MQ kind;
    kind.MQType = "mqtt";
    auto connector = NewMQ(kind, section_, {});
    ASSERT_TRUE(connector) << connector.error().Message();
    connector_ = *connector;
  }
  // Google Test calls this even when SetUp skipped or failed; cleanup is then an empty
  // std::function, and calling it would throw.
  void TearDown() override {
    if (connector_.cleanup) connector_.cleanup();
  }
  MQ& mq() { return *connector_.product; }

  config::MQTT section_;
  Connector connector_;
};

TEST_F(MQTTTest, RoundTripSplitsTopic) {
  struct Case {
    int splitN;
    std::vector<std::string> want;  // after the unique first part
  };
  // For the topic first/b/c, a limit of 2 leaves the rest joined as "b/c", -1 splits off all three
  // parts and 0 gives none.
  const Case cases[] = {{2, {"b/c"}}, {-1, {"b", "c"}}, {0, {}}};
  for (const Case& c : cases) {
    const std::string first = testing::Unique("qt");
    const std::vector<std::string> topic = {first, "b", "c"};
    Collector got;
    ASSERT_TRUE(mq().Consume(context::Context::Background(), topic, c.splitN, got.handler()));
    ASSERT_TRUE(mq().Publish(context::Context::Background(), topic, "payload\x01\xff"));
    auto messages = got.WaitFor(1);
    ASSERT_EQ(messages.size(), 1u) << "splitN " << c.splitN;
    std::vector<std::string> want;
    if (c.splitN != 0) want.push_back(first);
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(messages[0].topic, first + "/b/c");
    EXPECT_EQ(messages[0].parts, want) << "splitN " << c.splitN;
    EXPECT_EQ(messages[0].payload, "payload\x01\xff");
    // The handler holds a pointer to `got`, so its route is removed before `got` is destroyed at
    // the end of this turn.
    EXPECT_TRUE(mq().UnSubscription(context::Context::Background(), topic));
  }
}

TEST_F(MQTTTest, WildcardFilterAndUnSubscription) {
  const std::string first = testing::Unique("qt");
  Collector got;
  ASSERT_TRUE(mq().Consume(context::Context::Background(), {first, "+"}, -1, got.handler()));
  ASSERT_TRUE(mq().Publish(context::Context::Background(), {first, "x"}, "1"));
  ASSERT_EQ(got.WaitFor(1).size(), 1u);
  ASSERT_TRUE(mq().UnSubscription(context::Context::Background(), {first, "+"}));
  ASSERT_TRUE(mq().Publish(context::Context::Background(), {first, "y"}, "2"));
  // No second message is expected, so a passing run spends the full 500 ms here.
  EXPECT_EQ(got.WaitFor(2, 500ms).size(), 1u);
}

// Handlers run off the client's callback thread, so one may publish and wait for the broker.
TEST_F(MQTTTest, HandlerMayPublish) {
  const std::string first = testing::Unique("qt");
  Collector got;
  ASSERT_TRUE(mq().Consume(context::Context::Background(), {first, "out"}, -1, got.handler()));
  ASSERT_TRUE(mq().Consume(
      context::Context::Background(), {first, "in"}, -1,
      [&](const std::string&, const std::vector<std::string>&, const std::string& payload) {
        (void)mq().Publish(context::Context::Background(), {first, "out"}, payload);
      }));
  // Up to four handlers run at once, so the 20 copies may arrive in any order and only their
  // number is checked.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(mq().Publish(context::Context::Background(), {first, "in"}, std::to_string(i)));
  }
  EXPECT_EQ(got.WaitFor(20).size(), 20u);
}

// An invalid topic or filter is refused before anything is sent: the broker never sees it, so it
// does not drop the connection (whose loss would end the service).
TEST(MQTTTopics, InvalidTopicsNeverReachTheBroker) {
  auto host = Env("QUILLET_MQTT_HOST");
  auto port = Env("QUILLET_MQTT_PORT");
  if (!host || !port) GTEST_SKIP() << "QUILLET_MQTT_HOST/QUILLET_MQTT_PORT not set";
  // A client made by NewMQ would end the test process on a lost connection; this one only records
  // the loss.
  auto client = std::make_shared<::mqtt::async_client>("tcp://" + *host + ":" + *port, "",
                                                       ::mqtt::create_options(MQTTVERSION_3_1_1));
  std::atomic<bool> lost = false;
  client->set_connection_lost_handler([&lost](const std::string&) { lost = true; });
  ::mqtt::connect_options options;
  // Automatic reconnect stays off, so a dropped connection cannot be hidden by a new one.
  options.set_mqtt_version(MQTTVERSION_3_1_1);
  options.set_clean_session(true);
  ASSERT_NO_THROW(client->connect(options)->wait());
  auto mq = NewMQTT(client);
  const auto ctx = context::Context::Background();
  using Parts = std::vector<std::string>;
  // In order: two wildcards, which a publish may not contain, two lists that join to an empty
  // name, an embedded NUL (kept by the explicit length 3) and a byte that is not UTF-8.
  for (const Parts& topic : {Parts{"aud", "+"}, Parts{"aud", "#"}, Parts{""}, Parts{},
                             Parts{std::string("a\0b", 3)}, Parts{"bad\xff"}}) {
    auto sent = mq->Publish(ctx, topic, "x");
    ASSERT_FALSE(sent) << JoinTopic(topic, '/');
    EXPECT_TRUE(sent.error().Message().starts_with("invalid MQTT topic name "));
  }
  // "a/#/b" has # before the last level; "a+/b" and "a#" mix a wildcard with other characters in
  // one level.
  for (const Parts& filter : {Parts{"a", "#", "b"}, Parts{"a+", "b"}, Parts{""}, Parts{"a#"}}) {
    auto consumed = mq->Consume(ctx, filter, -1, [](auto&&...) {});
    ASSERT_FALSE(consumed) << JoinTopic(filter, '/');
    EXPECT_TRUE(consumed.error().Message().starts_with("invalid MQTT topic filter "));
    EXPECT_FALSE(mq->UnSubscription(ctx, filter)) << JoinTopic(filter, '/');
  }
  // Still connected: a round trip works and the connection was never lost.
  const std::string first = testing::Unique("qt");
  Collector got;
  ASSERT_TRUE(mq->Consume(ctx, {first, "+"}, -1, got.handler()));
  ASSERT_TRUE(mq->Publish(ctx, {first, "x"}, "1"));
  EXPECT_EQ(got.WaitFor(1).size(), 1u);
  EXPECT_FALSE(lost);
  EXPECT_TRUE(client->is_connected());
  try {
    client->disconnect()->wait();
  } catch (const std::exception&) {
  }
  mq->Stop();
}

TEST(NewMQ, MQTTBrokerUnreachable) {
  config::MQTT section;
  section.Host = "127.0.0.1";
  section.Port = 1;  // nothing listens there
  auto connector = NewMQ({}, section, {});
  ASSERT_FALSE(connector);
  EXPECT_TRUE(connector.error().Message().starts_with("创建MQTT客户端错误: "))
      << connector.error().Message();
}

// Runs `argv` with its output in files under `dir`; the process id.
pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& dir,
            const std::string& name) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / (name + ".out")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / (name + ".err")).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawnp wants a null-terminated array of mutable pointers; these point into `argv`, which
  // outlives the call.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Failure is reported as a nonzero error number and may leave pid unspecified, so it is turned
  // into -1 here. The program name is looked up in PATH.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A file that does not exist yet reads as an empty string, so callers can poll for its content.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Polls `done` every 50 ms for up to `timeout`.
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = 10s) {
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (done()) return true;
  }
  // One last check, for a condition that came true during the final sleep.
  return done();
}

TEST(MQTTLost, BrokerGoneEndsProcess) {
  if (!Env("QUILLET_MQTT_HOST")) GTEST_SKIP() << "QUILLET_MQTT_HOST not set (no mosquitto)";
  // A broker of this test's own, so that stopping it disturbs no other test.
  const std::string port = "11894";
  const auto dir = std::filesystem::temp_directory_path() / testing::Unique("mq-lost-");
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the broker reads it.
  std::ofstream(dir / "mosquitto.conf") << "user root\nlistener " << port
                                        << " 127.0.0.1\nallow_anonymous true\n"
                                           "persistence false\nlog_dest stderr\n";
  pid_t broker = Spawn({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, dir, "mosquitto");
  ASSERT_GT(broker, 0);
  // The probe tries to connect only once, so the broker must be listening before it starts.
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(dir / "mosquitto.err").find("Opening ipv4 listen socket") != std::string::npos;
  }));

  pid_t probe = Spawn({MQ_LOST_PROBE, "127.0.0.1", port}, dir, "probe");
  ASSERT_GT(probe, 0);
  // Kept rather than asserted at once, so that the broker is killed and reaped even when the probe
  // never got ready.
  const bool ready = Eventually([&] { return ReadFile(dir / "probe.out") == "ready\n"; });
  kill(broker, SIGKILL);
  waitpid(broker, nullptr, 0);
  ASSERT_TRUE(ready) << ReadFile(dir / "probe.err");

  int status = 0;
  // WNOHANG makes waitpid return 0 while the probe runs and its pid once it has ended. The 10 s
  // limit is below the probe's own 60 s sleep.
  const bool ended = Eventually([&] { return waitpid(probe, &status, WNOHANG) == probe; });
  if (!ended) {
    kill(probe, SIGKILL);
    waitpid(probe, nullptr, 0);
  }
  ASSERT_TRUE(ended) << "the probe outlived its broker";
  // The probe's main returns 2 when it cannot connect and 3 when its sleep runs out, so 1 points
  // to the lost-connection handler.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
  const std::string err = ReadFile(dir / "probe.err");
  EXPECT_NE(err.find("MQTT Lost错误: "), std::string::npos) << err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace service::mq
