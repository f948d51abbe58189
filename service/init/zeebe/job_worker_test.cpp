// The job worker against the gateway double: activation by long polling, the handler thread
// limit, a gateway restart in the middle of a run, and graceful stop.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "service/util/parking/parking.h"
#include "tools/gateway-double/gateway_double.h"

namespace service::zeebe {
namespace {

using namespace std::chrono_literals;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Push;
using tools::gateway_double::Record;

Job NewJob(std::string type = "historyData") {
  Job job;
  job.Type = std::move(type);
  job.Retries = 3;
  job.Variables = R"({"a":1})";
  job.CustomHeaders = "{}";
  return job;
}

// Completes every job with its own variables after `work`, counting how many run at once. Its
// callback keeps it alive: a handler thread may still run after the test body has ended.
struct CompletingHandler : std::enable_shared_from_this<CompletingHandler> {
  std::chrono::milliseconds work{0};
  std::atomic<int> running{0}, most{0}, done{0};
  JobHandler Bind() {
    return [self = shared_from_this(), this](JobClient& client, const Job& job) {
      int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(work);
      --running;
      auto completed =
          client.CompleteJob(std::chrono::system_clock::now() + 5s, job.Key, job.Variables);
      if (completed) ++done;
    };
  }
};

// Holds the handlers that wait at it until it is opened; shared with their callbacks.
struct Gate {
  std::mutex mu;
  std::condition_variable opened_cv;
  bool opened = false;
  std::atomic<int> waiting{0};
  void Wait() {
    ++waiting;
    std::unique_lock lock(mu);
    opened_cv.wait(lock, [&] { return opened; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      opened = true;
    }
    opened_cv.notify_all();
  }
};

Job SlowJob() {
  Job job = NewJob();
  job.Variables = R"({"slow":true})";
  return job;
}

// Slow jobs say they wait on something slow (parking.h) and wait at `gate`; every job is then
// completed.
JobHandler ParkingAt(std::shared_ptr<Gate> gate) {
  return [gate](JobClient& client, const Job& job) {
    if (job.Variables.find("slow") != std::string::npos) {
      parking::Parked parked;
      gate->Wait();
    }
    (void)client.CompleteJob(std::chrono::system_clock::now() + 5s, job.Key, "{}");
  };
}

struct WorkerTest : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(gateway.Start());
    auto made = NewZeebe(gateway.ClientConfig(5));
    ASSERT_TRUE(made) << made.error().Message();
    connector = *made;
  }
  void TearDown() override {
    if (connector.cleanup) connector.cleanup();
  }
  GatewayDouble gateway;
  Connector connector;
};

TEST_F(WorkerTest, HandlesEveryJobWithAtMostFourAtOnce) {
  auto handler = std::make_shared<CompletingHandler>();
  handler->work = 20ms;
  for (int i = 0; i < 40; ++i) gateway.AddJob(NewJob());
  gateway.AddJob(NewJob("otherType"));
  connector.product->NewJobWorker("historyData", handler->Bind());
  ASSERT_TRUE(gateway.WaitForRecords(40, 20s));
  EXPECT_LE(handler->most, 4);
  EXPECT_GE(handler->most, 2);       // sleeping handlers overlap even on a busy machine
  EXPECT_EQ(gateway.Pending(), 1u);  // the other type is never asked for
  // A job arriving while the worker's request is held open is handed over at once.
  std::this_thread::sleep_for(300ms);
  auto key = gateway.AddJob(NewJob());
  auto record = gateway.WaitForRecord(key, 10s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->variables, R"({"a":1})");
}

TEST_F(WorkerTest, SurvivesGatewayRestart) {
  auto handler = std::make_shared<CompletingHandler>();
  connector.product->NewJobWorker("historyData", handler->Bind());
  auto first = gateway.AddJob(NewJob());
  ASSERT_TRUE(gateway.WaitForRecord(first, 5s));

  gateway.Stop();
  std::this_thread::sleep_for(1500ms);  // the worker keeps retrying with its backoff
  ASSERT_TRUE(gateway.Start());
  std::vector<int64_t> keys;
  for (int i = 0; i < 5; ++i) keys.push_back(gateway.AddJob(NewJob()));
  for (auto key : keys) EXPECT_TRUE(gateway.WaitForRecord(key, 15s)) << key;
}

// Answers due while the gateway restarts reach it once it is back, within their deadline; a
// gateway that stays away fails them at the deadline.
TEST_F(WorkerTest, AnswersWaitForARestartingGatewayUntilTheirDeadline) {
  auto handler = std::make_shared<CompletingHandler>();
  handler->work = 500ms;
  std::vector<int64_t> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(gateway.AddJob(NewJob()));
  connector.product->NewJobWorker("historyData", handler->Bind());
  while (handler->running < 3) std::this_thread::sleep_for(5ms);
  gateway.Stop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(gateway.Start());
  for (auto key : keys) EXPECT_TRUE(gateway.WaitForRecord(key, 10s)) << key;
  // The gateway records an answer just before the handler hears back.
  for (int i = 0; i < 3000 && handler->done < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handler->done, 3);

  gateway.Stop();
  auto failed = connector.product->FailJob(std::chrono::system_clock::now() + 300ms, keys[0], 0,
                                           "gateway away");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("rpc error: code = DeadlineExceeded"))
      << failed.error().Message();
}

