// The step runner end to end: jobs handed out by the gateway double, run by the workflow client's
// worker through Flow, their completions and failures read back from the double.
#include "service/flow/flow.h"

#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "service/init/zeebe/zeebe.h"
#include "tools/gateway-double/gateway_double.h"

namespace service::flow {
namespace {

using namespace std::chrono_literals;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;

// The result is captured by value, so the handler stays usable after this call ends and gives the
// same answer on each run, whatever project or settings it is passed.
Handler Returns(json::Value result) {
  return [result](const std::string&, const json::Value&) -> errors::Result<json::Value> {
    return result;
  };
}

// Echoes what the runner handed over, so the completion shows it.
Handler Echo() {
  return
      [](const std::string& project, const json::Value& settings) -> errors::Result<json::Value> {
        return json::Value{{"project", project}, {"settings", settings}};
      };
}

// An empty `failure` means the job must complete and `completed` is compared; otherwise only the
// failure is checked. Failing cases can therefore stop after the message and leave the last
// members at their defaults.
struct Case {
  const char* name;
  std::string headers;
  std::string variables;
  Handler handler;
  // Failed jobs: the message, or its beginning when `prefix` is set. Completed: the variables.
  std::string failure;
  bool prefix = false;
  json::Value completed = nullptr;
};

// One worker serves the jobs of a test. Add files a handler and a time budget under the job's key,
// and the worker's callback looks both up by that key before calling Flow.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway.Start());
    auto made = zeebe::NewZeebe(gateway.ClientConfig(5));
    ASSERT_TRUE(made) << made.error().Message();
    connector = *made;
    api = api::NewClient(nullptr, {});  // these settings never reach the platform
    // The callback keeps a pointer to the fixture, so it must not run once the fixture's members
    // are gone.
    connector.product->NewJobWorker(
        "historyData", [this](zeebe::JobClient& client, const zeebe::Job& job) {
          Handler handler;
          std::chrono::milliseconds budget;
          {
            // The lock covers only the lookups. Flow runs outside it, so a handler that sleeps
            // does not hold up Add or the lookup for another job.
            std::lock_guard lock(mu);
            handler = handlers.at(job.Key);
            budget = budgets.count(job.Key) ? budgets[job.Key] : 60s;
          }
          // The budget starts when the callback runs, not when the job was added, so time spent
          // waiting in the gateway does not use it up.
          Flow(std::chrono::system_clock::now() + budget, client, job, *api, handler);
        });
  }
  void TearDown() override { connector.cleanup(); }

  // Queues a job for the worker and returns the key to wait on. The lock is held until AddJob has
  // returned, and the handler is stored first: a worker that gets the job at once waits for the
  // lock and then finds its entry, where `handlers.at` would otherwise throw.
  int64_t Add(const std::string& headers, const std::string& variables, Handler handler,
              std::chrono::milliseconds budget = 60s) {
    std::lock_guard lock(mu);
    zeebe::Job job;
    job.Key = ++next_key;
    job.Type = "historyData";
    job.BpmnProcessId = "process-1";
    job.ElementId = "step";
    job.Retries = 3;
    job.CustomHeaders = headers;
    job.Variables = variables;
    handlers[job.Key] = std::move(handler);
    budgets[job.Key] = budget;
    return gateway.AddJob(job);
  }

  GatewayDouble gateway;
  zeebe::Connector connector;
  std::shared_ptr<api::Client> api;
  std::mutex mu;  // guards handlers, budgets, next_key
  std::map<int64_t, Handler> handlers;
  std::map<int64_t, std::chrono::milliseconds> budgets;
  // Incremented before use, so the first job of a test gets key 101.
  int64_t next_key = 100;
};

