// Jobs pushed over job streams to the real quillet binary (Zeebe.StreamEnabled), with polling
// beside them: jobs created once a stream is open are pushed, earlier ones polled; replicas share
// the pushes and answer each job once; a killed replica's pushed jobs come back after their job
// timeout and the other completes them; a gateway that cannot push is polled.
#include <fstream>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "cmd/quillet/test_jobs.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace {

using namespace quillet_test;
namespace api = service::api;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Push;
using tools::gateway_double::Record;
using tools::platform_stub::StubServer;

class QuilletStream : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ServiceSettings{}.HaveTestServers()) GTEST_SKIP() << "needs the test servers";
    auto cache = api::testing::ConnectRedis();
    ASSERT_TRUE(cache) << cache.error().Message();
    redis_ = std::move(*cache);
    stub_ = std::make_unique<StubServer>(tools::platform_stub::Options{Fixture(), {}});
    stub_->AddToken(Token(kProject));
    ASSERT_TRUE(api::testing::PutToken(*redis_.product, Project(kProject), Token(kProject),
                                       api::testing::Now() + 3600));
    ASSERT_TRUE(stub_->Start());
    gateway_ = std::make_unique<GatewayDouble>();
    dir_ = fs::temp_directory_path() / ("quillet_stream_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }

  void TearDown() override {
    for (auto& [name, replica] : replicas_) {
      if (replica->Running()) {
        EXPECT_EQ(replica->StopWith(SIGTERM), 0) << replica->Stderr();
      }
    }
    replicas_.clear();
    if (redis_.product) {
      api::testing::DropToken(*redis_.product, Project(kProject));
      redis_.cleanup();
    }
    gateway_.reset();
    stub_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts a replica named `name` (its worker name) with streaming on; jobs it holds run out
  // after `job_timeout_ms`.
  void StartReplica(const std::string& name, int job_timeout_ms = 300000) {
    const fs::path dir = dir_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "app.yaml")
        << ServiceSettings{.api_host = stub_->Address(),
                           .gateway = gateway_->Address(),
                           .zeebe_more =
                               fmt::format("StreamEnabled: true, WorkerName: {}, JobTimeout: {}",
                                           name, job_timeout_ms)}
               .Text();
    replicas_[name] = std::make_unique<Process>(dir, std::vector<std::string>{"-c", "./app.yaml"});
  }

  int64_t AddJob() {
    return gateway_->AddJob(HistoryJob(QueryWith("${x}"), json::Value{{"x", 1}}, kProject));
  }

  // Each job of `keys` has exactly one answer, and it completed the job.
  void ExpectAnsweredOnce(const std::set<int64_t>& keys) {
    std::map<int64_t, std::vector<Record>> answers;
    for (const Record& record : gateway_->Records()) answers[record.key].push_back(record);
    for (int64_t key : keys) {
      ASSERT_EQ(answers[key].size(), 1u) << "job " << key;
      EXPECT_EQ(answers[key][0].kind, Record::Kind::Completed) << answers[key][0].message;
    }
  }

  std::set<int64_t> PushedTo(const std::string& worker) const {
    std::set<int64_t> keys;
    for (const Push& push : gateway_->Pushes())
      if (worker.empty() || push.worker == worker) keys.insert(push.key);
    return keys;
  }

  static constexpr int kProject = 7;
  service::redisdb::Connector redis_;
  std::unique_ptr<StubServer> stub_;
  std::unique_ptr<GatewayDouble> gateway_;
  fs::path dir_;
  std::map<std::string, std::unique_ptr<Process>> replicas_;
};

TEST_F(QuilletStream, JobsCreatedOnceTheStreamIsOpenArePushedEarlierOnesPolled) {
  ASSERT_TRUE(gateway_->Start());
  std::set<int64_t> earlier, later;
  for (int i = 0; i < 3; ++i) earlier.insert(AddJob());
  StartReplica("a");
  ASSERT_TRUE(Eventually([&] { return gateway_->OpenStreams() == 1; }, 120s))
      << replicas_["a"]->Stderr();
  for (int i = 0; i < 5; ++i) later.insert(AddJob());
  ASSERT_TRUE(gateway_->WaitForRecords(8, 120s)) << replicas_["a"]->Stderr();
  ExpectAnsweredOnce(earlier);
  ExpectAnsweredOnce(later);
  EXPECT_EQ(PushedTo("a"), later);
}

