// Jobs through the real quillet binary, started as an operator starts it: a configuration file, the
// test servers (Redis with the service tokens, the MongoDB-wire server, Mosquitto), the gateway
// double handing out "historyData" jobs and the platform stub answering the lookups and the history
// query. Asserts what comes back to the gateway and what the platform received.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "cmd/quillet/test_jobs.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace {

using namespace quillet_test;
namespace json = service::json;
namespace api = service::api;
using tools::gateway_double::GatewayDouble;
using tools::gateway_double::Record;
using tools::platform_stub::RecordedRequest;
using tools::platform_stub::StubServer;

constexpr int kProjects = 5;
constexpr int kScriptTimeoutMs = 2000;
constexpr int kScriptMemoryMb = 64;

// The resident memory of `pid` and all its descendants, in bytes.
size_t TreeResident(pid_t pid) {
  size_t total = 0;
  std::vector<pid_t> pending = {pid};
  while (!pending.empty()) {
    pid_t next = pending.back();
    pending.pop_back();
    std::ifstream statm("/proc/" + std::to_string(next) + "/statm");
    size_t pages = 0, resident = 0;
    if (statm >> pages >> resident)
      total += resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(next) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      for (pid_t child; children >> child;) pending.push_back(child);
    }
  }
  return total;
}