TEST_F(WorkerTest, StopWaitsForActivatedJobsAndActivatesNoMore) {
  auto handler = std::make_shared<CompletingHandler>();
  handler->work = 300ms;
  for (int i = 0; i < 6; ++i) gateway.AddJob(NewJob());
  auto worker = connector.product->NewJobWorker("historyData", handler->Bind());
  // Every job has reached the worker (the gateway's queue empties before the stream delivers).
  for (auto end = std::chrono::steady_clock::now() + 10s;
       worker->Active() + handler->done < 6 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(connector.product->StopWorkers(10s));
  EXPECT_EQ(handler->done, 6);
  EXPECT_EQ(worker->Active(), 0);
  gateway.AddJob(NewJob());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(gateway.Pending(), 1u);
}

TEST_F(WorkerTest, StopGivesUpAfterItsTimeout) {
  auto handler = std::make_shared<CompletingHandler>();
  handler->work = 5s;
  gateway.AddJob(NewJob());
  auto worker = connector.product->NewJobWorker("historyData", handler->Bind());
  while (handler->running == 0) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(worker->Stop(200ms));
  EXPECT_EQ(handler->done, 0) << "Stop waited for the job instead of giving up";
}

// Jobs whose handlers wait on something slow and say so (parking.h) hold neither the handler
// threads nor the activation slots: later jobs are fetched and handled meanwhile.
TEST_F(WorkerTest, ParkedJobsLetTheOthersThrough) {
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 40; ++i) gateway.AddJob(SlowJob());
  auto worker = connector.product->NewJobWorker("historyData", ParkingAt(gate));
  // All slow jobs are fetched and parked (far more than the 4 handler threads and the 32 jobs
  // the worker may hold), and quick ones still pass.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       gate->waiting < 40 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(gate->waiting, 40);
  std::vector<int64_t> quick;
  for (int i = 0; i < 10; ++i) quick.push_back(gateway.AddJob(NewJob()));
  for (int64_t key : quick) EXPECT_TRUE(gateway.WaitForRecord(key, 20s));
  // A quick job's handler returns just after its completion is recorded.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       worker->Active() > 40 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(worker->Active(), 40);
  gate->Open();
  EXPECT_TRUE(gateway.WaitForRecords(50, 20s));
  EXPECT_TRUE(worker->Stop(10s));
}