TEST_F(FlowTest, CompletesOrFailsEachJobAsItsInputSays) {
  // The value of `config` is itself JSON text inside a JSON string, hence the escaped quotes.
  // Decoded once it reads {"query":[{"id":"n-1"}],"n":"${#project}"}.
  const std::string config = R"({"config":"{\"query\":[{\"id\":\"n-1\"}],\"n\":\"${#project}\"}"})";
  // Completions show the variables merged with the result under the element id "step": in the
  // first case "step":1 becomes "step":{"v":1} while "#project" and "x" stay. A numeric project
  // reaches the handler as the text "42" but remains the number 42 in the variables.
  const Case cases[] = {
      {"result stored under the element id, replacing it",
       config,
       R"({"#project":"p1","step":1,"x":2.5})",
       Returns({{"v", 1}}),
       "",
       false,
       {{"#project", "p1"}, {"step", {{"v", 1}}}, {"x", 2.5}}},
      {"empty result leaves the variables",
       config,
       R"({"#project":"p1","x":"<&>"})",
       Returns(json::Value::object()),
       "",
       false,
       {{"#project", "p1"}, {"x", "<&>"}}},
      {"null project gives the empty id",
       R"({"config":"{\"q\":1}"})",
       R"({"#project":null})",
       Echo(),
       "",
       false,
       {{"#project", nullptr}, {"step", {{"project", ""}, {"settings", {{"q", 1}}}}}}},
      {"numeric project",
       R"({"config":"{}","other":"x"})",
       R"({"#project":42})",
       Echo(),
       "",
       false,
       {{"#project", 42}, {"step", {{"project", "42"}, {"settings", json::Value::object()}}}}},
      {"headers without config", "{}", R"({"#project":"p1"})", Echo(), "未找到配置字段"},
      {"null headers hold no config", "null", R"({"#project":"p1"})", Echo(), "未找到配置字段"},
      {"integral doubles and lone surrogates",
       R"({"config":"{}"})",
       R"({"#project":"p1","v":100.0,"s":"a\ud800"})",
       Returns(json::Value::object()),
       "",
       false,
       {{"#project", "p1"}, {"v", 100}, {"s", "a\uFFFD"}}},
      {"variables nested too deeply", config,
       R"({"#project":"p1","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       Echo(), "获取变量错误: JSON nested deeper than 1000 levels"},
      {"settings nested too deeply",
       R"({"config":")" + std::string(100000, '[') + std::string(100000, ']') + R"("})",
       R"({"#project":"p1"})", Echo(), "转换配置信息错误: JSON nested deeper than 1000 levels"},
      {"headers not an object", "[1]", R"({"#project":"p1"})", Echo(), "获取header错误: ", true},
      {"header not a text", R"({"config":{}})", R"({"#project":"p1"})", Echo(),
       "获取header错误: ", true},
      {"variables not JSON", config, "{", Echo(), "获取变量错误: ", true},
      {"variables not an object", config, "[1]", Echo(), "获取变量错误: ", true},
      {"no project", config, R"({"other":1})", Echo(), "未找到项目ID"},
      {"config not JSON", R"({"config":"{bad"})", R"({"#project":"p1"})", Echo(),
       "转换配置信息错误: ", true},
      {"resolution fails", R"({"config":"{\"a\":[\"${missing}\"]}"})", R"({"#project":"p1"})",
       Echo(), "变量替换错误: 替换变量数据错误: 变量值不存在"},
      {"handler fails, percent kept", config, R"({"#project":"p1"})",
       [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
         // The text holds both printf and fmt placeholders; it must come through unchanged behind
         // the runner's prefix, so it may not be used as a format string on the way.
         return errors::Fail("100% 失败 %d %s {}");
       },
       "处理结果错误: 100% 失败 %d %s {}"},
      {"handler throws", config, R"({"#project":"p1"})",
       [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
         throw std::runtime_error("boom");
       },
       "处理结果错误: 处理器异常: boom"},
  };
  std::vector<int64_t> keys;
  // Keys are kept in the order of `cases`, so index i links a record to its case. Waiting by key
  // makes the order in which jobs finish irrelevant.
  for (const auto& c : cases) keys.push_back(Add(c.headers, c.variables, c.handler));
  for (size_t i = 0; i < keys.size(); ++i) {
    const Case& c = cases[i];
    auto record = gateway.WaitForRecord(keys[i], 20s);
    ASSERT_TRUE(record) << c.name;
    if (c.failure.empty()) {
      // This must be fatal, because the lines below read the variables of a completion.
      ASSERT_EQ(record->kind, Record::Kind::Completed) << c.name << ": " << record->message;
      EXPECT_EQ(*json::Unmarshal(record->variables), c.completed) << c.name;
      if (c.name == std::string("integral doubles and lone surrogates")) {
        // 100 and 100.0 are equal as numbers, so the raw text is searched instead. The closing
        // brace in the pattern rules out "100.0", and also requires "v" to be the last member
        // written.
        EXPECT_NE(record->variables.find(R"("v":100})"), std::string::npos) << record->variables;
      }
      continue;
    }
    ASSERT_EQ(record->kind, Record::Kind::Failed) << c.name;
    // Jobs are added with 3 retries and a failure sends one less.
    EXPECT_EQ(record->retries, 2) << c.name;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (c.prefix)
      EXPECT_EQ(record->message.rfind(c.failure, 0), 0u) << c.name << ": " << record->message;
    else
      EXPECT_EQ(record->message, c.failure) << c.name;
  }
}

TEST_F(FlowTest, PastTheDeadlineNeitherCompletionNorFailureIsSent) {
  auto slow = [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
    std::this_thread::sleep_for(300ms);
    return json::Value{{"v", 1}};
  };
  // The handler sleeps 300 ms on a budget of 100 ms, so its result arrives about 200 ms after the
  // deadline.
  auto late = Add(R"({"config":"{}"})", R"({"#project":"p1"})", slow, 100ms);
  auto next = Add(R"({"config":"{}"})", R"({"#project":"p1"})", Returns({{"v", 2}}));
  ASSERT_TRUE(gateway.WaitForRecord(next, 10s));
  // Gives the late handler time to finish, so that a record sent wrongly would have arrived before
  // the check below, which does not wait.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(gateway.WaitForRecord(late, 0ms));
}

TEST_F(FlowTest, EachFailureIsCountedByItsReason) {
  using metrics::FailReason;
  // The counters are shared by the whole process and other tests move them too, so only
  // differences from the values read here are compared.
  auto& m = metrics::Get();
  auto failed = [&](FailReason reason) { return m.jobs_failed[reason].Value(); };
  std::map<FailReason, uint64_t> before;
  for (FailReason r : {FailReason::kSettings, FailReason::kResolution, FailReason::kScriptLimit,
                       FailReason::kPlatform, FailReason::kHandler, FailReason::kGateway})
    before[r] = failed(r);
  const uint64_t completed = m.jobs_completed.Value();
  const uint64_t durations = m.job_duration[metrics::JobOutcome::kFailed].Read().count;

  const std::string config = R"({"config":"{}"})", project = R"({"#project":"p1"})";
  auto refuses = [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
    return errors::Fail("bad settings");
  };
  // Notes its reason before failing and is counted as kPlatform; `refuses` notes none and falls
  // under kHandler.
  auto platform_down = [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
    NoteFailure(FailReason::kPlatform);
    return errors::Fail("history down");
  };
  auto slow = [](const std::string&, const json::Value&) -> errors::Result<json::Value> {
    std::this_thread::sleep_for(200ms);
    return json::Value{{"v", 1}};
  };
  std::vector<int64_t> keys = {
      Add("{}", project, Echo()),
      Add(R"({"config":"{\"a\":\"${missing}\"}"})", project, Echo()),
      Add(config, project, refuses),
      Add(config, project, platform_down),
      Add(config, project, Returns({{"v", 1}})),
  };
  // The completion of a job past its deadline cannot be sent.
  Add(config, project, slow, 100ms);
  // The late job is left out of `keys` because no record of it ever arrives; only the counters
  // show its end.
  for (int64_t key : keys) ASSERT_TRUE(gateway.WaitForRecord(key, 20s));
  auto counted = [&] {
    // Five failures are the four failing jobs in `keys` plus the late one, which is counted under
    // kGateway.
    return m.job_duration[metrics::JobOutcome::kFailed].Read().count - durations == 5 &&
           m.jobs_completed.Value() - completed == 1;
  };
  // A record at the gateway does not prove that the counters have moved, so they are polled for up
  // to 3000 × 10 ms, or 30 seconds.
  for (int i = 0; i < 3000 && !counted(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(counted());
  for (auto [reason, count] : std::map<FailReason, uint64_t>{{FailReason::kSettings, 1},
                                                             {FailReason::kResolution, 1},
                                                             {FailReason::kScriptLimit, 0},
                                                             {FailReason::kPlatform, 1},
                                                             {FailReason::kHandler, 1},
                                                             {FailReason::kGateway, 1}})
    EXPECT_EQ(failed(reason) - before[reason], count)
        << metrics::kFailReasons[static_cast<size_t>(reason)];
}

TEST(FailJob, SendsTheMessageAsItStandsWithOneRetryLess) {
  GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  auto made = zeebe::NewZeebe(gateway.ClientConfig(1));
  ASSERT_TRUE(made);
  zeebe::Job job;
  job.Type = "t";
  job.Retries = 0;
  job.Key = gateway.AddJob(job);
  std::mutex mu;
  std::optional<zeebe::Job> activated;
  // The callback only takes the job and sends nothing back, leaving the test to fail it by calling
  // FailJob directly.
  made->product->NewJobWorker("t", [&](zeebe::JobClient&, const zeebe::Job& got) {
    std::lock_guard lock(mu);
    activated = got;
  });
  // Waits up to 2 seconds for the job to be handed out before failing it.
  for (int i = 0; i < 100 && gateway.Pending() > 0; ++i) std::this_thread::sleep_for(20ms);
  auto deadline = std::chrono::system_clock::now() + 5s;
  EXPECT_TRUE(FailJob(deadline, *made->product, job, "{} 50% {}", 1, 2));
  auto record = gateway.WaitForRecord(job.Key, 1s);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->retries, -1);  // no lower bound is applied
  EXPECT_EQ(record->message, "1 50% 2");
  // The first call has already settled the job, so the gateway no longer knows the key and its
  // error must be passed on, with the key in front.
  auto again = FailJob(deadline, *made->product, job, "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message().rfind(
                fmt::format("fail job {}: rpc error: code = NotFound", job.Key), 0),
            0u)
      << again.error().Message();
  // The callback refers to `mu` and `activated`, which are destroyed before `made`, so cleanup is
  // called while they still exist.
  made->cleanup();
}

}  // namespace
}  // namespace service::flow
