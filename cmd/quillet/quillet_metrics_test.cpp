// What operators see of the real quillet binary: /metrics after a few jobs (checked with promtool
// and against what the jobs did), /readyz before and after the gateway can be reached, and the job
// identifiers on every line written while a job runs.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cstdio>
#include <map>

#include <gtest/gtest.h>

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
using tools::platform_stub::StubServer;

constexpr int kScriptTimeoutMs = 5000;
constexpr const char* kProcessId = "metrics-test";

// A port nothing listens on right now (the kernel's pick for a socket bound to port 0).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Activation requests that failed, whatever their status code.
double FailedPolls(const std::map<std::string, double>& samples) {
  double failed = 0;
  for (const auto& [series, value] : samples)
    if (series.starts_with("quillet_gateway_polls_total{outcome=\"error\"")) failed += value;
  return failed;
}

// Samples of a scrape by their series text (`name{labels}`).
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line.starts_with('#')) continue;
    auto space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// What promtool says of `text`; nullopt when promtool is not installed.
std::optional<std::pair<int, std::string>> Promtool(const std::string& text, const fs::path& dir) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
  std::ofstream(dir / "scrape.txt") << text;
  const std::string command = "promtool check metrics < '" + (dir / "scrape.txt").string() +
                              "' > '" + (dir / "promtool.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                        ReadFile(dir / "promtool.txt"));
}

class QuilletMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("QUILLET_MONGO_URI").empty() || Env("QUILLET_MQTT_PORT").empty())
      GTEST_SKIP() << "needs the test servers (QUILLET_MONGO_URI, …)";
    auto cache = api::testing::ConnectRedis();
    if (!cache) GTEST_SKIP() << cache.error().Message();
    redis_ = std::move(*cache);
    project_ = "metrics-" + std::to_string(::getpid());
    stub_ = std::make_unique<StubServer>(tools::platform_stub::Options{Fixture(), {}});
    stub_->AddToken("tok-metrics");
    ASSERT_TRUE(api::testing::PutToken(*redis_.product, project_, "tok-metrics",
                                       api::testing::Now() + 3600));
    ASSERT_TRUE(stub_->Start());
    gateway_ = std::make_unique<GatewayDouble>(FreePort());
    dir_ = fs::temp_directory_path() / ("quillet_metrics_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    metrics_port_ = FreePort();
  }

  void TearDown() override {
    if (quillet_) {
      EXPECT_EQ(quillet_->StopWith(SIGTERM), 0) << quillet_->Stderr();
    }
    quillet_.reset();
    if (redis_.product) {
      api::testing::DropToken(*redis_.product, project_);
      redis_.cleanup();
    }
    gateway_.reset();
    stub_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static json::Value Fixture() {
    return *json::Unmarshal(R"({"query": {"results": [{"series": [{"name": "m",
        "columns": ["time", "temp"], "values": [["2024-01-01T00:00:00Z", 21.5]]}]}]}})");
  }

  void StartQuillet() {
    std::ofstream(dir_ / "app.yaml")
        << "Log: {Level: 4, Format: json, Output: file, OutputFile: q.log}\n"
        << "Mongo: {Addr: \"" << Env("QUILLET_MONGO_URI") << "\"}\n"
        << "Redis: {Addrs: [\"" << Env("QUILLET_REDIS_ADDR") << "\"]}\n"
        << "MQTT: {Host: 127.0.0.1, Port: " << Env("QUILLET_MQTT_PORT") << "}\n"
        << "API: {Host: \"" << stub_->Address() << "\", Timeout: 10}\n"
        << "Zeebe: {GatewayAddress: \"" << gateway_->Address()
        << "\", UsePlaintextConnection: true, HandlerThreads: 2, RequestTimeout: 1000}\n"
        << "JS: {Timeout: " << kScriptTimeoutMs << ", MemoryLimit: 64}\n"
        << "Metrics: {Addr: \"127.0.0.1:" << metrics_port_ << "\"}\n";
    quillet_ = std::make_unique<Process>(dir_, std::vector<std::string>{"-c", "./app.yaml"});
    ASSERT_TRUE(Eventually([&] { return Get("/healthz").first == 200; }, 30s))
        << quillet_->Stderr();
  }

  // Status and body of GET `path` on the metrics listener; status 0 when nothing answered.
  std::pair<int, std::string> Get(const std::string& path) {
    httplib::Client client("127.0.0.1", metrics_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    auto answer = client.Get(path.c_str());
    if (!answer) return {0, ""};
    return {answer->status, answer->body};
  }

  int64_t AddJob(const std::string& headers, const std::string& project) {
    service::zeebe::Job job;
    job.Type = "historyData";
    job.BpmnProcessId = kProcessId;
    job.ElementId = "step";
    job.ProcessInstanceKey = 4242;
    job.Retries = 3;
    job.CustomHeaders = headers;
    job.Variables = json::Marshal({{"#project", project}});
    return gateway_->AddJob(std::move(job));
  }

  static std::string Settings(const std::string& probe) {
    json::Value settings = {
        {"query", {{{"id", "n1"}, {"measurement", "m"}, {"limit", 1}, {"probe", probe}}}}};
    return json::Marshal({{"config", json::Marshal(settings)}});
  }

  service::redisdb::Connector redis_;
  std::string project_;
  std::unique_ptr<StubServer> stub_;
  std::unique_ptr<GatewayDouble> gateway_;
  fs::path dir_;
  int metrics_port_ = 0;
  std::unique_ptr<Process> quillet_;
};

