// Runs the quillet binary built in this tree and checks what an operator sees: exit statuses,
// standard output and error, the log file, and the handling of signals. A running service needs
// its document store, cache and broker: those tests use the test servers (QUILLET_* variables).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/quillet/test_process.h"

namespace {

using namespace quillet_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The connector sections of a configuration that reaches the test servers, or "" when they are
// not running. The gateway address has nothing behind it: the worker keeps polling, which is all
// these tests need of it.
std::string ConnectorSections(const std::string& mqtt_port = Env("QUILLET_MQTT_PORT")) {
  std::string mongo = Env("QUILLET_MONGO_URI"), redis = Env("QUILLET_REDIS_ADDR");
  if (mongo.empty() || redis.empty() || mqtt_port.empty()) return "";
  return "Mongo: {Addr: \"" + mongo + "\"}\nRedis: {Addrs: [\"" + redis +
         "\"]}\nMQTT: {Host: 127.0.0.1, Port: " + mqtt_port +
         "}\nZeebe: {GatewayAddress: \"127.0.0.1:9\", UsePlaintextConnection: true}\n";
}

// The index of the first line holding `text` at or after `from`, or lines.size().
size_t FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

class QuilletProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillet_process_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  fs::path dir_;
};

TEST_F(QuilletProcess, CommandLineEndsWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    std::string stdout_start;  // what standard output starts with
    std::string error;         // the error line's message on standard error, empty for none
  };
  const std::string usage = "历史数据服务";
  const Case cases[] = {
      {{}, usage, R"(msg="Required flag \"conf\" not set")"},
      {{"-x", "-c", "app.yaml"},
       "Incorrect Usage. flag provided but not defined: -x\n\n" + usage,
       R"(msg="flag provided but not defined: -x")"},
      {{"--conf"},
       "Incorrect Usage. flag needs an argument: -conf",
       R"(msg="flag needs an argument: -conf")"},
      {{"--version"}, "quillet version v3.0.11\n", ""},
      {{"-v"}, "quillet version v3.0.11\n", ""},
      {{"-h"}, usage, ""},
      {{"-help"}, usage, ""},
  };
  // A configuration that would print itself, to show that none is read.
  Write("config", "PRINTCONFIG=true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no arguments)" : c.args[0]);
    Process quillet(dir_, c.args);
    ASSERT_EQ(quillet.Exit(), 0);
    std::string out = quillet.Stdout(), err = quillet.Stderr();
    EXPECT_EQ(out.substr(0, c.stdout_start.size()), c.stdout_start) << out;
    EXPECT_EQ(out.find("RunMode"), std::string::npos);
    if (c.stdout_start == usage || !c.error.empty()) {
      EXPECT_NE(out.find("-c,--conf TEXT REQUIRED"), std::string::npos) << out;
    }
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("level=error " + c.error), std::string::npos) << err;
      EXPECT_NE(err.find("tag=__main__ version=v3.0.11"), std::string::npos) << err;
    }
  }
}

TEST_F(QuilletProcess, MissingConfigurationIsFatal) {
  Process quillet(dir_, {"-conf=missing/app.yaml"});
  EXPECT_EQ(quillet.Exit(), 1);
  std::regex line(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Fatal error config file:  Config File "
      "\"app\" Not Found in \"\\[" +
      dir_.string() + "/missing\\]\"\n");
  EXPECT_TRUE(std::regex_match(quillet.Stderr(), line)) << quillet.Stderr();
}

// A start-up that fails once the configuration was read ends with status 2, which a supervisor
// (systemd's Restart=on-failure, an orchestrator) restarts on.
TEST_F(QuilletProcess, StartUpErrorIsLoggedWithStatusTwo) {
  Write("plain", "a file, not a directory");
  Write("app.yaml", "Log: {Level: 4, Output: file, OutputFile: plain/q.log}\n");
  Process quillet(dir_, {"-c", "./app.yaml"});
  EXPECT_EQ(quillet.Exit(), 2);
  auto lines = Lines(quillet.Stderr());
  ASSERT_EQ(lines.size(), 2u) << quillet.Stderr();
  EXPECT_NE(lines[0].find("msg=服务启动"), std::string::npos);
  EXPECT_NE(lines[1].find("level=error msg=\"open plain/q.log: "), std::string::npos) << lines[1];
}