class QuilletJobs : public ::testing::Test {
 protected:
  // One service for the suite, as an operator runs it.
  static void SetUpTestSuite() {
    if (!ServiceSettings{}.HaveTestServers()) return;
    auto cache = api::testing::ConnectRedis();
    if (!cache) return;
    redis_ = new service::redisdb::Connector(std::move(*cache));
    stub_ = new StubServer({Fixture(), {}});
    gateway_ = new GatewayDouble();
    for (int i = 0; i < kProjects; ++i) {
      stub_->AddToken(Token(i));
      (void)api::testing::PutToken(*redis_->product, Project(i), Token(i),
                                   api::testing::Now() + 3600);
    }
    if (!stub_->Start() || !gateway_->Start()) return;
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("quillet_jobs_test_" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    std::ofstream(*dir_ / "app.yaml") << Config(gateway_->Address());
    quillet_ = new Process(*dir_, {"-c", "./app.yaml"});
  }

  static void TearDownTestSuite() {
    if (quillet_ != nullptr) {
      EXPECT_EQ(quillet_->StopWith(SIGTERM), 0) << quillet_->Stderr();
      delete quillet_;
    }
    if (redis_ != nullptr) {
      for (int i = 0; i < kProjects; ++i) api::testing::DropToken(*redis_->product, Project(i));
      if (redis_->cleanup) redis_->cleanup();
    }
    delete gateway_;
    delete stub_;
    delete redis_;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
  }

  static std::string Config(const std::string& gateway) {
    return ServiceSettings{.api_host = stub_->Address(),
                           .api_timeout = 10,
                           .gateway = gateway,
                           .shutdown_timeout = 20,
                           .script_timeout_ms = kScriptTimeoutMs,
                           .script_memory_mb = kScriptMemoryMb}
        .Text();
  }

  void SetUp() override {
    if (quillet_ == nullptr) GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
    ASSERT_TRUE(quillet_->Running()) << quillet_->Stderr();
    stub_->ClearRequests();
    stub_->ClearRules();
  }

  // Queues a job of `project` whose variables also hold `variables`; the settings are `config`
  // (a value, sent as its JSON text) or `raw` headers when given.
  static int64_t AddJob(const json::Value& config, json::Value variables, int project = 0,
                        std::optional<std::string> raw_headers = std::nullopt) {
    return gateway_->AddJob(HistoryJob(config, std::move(variables), project, raw_headers));
  }

  static std::optional<Record> Await(int64_t key) {
    return gateway_->WaitForRecord(key, std::chrono::seconds(60));
  }

  static std::vector<RecordedRequest> RequestsTo(const std::string& prefix) {
    std::vector<RecordedRequest> found;
    for (auto& r : stub_->Requests()) {
      if (r.Path.starts_with(prefix)) found.push_back(r);
    }
    return found;
  }

  static inline fs::path* dir_ = nullptr;
  static inline service::redisdb::Connector* redis_ = nullptr;
  static inline StubServer* stub_ = nullptr;
  static inline GatewayDouble* gateway_ = nullptr;
  static inline Process* quillet_ = nullptr;
};

TEST_F(QuilletJobs, EachTemplateKindResolves) {
  const json::Value dev = {{"name", "pump"}, {"#$node", NodeRef("n3")}};
  struct Case {
    const char* name;
    json::Value probe;
    std::function<bool(const json::Value&)> resolved;
    std::string lookup;  // the path the stub must see, empty for none
  };
  const Case cases[] = {
      {"variable path", "${dev.name}", [](auto& v) { return v == "pump"; }, ""},
      {"time", "${#$time,date}",
       [](auto& v) {
         return v.is_string() && std::regex_match(v.template get<std::string>(),
                                                  std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"));
       },
       ""},
      {"node record", "${dev.#$node.name}", [](auto& v) { return v == "name-n3"; },
       "/core/node/_id/n3"},
      {"system variable", "${#$systemVariable.interval}", [](auto& v) { return v == 60; },
       "/core/systemVariable"},
      {"lodash and moment", "_.max([1, ${count}]) + moment.utc('2024-01-02').year()",
       [](auto& v) { return v == 2027; }, ""},
      {"lone literal", "'dev-1'", [](auto& v) { return v == "dev-1"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->ClearRequests();
    int64_t key = AddJob(QueryWith(c.probe), {{"dev", dev}, {"count", 3}}, 2);
    auto record = Await(key);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->kind, Record::Kind::Completed) << record->message;
    auto variables = json::Unmarshal(record->variables);
    ASSERT_TRUE(variables);
    EXPECT_EQ((*variables)["step"]["#$node"], NodeRef("n1"));
    EXPECT_EQ((*variables)["step"]["temp"], 21.5);
    EXPECT_EQ((*variables)["count"], 3);

    auto queries = RequestsTo("/core/data/query");
    ASSERT_EQ(queries.size(), 1u);
    const RecordedRequest& query = queries[0];
    EXPECT_EQ(query.Method, "POST");
    EXPECT_EQ(query.Header("Content-Type"), "application/json");
    EXPECT_EQ(query.Header("Authorization"), "Bearer " + Token(2));
    EXPECT_EQ(query.Header("x-request-project"), Project(2));
    auto body = json::Unmarshal(query.Body);
    ASSERT_TRUE(body);
    json::Value probe = (*body)[0]["probe"];
    EXPECT_TRUE(c.resolved(probe)) << json::Marshal(probe);

    auto lookups = RequestsTo(c.lookup.empty() ? "/core/node" : c.lookup);
    if (c.lookup.empty()) {
      EXPECT_TRUE(lookups.empty());
      continue;
    }
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].Method, "GET");
    EXPECT_EQ(lookups[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(lookups[0].Header("Authorization"), "Bearer " + Token(2));
    EXPECT_EQ(lookups[0].Header("x-request-project"), Project(2));
    if (c.lookup == "/core/systemVariable") {
      EXPECT_NE(lookups[0].RawQuery.find("query="), std::string::npos) << lookups[0].RawQuery;
    }
  }
}

TEST_F(QuilletJobs, EachRunnerFailureFailsTheJobWithItsMessage) {
  const std::string config = json::Marshal(QueryWith("x"));
  struct Case {
    const char* name;
    std::string headers;
    json::Value variables;
    std::string message;  // the whole message, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"no config header", "{}", json::Value::object(), "未找到配置字段"},
      {"headers not an object of texts", "[1]", json::Value::object(), "获取header错误: …"},
      {"variables not an object", json::Marshal({{"config", config}}), json::Value::array(),
       "获取变量错误: …"},
      {"settings not JSON", json::Marshal({{"config", "{"}}), json::Value::object(),
       "转换配置信息错误: …"},
      {"missing variable", json::Marshal({{"config", json::Marshal(QueryWith("${missing}"))}}),
       json::Value::object(), "变量替换错误: 替换变量数据错误: 变量值不存在"},
      {"script over its time",
       json::Marshal({{"config", json::Marshal(QueryWith("while (true) {}"))}}),
       json::Value::object(), "变量替换错误: 替换变量数据错误: 脚本执行超时(2000ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t key = AddJob(nullptr, c.variables, 0, c.headers);
    auto record = Await(key);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->kind, Record::Kind::Failed);
    EXPECT_EQ(record->retries, 2);
    if (c.message.ends_with("…")) {
      std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_TRUE(record->message.starts_with(start)) << record->message;
    } else {
      EXPECT_EQ(record->message, c.message);
    }
  }
  // Without "#project" among the variables.
  service::zeebe::Job job;
  job.Type = "historyData";
  job.ElementId = "step";
  job.Retries = 3;
  job.CustomHeaders = json::Marshal({{"config", config}});
  job.Variables = "{}";
  auto record = Await(gateway_->AddJob(job));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "未找到项目ID");
  // A platform that fails the history query.
  stub_->AddRule({"POST", "core/data/query", 500, "history down", "text/plain", 0, 1});
  record = Await(AddJob(QueryWith("x"), json::Value::object()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->kind, Record::Kind::Failed);
  EXPECT_EQ(record->message, "处理结果错误: history down");
}

// Many lookup jobs at once over several projects: each gets its own node and its own token.
TEST_F(QuilletJobs, BurstOfLookupJobsOverSeveralProjects) {
  constexpr int kJobs = 240;
  const size_t before = gateway_->Records().size();
  std::map<int64_t, int> node_of;
  for (int i = 0; i < kJobs; ++i) {
    int node = i % kNodes;
    json::Value settings = {
        {"query", {{{"id", "${dev.#$node.name}"}, {"measurement", "m"}, {"limit", 1}}}}};
    node_of[AddJob(settings, {{"dev", {{"#$node", NodeRef(NodeId(node))}}}}, i % kProjects)] = node;
  }
  ASSERT_TRUE(gateway_->WaitForRecords(before + node_of.size(), std::chrono::seconds(120)));
  int completed = 0;
  for (const Record& record : gateway_->Records()) {
    auto it = node_of.find(record.key);
    if (it == node_of.end()) continue;
    ASSERT_EQ(record.kind, Record::Kind::Completed) << record.message;
    auto variables = json::Unmarshal(record.variables);
    ASSERT_TRUE(variables);
    EXPECT_EQ((*variables)["step"]["#$node"]["id"], "name-" + NodeId(it->second));
    ++completed;
  }
  EXPECT_EQ(completed, kJobs);
  // Every lookup carried the token of the project it was made for.
  auto lookups = RequestsTo("/core/node/_id/");
  EXPECT_EQ(lookups.size(), static_cast<size_t>(kJobs));
  for (const auto& lookup : lookups) {
    auto project = lookup.Header("x-request-project");
    ASSERT_TRUE(project);
    EXPECT_EQ(lookup.Header("Authorization"), "Bearer tok-" + *project);
    EXPECT_EQ(lookup.Header("Content-Type"), "application/json");
  }
}

// One project's scripts, whatever they try, never change or read what another project's scripts
// see: after attacks sent as consecutive jobs of one project, jobs of both projects find the
// libraries and builtins as they were loaded, and none of the first project's data.
TEST_F(QuilletJobs, ProjectsNeverSeeWhatAnotherProjectsScriptsDid) {
  const std::vector<std::string> attacks = {
      "_.merge({a: moment.normalizeUnits('__proto__')}, {a: {injected: 'x'}})",
      "_.fill(_.get(moment().get(''), '_locale._months'), 'X')",
      "_.mergeWith({}, {a: 1}, (o, s, k, obj) => _.merge(_.get(obj, '__proto__'), {b: 2}))",
      "_.defaultsDeep(_.get({}, '__proto__'), {toJSON: () => 'trap'})",
      "_.assign(_.get(moment(), 'constructor.prototype'), {format: () => 'X'})",
      "_.invoke(_.get(_.noop, 'constructor'), 'call', null, 'return this')",
      "/(pw-\\w+)/.test('${secret}') && 'seen'",
      "moment.updateLocale('en', {months: ['X']})",
      "_.uniqueId()",
  };
  const std::string probe =
      "[_.keysIn({}), moment.utc(0).format('MMMM'), moment.locale(), RegExp.input, RegExp.$1, "
      "_.isEqual(JSON.parse(JSON.stringify([1, {a: 2}])), [1, {a: 2}])]";
  const json::Value pristine = *json::Unmarshal(R"([[],"January","en","","",true])");
  // Each job is sent alone, three rounds over, so that attacks and probes meet every evaluator.
  for (int round = 0; round < 3; ++round) {
    for (const auto& attack : attacks) {
      auto record = Await(AddJob(QueryWith(attack), {{"secret", "pw-p0"}}, 0));
      ASSERT_TRUE(record);
      EXPECT_EQ(record->kind, Record::Kind::Completed) << attack << ": " << record->message;
    }
    for (int project : {1, 0}) {
      stub_->ClearRequests();
      auto record = Await(AddJob(QueryWith(probe), json::Value::object(), project));
      ASSERT_TRUE(record);
      ASSERT_EQ(record->kind, Record::Kind::Completed) << record->message;
      auto queries = RequestsTo("/core/data/query");
      ASSERT_EQ(queries.size(), 1u);
      auto body = json::Unmarshal(queries[0].Body);
      ASSERT_TRUE(body);
      EXPECT_EQ((*body)[0]["probe"], pristine) << "project " << project << ", round " << round;
    }
  }
}

// Scripts written to hurt fail their own jobs; jobs beside them complete, the service stays up and
// its memory stays bounded.
TEST_F(QuilletJobs, HostileScriptsFailOnlyTheirOwnJobs) {
  const std::string timeout = "变量替换错误: 替换变量数据错误: 脚本执行超时(2000ms)";
  const std::string memory = "变量替换错误: 替换变量数据错误: 脚本内存超限(64MB)";
  // Anything that allocates in a loop (a builtin's own loop included: fill, split, stringify)
  // reaches either limit first, depending on how busy the machine is; only a single allocation
  // past the cap always meets the memory limit.
  const std::string either = "either limit";
  const std::pair<const char*, std::string> hostile[] = {
      {"while (true) {}", timeout},
      {"Promise.resolve().then(() => { for (;;) {} }); 1", timeout},
      {"({get x() { for (;;) {} }})", timeout},
      {"({toJSON() { for (;;) {} }})", timeout},
      {"/(a+)+$/.test('a'.repeat(40) + 'b')", timeout},
      {"var a = []; for (;;) a.push(new Array(1e5).fill(a.length))", either},
      {"Array(5e7).fill(0).length", either},
      {"new Array(1e7).fill(1.5)", either},
      {"_.range(1e7)", either},
      {"'x'.repeat(2 ** 28).split('')", either},
      {"new ArrayBuffer(2 ** 31)", memory},
      {"JSON.stringify(_.range(3e6))", either},
  };
  pid_t pid = quillet_->Pid();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> peak{0};
  std::jthread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), TreeResident(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  struct StopSampling {
    std::atomic<bool>& sampling;
    ~StopSampling() { sampling = false; }  // before the sampler is joined, on any return
  } stop_sampling{sampling};
  // On a busy machine the last answers take minutes.
  auto await = [](int64_t key) { return gateway_->WaitForRecord(key, std::chrono::seconds(600)); };
  std::map<int64_t, std::pair<std::string, std::string>> expected;
  std::set<int64_t> plain;
  // The hostile scripts come from a project of their own, which runs one slow script at a time:
  // one that cannot start within its time limit fails as out of time.
  const int bad_project = kProjects - 1;
  for (const auto& [script, message] : hostile) {
    expected[AddJob(QueryWith(script), json::Value::object(), bad_project)] = {script, message};
    for (int i = 0; i < 3; ++i)
      plain.insert(AddJob(QueryWith("_.sum([1, 2])"), json::Value::object(), i));
  }
  for (const auto& [key, want] : expected) {
    auto record = await(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, Record::Kind::Failed);
    if (want.second == either) {
      EXPECT_TRUE(record->message == memory || record->message == timeout)
          << want.first << ": " << record->message;
    } else {
      EXPECT_TRUE(record->message == want.second || record->message == timeout)
          << want.first << ": " << record->message;
    }
  }
  for (int64_t key : plain) {
    auto record = await(key);
    ASSERT_TRUE(record);
    // The service's standard error holds what the evaluators reported (sanitizers, V8).
    EXPECT_EQ(record->kind, Record::Kind::Completed) << record->message << "\n"
                                                     << quillet_->Stderr();
  }
  sampling = false;
  sampler.join();
  EXPECT_TRUE(quillet_->Running());
  EXPECT_EQ(quillet_->Pid(), pid);
  // Four evaluators, each within its heap limit plus the interpreter's own memory, and the service.
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = size_t{8} << 30;
#else
  const size_t bound = size_t{4 * (2 * kScriptMemoryMb + 192) + 256} << 20;
#endif
  RecordProperty("tree_peak_resident_mb", std::to_string(peak.load() >> 20));
  EXPECT_LT(peak.load(), bound) << (peak.load() >> 20) << " MB";
}

// A terminate while jobs run: the service finishes what it took, ends with status 0 and every
// job it answered is answered once.
TEST_F(QuilletJobs, TerminateUnderLoadDrainsAndExits) {
  GatewayDouble gateway;
  ASSERT_TRUE(gateway.Start());
  fs::path dir = *dir_ / "terminate";
  fs::create_directories(dir);
  std::ofstream(dir / "app.yaml") << Config(gateway.Address());
  stub_->AddRule({"POST", "core/data/query", 200, json::Marshal(Fixture()["query"]),
                  "application/json", 100, 0});
  std::vector<int64_t> keys;
  for (int i = 0; i < 300; ++i) {
    service::zeebe::Job job;
    job.Type = "historyData";
    job.ElementId = "step";
    job.Retries = 3;
    job.CustomHeaders = json::Marshal({{"config", json::Marshal(QueryWith("${n} * 2"))}});
    job.Variables = json::Marshal({{"#project", Project(i % kProjects)}, {"n", i}});
    keys.push_back(gateway.AddJob(job));
  }
  Process quillet(dir, {"-c", "./app.yaml"});
  ASSERT_TRUE(gateway.WaitForRecords(10, std::chrono::seconds(60))) << quillet.Stderr();
  quillet.Signal(SIGTERM);
  EXPECT_EQ(quillet.Exit(std::chrono::seconds(40)), 0) << quillet.Stderr();
  std::set<int64_t> answered;
  for (const Record& record : gateway.Records()) {
    EXPECT_TRUE(answered.insert(record.key).second) << "answered twice: " << record.key;
    EXPECT_EQ(record.kind, Record::Kind::Completed) << record.message;
  }
  EXPECT_GE(answered.size(), 10u);
  EXPECT_LT(answered.size(), keys.size()) << "stopped only after every job";
  auto lines = Lines(ReadFile(dir / "q.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"msg\":\"服务退出\""), std::string::npos) << lines.back();
}

}  // namespace