TEST_F(QuilletMetrics, CountersFollowTheJobsAndPromtoolAcceptsTheScrape) {
  ASSERT_TRUE(gateway_->Start());
  StartQuillet();
  auto [status, before_text] = Get("/metrics");
  ASSERT_EQ(status, 200);
  const auto before = Samples(before_text);

  // Three jobs complete (a lone literal, a script, a plain value); five fail: no settings, a
  // script over its time (its evaluator stops it and goes on), a script over its memory (its
  // evaluator is replaced), no token for the project, the platform down.
  std::vector<int64_t> keys = {AddJob(Settings("'dev-1'"), project_),
                               AddJob(Settings("1 + 2"), project_),
                               AddJob(Settings("plain"), project_)};
  const int64_t no_config = AddJob("{}", project_);
  const int64_t over_time = AddJob(Settings("while (true) {}"), project_);
  const int64_t over_memory = AddJob(Settings("new Array(1e7).fill(1.5)"), project_);
  const int64_t no_token = AddJob(Settings("'x'"), project_ + "-without-token");
  for (int64_t key : keys) {
    auto record = gateway_->WaitForRecord(key, 60s);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->kind, Record::Kind::Completed) << record->message;
  }
  for (int64_t key : {no_config, over_time, over_memory, no_token}) {
    auto record = gateway_->WaitForRecord(key, 60s);
    ASSERT_TRUE(record);
    ASSERT_EQ(record->kind, Record::Kind::Failed);
  }
  stub_->AddRule({"POST", "core/data/query", 500, "history down", "text/plain", 0, 1});
  const int64_t platform_down = AddJob(Settings("'y'"), project_);
  auto record = gateway_->WaitForRecord(platform_down, 60s);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->message, "处理结果错误: history down");

  std::string after_text;
  // A job is in flight until its handler returns, a moment after its record reached the gateway.
  ASSERT_TRUE(Eventually([&] {
    after_text = Get("/metrics").second;
    return Samples(after_text)["quillet_jobs_in_flight"] == 0;
  }));
  auto after = Samples(after_text);
  auto moved = [&](const std::string& series) { return after[series] - before.at(series); };

  EXPECT_EQ(moved("quillet_jobs_activated_total{source=\"polled\"}"), 8);
  EXPECT_EQ(moved("quillet_jobs_completed_total"), 3);
  const std::map<std::string, double> failed = {{"settings", 1},     {"resolution", 0},
                                                {"script_limit", 2}, {"platform", 2},
                                                {"handler", 0},      {"gateway", 0}};
  for (const auto& [reason, count] : failed)
    EXPECT_EQ(moved("quillet_jobs_failed_total{reason=\"" + reason + "\"}"), count) << reason;
  EXPECT_EQ(moved("quillet_job_duration_seconds_count{outcome=\"completed\"}"), 3);
  EXPECT_EQ(moved("quillet_job_duration_seconds_count{outcome=\"failed\"}"), 5);
  EXPECT_EQ(moved("quillet_job_duration_seconds_bucket{outcome=\"failed\",le=\"+Inf\"}"), 5);
  // The script over its time ran for kScriptTimeoutMs at least.
  EXPECT_LE(moved("quillet_job_duration_seconds_bucket{outcome=\"failed\",le=\"0.5\"}"), 4);

  EXPECT_GE(moved("quillet_script_evaluations_total{path=\"literal\",outcome=\"value\"}"), 3);
  EXPECT_GE(moved("quillet_script_evaluations_total{path=\"evaluator\",outcome=\"value\"}"), 1);
  EXPECT_GE(moved("quillet_script_evaluations_total{path=\"evaluator\",outcome=\"script_error\"}"),
            1);
  EXPECT_EQ(moved("quillet_script_evaluations_total{path=\"evaluator\",outcome=\"limit\"}"), 2);
  // The script over its memory replaces its evaluator; the one over its time too when its
  // evaluator could not stop it in time (a busy machine).
  const double restarts = moved("quillet_evaluator_restarts_total");
  EXPECT_TRUE(restarts == 1 || restarts == 2) << restarts;
  EXPECT_GE(after["quillet_evaluators"], 1);
  // "1 + 2" ran in the project's kept context, the script over its time in a fresh one (which an
  // evaluator that was killed did not report).
  EXPECT_GE(moved("quillet_script_contexts_created_total{kind=\"kept\"}"), 1);
  if (restarts == 1) {
    EXPECT_GE(moved("quillet_script_contexts_created_total{kind=\"fresh\"}"), 1);
  }
  for (const char* path : {"literal", "evaluator"}) {
    double evaluations = 0;
    for (const char* outcome : {"value", "script_error", "limit", "error"})
      evaluations += moved(fmt::format(
          "quillet_script_evaluations_total{{path=\"{}\",outcome=\"{}\"}}", path, outcome));
    EXPECT_EQ(
        moved(fmt::format("quillet_script_evaluation_duration_seconds_count{{path=\"{}\"}}", path)),
        evaluations)
        << path;
  }

  EXPECT_EQ(moved("quillet_platform_requests_total{operation=\"query\",status=\"2xx\"}"), 3);
  EXPECT_EQ(moved("quillet_platform_requests_total{operation=\"query\",status=\"5xx\"}"), 1);
  EXPECT_EQ(moved("quillet_platform_request_duration_seconds_count{operation=\"query\"}"), 4);
  // Each job's handler reads its token from Redis (its client's table starts empty); the job
  // without a token in Redis read one too.
  EXPECT_EQ(moved("quillet_token_reads_total{source=\"redis\"}"), 5);
  EXPECT_GE(moved("quillet_gateway_polls_total{outcome=\"jobs\"}"), 1);
  EXPECT_GT(after["quillet_process_resident_memory_bytes"], 1 << 20);
  EXPECT_GT(after["quillet_process_cpu_seconds_total"], 0);

  auto checked = Promtool(after_text, dir_);
  if (!checked) {
    std::fprintf(stderr, "promtool is not installed: the format check is skipped\n");
  } else {
    EXPECT_EQ(checked->first, 0) << checked->second << after_text;
    EXPECT_EQ(checked->second, "") << after_text;
  }

  // Every line written while a job ran carries the job; the lines around the jobs do not.
  quillet_->StopWith(SIGTERM);
  int job_lines = 0;
  for (const std::string& line : Lines(ReadFile(dir_ / "q.log"))) {
    auto entry = json::Unmarshal(line);
    ASSERT_TRUE(entry && entry->is_object()) << line;
    const std::string msg = (*entry)["msg"].get<std::string>();
    if (msg.starts_with("流程 [metrics-test]") || msg.starts_with("执行js错误")) {
      job_lines += msg.starts_with("流程") ? 1 : 0;
      EXPECT_TRUE((*entry)["jobKey"].is_string()) << line;
      EXPECT_EQ((*entry)["processInstanceKey"], "4242") << line;
      EXPECT_EQ((*entry)["bpmnProcessId"], kProcessId) << line;
      EXPECT_EQ((*entry)["elementId"], "step") << line;
    } else if (msg == "服务退出" || msg.starts_with("metrics listening on")) {
      EXPECT_FALSE(entry->contains("jobKey")) << line;
    }
  }
  EXPECT_EQ(job_lines, 5);  // the five failures, at error level
  const std::string log = ReadFile(dir_ / "q.log");
  EXPECT_NE(log.find("\"jobKey\":\"" + std::to_string(no_config) + "\""), std::string::npos);
  EXPECT_NE(log.find("metrics listening on http://127.0.0.1:" + std::to_string(metrics_port_) +
                     "/metrics"),
            std::string::npos);
  quillet_.reset();
}