TEST_F(QuilletProcess, HangupIsLoggedAndTerminateStops) {
  struct Case {
    std::string log;       // the Log section
    size_t lines_in_file;  // at least so many lines in the log file after the stop
  };
  std::string connectors = ConnectorSections();
  if (connectors.empty()) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
  const Case cases[] = {
      {"{Level: 4, Format: json, Output: file, OutputFile: logs/sub/q.log}", 1},
      {"{Format: json, Output: file, OutputFile: logs/sub/q.log}", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    fs::remove_all(dir_ / "logs");
    Write("app.yaml", "RunMode: debug\nPrintConfig: true\nRabbitMQ: {Password: secret}\nLog: " +
                          c.log + "\n" + connectors);
    Process quillet(dir_, {"--c", "./app.yaml"});
    fs::path log = dir_ / "logs/sub/q.log";
    ASSERT_TRUE(Eventually([&] { return fs::exists(log); })) << quillet.Stderr();
    quillet.Signal(SIGHUP);
    if (c.lines_in_file > 0) {
      ASSERT_TRUE(Eventually([&] { return ReadFile(log).find("hangup") != std::string::npos; }));
    } else {
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(quillet.Running());
    EXPECT_EQ(quillet.StopWith(SIGTERM), 0);

    auto err = Lines(quillet.Stderr());
    ASSERT_EQ(err.size(), 1u) << quillet.Stderr();
    EXPECT_TRUE(err[0].starts_with("time=")) << err[0];
    EXPECT_NE(err[0].find(" level=info msg=服务启动，运行模式：debug，版本号：v3.0.11，进程号：" +
                          std::to_string(quillet.Pid()) + " tag=__main__ version=v3.0.11"),
              std::string::npos)
        << err[0];
    std::string out = quillet.Stdout();
    EXPECT_TRUE(out.starts_with("{\n \"RunMode\": \"debug\",\n \"PrintConfig\": true,")) << out;
    EXPECT_NE(out.find("\"Password\": \"******\""), std::string::npos);
    EXPECT_EQ(out.find("secret"), std::string::npos);

    auto lines = Lines(ReadFile(log));
    if (c.lines_in_file == 0) {
      EXPECT_TRUE(lines.empty()) << ReadFile(log);
      continue;
    }
    size_t hangup = FindLine(lines, "\"msg\":\"接收到信号[hangup]\"");
    size_t terminated = FindLine(lines, "\"msg\":\"接收到信号[terminated]\"", hangup);
    EXPECT_LT(terminated, lines.size()) << ReadFile(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("\"msg\":\"服务退出\""), std::string::npos) << lines.back();
    EXPECT_NE(lines.back().find("\"tag\":\"__main__\""), std::string::npos) << lines.back();
  }
}

TEST_F(QuilletProcess, InterruptDuringStartUpIsTakenOnceStartUpCompletes) {
  // The configuration is a pipe: start-up waits in reading it until the test writes it.
  std::string connectors = ConnectorSections();
  if (connectors.empty()) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
  fs::path config = dir_ / "app.yaml";
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  Process quillet(dir_, {"-c", "./app.yaml"});
  int fd = -1;
  ASSERT_TRUE(Eventually([&] {
    fd = ::open(config.c_str(), O_WRONLY | O_NONBLOCK);
    return fd >= 0;
  })) << quillet.Stderr();
  // Both arrive while start-up is reading; the queue keeps the first and drops the second.
  quillet.Signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  quillet.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(quillet.Running());
  std::string text = "Log: {Level: 4, Output: file, OutputFile: q.log}\n" + connectors;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  EXPECT_EQ(quillet.Exit(), 0);
  auto lines = Lines(ReadFile(dir_ / "q.log"));
  EXPECT_LT(FindLine(lines, "msg=\"接收到信号[interrupt]\""), lines.size())
      << ReadFile(dir_ / "q.log");
  EXPECT_EQ(FindLine(lines, "接收到信号[terminated]"), lines.size()) << ReadFile(dir_ / "q.log");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("msg=服务退出"), std::string::npos) << lines.back();
}

TEST_F(QuilletProcess, UnreachableCacheEndsStartUpWithStatusTwo) {
  std::string connectors = ConnectorSections();
  if (connectors.empty()) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
  // Nothing listens on port 9: the cache's ping fails after the document store connected.
  Write("app.yaml", "Log: {Level: 4}\n" + connectors + "Redis: {Addrs: [\"127.0.0.1:9\"]}\n");
  Process quillet(dir_, {"-c", "./app.yaml"});
  EXPECT_EQ(quillet.Exit(), 2);
  auto lines = Lines(quillet.Stderr());
  size_t error = FindLine(lines, "level=error msg=\"Redis客户端Ping错误: ");
  EXPECT_LT(error, lines.size()) << quillet.Stderr();
}

TEST_F(QuilletProcess, LostBrokerConnectionEndsTheServiceWithStatusOne) {
  // A private broker, so that stopping it disturbs no other test.
  const std::string port = "11897";
  std::string connectors = ConnectorSections(port);
  if (connectors.empty()) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
  Write("mosquitto.conf", "listener " + port +
                              " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n"
                              "log_type notice\nlog_type information\n");
  pid_t broker = -1;
  std::string conf = (dir_ / "mosquitto.conf").string();
  fs::path broker_log = dir_ / "mosquitto.log";
  char* broker_argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), conf.data(),
                         nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, broker_log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_EQ(posix_spawnp(&broker, "mosquitto", &actions, nullptr, broker_argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto broker_says = [&](const std::string& text) {
    return ReadFile(broker_log).find(text) != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return broker_says(" running"); })) << ReadFile(broker_log);

  Write("app.yaml", "Log: {Level: 4}\n" + connectors);
  Process quillet(dir_, {"-c", "./app.yaml"});
  bool started = Eventually([&] { return quillet.Stderr().find("服务启动") != std::string::npos; });
  // Lost only once start-up's connection was made.
  bool connected = Eventually([&] { return broker_says("New client connected"); });
  ::kill(broker, SIGKILL);
  ::waitpid(broker, nullptr, 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(connected) << ReadFile(broker_log);
  EXPECT_EQ(quillet.Exit(), 1);
  EXPECT_NE(quillet.Stderr().find("level=fatal msg=\"MQTT Lost错误: "), std::string::npos)
      << quillet.Stderr();
}

}  // namespace