TEST_F(QuilletStream, ReplicasShareThePushesAndAKilledOnesJobsComeBackToTheOther) {
  ASSERT_TRUE(gateway_->Start());
  // Short job timeout: what the killed replica held is offered again within seconds.
  StartReplica("a", 3000);
  StartReplica("b", 3000);
  ASSERT_TRUE(Eventually([&] { return gateway_->OpenStreams() == 2; }, 120s));
  std::set<int64_t> keys;
  for (int i = 0; i < 60; ++i) {
    keys.insert(AddJob());
    std::this_thread::sleep_for(5ms);
  }
  // Both replicas were pushed jobs; then one dies with jobs in hand.
  ASSERT_TRUE(Eventually([&] { return !PushedTo("a").empty() && !PushedTo("b").empty(); }));
  replicas_["a"]->StopWith(SIGKILL);
  for (int i = 0; i < 60; ++i) keys.insert(AddJob());
  ASSERT_TRUE(gateway_->WaitForRecords(keys.size(), 180s)) << replicas_["b"]->Stderr();
  ExpectAnsweredOnce(keys);
}

TEST_F(QuilletStream, AGatewayThatCannotPushIsPolledAndSaysSoOnce) {
  gateway_->RefuseStreams();
  ASSERT_TRUE(gateway_->Start());
  StartReplica("a");
  std::set<int64_t> keys;
  for (int i = 0; i < 5; ++i) keys.insert(AddJob());
  ASSERT_TRUE(gateway_->WaitForRecords(keys.size(), 120s)) << replicas_["a"]->Stderr();
  ExpectAnsweredOnce(keys);
  EXPECT_TRUE(PushedTo("").empty());
  const std::string log = ReadFile(dir_ / "a" / "q.log");
  size_t warnings = 0;
  for (const std::string& line : Lines(log))
    warnings += line.find("polling only") != std::string::npos;
  EXPECT_EQ(warnings, 1u) << log;
}

// The evaluators start first and warm up while the worker already asks for jobs. When they cannot
// start, start-up ends with status 2 and a job taken meanwhile is left to the gateway, never
// failed (that would cost it a retry for this replica's fault): offered again after its timeout,
// another replica completes it.
TEST_F(QuilletStream, EvaluatorsThatCannotStartLeaveTakenJobsToTheGateway) {
  ASSERT_TRUE(gateway_->Start());
  const int64_t key = AddJob();
  const fs::path dir = dir_ / "broken";
  fs::create_directories(dir);
  std::ofstream(dir / "app.yaml") << ServiceSettings{.api_host = stub_->Address(),
                                                     .gateway = gateway_->Address(),
                                                     .zeebe_more = "JobTimeout: 1000",
                                                     .js_more = "ModulesDir: missing-modules"}
                                         .Text();
  Process broken(dir, {"-c", "./app.yaml"});
  EXPECT_EQ(broken.Exit(), 2);
  const std::string said = ReadFile(dir / "q.log") + broken.Stderr();
  EXPECT_NE(said.find("脚本模块目录不存在: missing-modules"), std::string::npos) << said;
  EXPECT_TRUE(gateway_->Records().empty());
  // Usually the job reached a handler before the evaluators gave up (they take far longer to
  // start), which leaves it to the gateway. On a busy machine the stop may also cancel the poll
  // whose answer was already on its way: the job never reached the worker. Either way the gateway
  // offers it again.
  const bool handled = said.find("留待重新分配") != std::string::npos;
  RecordProperty("taken_while_starting", handled ? 1 : 0);
  if (!handled) RecordProperty("delivered_but_cancelled", gateway_->Deliveries().empty() ? 0 : 1);
  StartReplica("good");
  ASSERT_TRUE(gateway_->WaitForRecord(key, std::chrono::seconds(120)))
      << ReadFile(dir_ / "good" / "q.log") << ReadFile(dir / "q.log");
  ExpectAnsweredOnce({key});
}

}  // namespace