TEST_F(WorkerTest, ThreadsStartedForParkedJobsEndUnderASteadyLoad) {
  // Twenty parked jobs get threads of their own; once they are done, a steady stream of quick
  // jobs (each thread taking one now and then) must not keep those threads alive.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 20; ++i) gateway.AddJob(SlowJob());
  WorkerOptions options;
  options.RetireAfter = 2s;
  auto worker = connector.product->NewJobWorker("historyData", ParkingAt(gate), options);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       gate->waiting < 20 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(gate->waiting, 20);
  EXPECT_GT(worker->HandlerThreads(), 20);
  gate->Open();
  // A job every 10 ms reaches every thread many times in a window. A window in which a busy
  // machine held many threads at once ends none of them, so the bound is generous.
  int fed = 20;
  for (auto end = std::chrono::steady_clock::now() + 300s;
       worker->HandlerThreads() > 4 && std::chrono::steady_clock::now() < end; ++fed) {
    gateway.AddJob(NewJob());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(worker->HandlerThreads(), 4);
  EXPECT_TRUE(gateway.WaitForRecords(fed, 30s));
  EXPECT_TRUE(worker->Stop(10s));
}

// Waits up to 20 s for `done`.
template <class Done>
bool Eventually(Done done) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST_F(WorkerTest, StreamingTakesJobsPushedAfterItOpenedAndPollsTheEarlierOnes) {
  std::set<int64_t> earlier, later;
  for (int i = 0; i < 3; ++i) earlier.insert(gateway.AddJob(NewJob()));
  auto handler = std::make_shared<CompletingHandler>();
  WorkerOptions options;
  options.StreamEnabled = true;
  auto worker = connector.product->NewJobWorker("historyData", handler->Bind(), options);
  ASSERT_TRUE(Eventually([&] { return gateway.OpenStreams() == 1; }));
  for (int i = 0; i < 5; ++i) later.insert(gateway.AddJob(NewJob()));
  ASSERT_TRUE(gateway.WaitForRecords(8, 20s));
  std::set<int64_t> pushed;
  for (const Push& push : gateway.Pushes()) pushed.insert(push.key);
  EXPECT_EQ(pushed, later);
  std::map<int64_t, int> answers;
  for (const Record& record : gateway.Records()) ++answers[record.key];
  for (int64_t key : earlier) EXPECT_EQ(answers[key], 1) << key;
  for (int64_t key : later) EXPECT_EQ(answers[key], 1) << key;
  EXPECT_TRUE(worker->Stop(10s));
  EXPECT_TRUE(Eventually([&] { return gateway.OpenStreams() == 0; }));
}

TEST_F(WorkerTest, AGatewayThatCannotPushIsPolled) {
  gateway.RefuseStreams();
  auto handler = std::make_shared<CompletingHandler>();
  WorkerOptions options;
  options.StreamEnabled = true;
  auto worker = connector.product->NewJobWorker("historyData", handler->Bind(), options);
  std::vector<int64_t> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(gateway.AddJob(NewJob()));
  EXPECT_TRUE(gateway.WaitForRecords(4, 20s));
  EXPECT_TRUE(gateway.Pushes().empty());
  EXPECT_TRUE(worker->Stop(10s));
}

TEST_F(WorkerTest, AFullWorkerStopsReadingItsStreamAndOthersGetTheJobs) {
  // One worker holds at most two jobs and does not finish them; jobs pushed meanwhile beyond
  // what its stream can hold go to a second worker's stream or to its polls.
  auto gate = std::make_shared<Gate>();
  WorkerOptions full;
  full.StreamEnabled = true;
  full.MaxJobsActive = 2;
  full.Concurrency = 2;
  full.Name = "full";
  auto stuck = connector.product->NewJobWorker(
      "historyData",
      [gate](JobClient& client, const Job& job) {
        gate->Wait();
        (void)client.CompleteJob(std::chrono::system_clock::now() + 5s, job.Key, "{}");
      },
      full);
  ASSERT_TRUE(Eventually([&] { return gateway.OpenStreams() == 1; }));
  auto handler = std::make_shared<CompletingHandler>();
  WorkerOptions free;
  free.StreamEnabled = true;
  free.Name = "free";
  auto other = connector.product->NewJobWorker("historyData", handler->Bind(), free);
  ASSERT_TRUE(Eventually([&] { return gateway.OpenStreams() == 2; }));
  for (int i = 0; i < 40; ++i) gateway.AddJob(NewJob());
  // The stuck worker takes no more than twice its limit (a poll in flight as the stream fills it);
  // the rest go to the other.
  EXPECT_TRUE(Eventually([&] { return handler->done >= 20; }));
  EXPECT_LE(stuck->Active(), 4);
  gate->Open();
  EXPECT_TRUE(gateway.WaitForRecords(40, 30s));
  std::map<int64_t, int> answers;
  for (const Record& record : gateway.Records()) ++answers[record.key];
  for (const auto& [key, count] : answers) EXPECT_EQ(count, 1) << key;
  EXPECT_TRUE(stuck->Stop(10s));
  EXPECT_TRUE(other->Stop(10s));
}

TEST_F(WorkerTest, HandlerExceptionDoesNotEndTheWorker) {
  // The bad job goes alone first, so the good one surely comes after the fault.
  auto faults = std::make_shared<std::atomic<int>>(0);
  auto bad = gateway.AddJob(NewJob());
  connector.product->NewJobWorker("historyData", [bad, faults](JobClient& client, const Job& job) {
    if (job.Key == bad) {
      ++*faults;
      throw std::runtime_error("bad data");
    }
    (void)client.CompleteJob(std::chrono::system_clock::now() + 5s, job.Key, "{}");
  });
  for (auto end = std::chrono::steady_clock::now() + 5s;
       *faults == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(*faults, 1);
  auto good = gateway.AddJob(NewJob());
  EXPECT_TRUE(gateway.WaitForRecord(good, 5s));
}

}  // namespace
}  // namespace service::zeebe