TEST_F(QuilletMetrics, ReadyOnlyWhileTheGatewayAnswers) {
  // The gateway's address is known, but nothing serves it yet.
  StartQuillet();
  auto [live, live_body] = Get("/healthz");
  EXPECT_EQ(live, 200);
  EXPECT_EQ(*json::Unmarshal(live_body),
            json::Value({{"status", "ok"}, {"checks", {{"process", "ok"}}}}));

  auto [status, body] = Get("/readyz");
  EXPECT_EQ(status, 503) << body;
  auto answer = json::Unmarshal(body);
  ASSERT_TRUE(answer) << body;
  EXPECT_EQ((*answer)["status"], "unavailable");
  EXPECT_TRUE((*answer)["checks"]["gateway"].get<std::string>().starts_with(
      "no answer from the gateway within 1000 ms"))
      << body;
  EXPECT_EQ((*answer)["checks"]["redis"], "ok");

  // The worker has tried and failed at least once before the gateway comes up.
  ASSERT_TRUE(Eventually([&] { return FailedPolls(Samples(Get("/metrics").second)) >= 1; }));
  ASSERT_TRUE(gateway_->Start());
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 200; }, 15s));
  auto ready = json::Unmarshal(Get("/readyz").second);
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready,
            json::Value({{"status", "ok"}, {"checks", {{"gateway", "ok"}, {"redis", "ok"}}}}));

  auto polls = Samples(Get("/metrics").second);
  EXPECT_GE(FailedPolls(polls), 1);
  EXPECT_EQ(polls["quillet_gateway_reconnects_total"], 1);

  // A gateway that goes away makes the worker unready again.
  gateway_->Stop();
  EXPECT_TRUE(Eventually([&] { return Get("/readyz").first == 503; }, 15s));
}

}  // namespace
