// Throughput of the whole job road on loopback: N "historyData" jobs handed out by the gateway
// double, run by the worker (4 handler threads) through resolution (3 settings strings) and the
// history handler against the in-process platform stub, tokens from the real Redis
// (QUILLET_REDIS_ADDR). Prints jobs/s and the p50/p99 latency from hand-out to completion.
// Usage: bll_history_data_bench [N]   (default 2000)
// Figures (2 shared cores, nice 15, N=1000, metrics and job log fields on): 555-647 jobs/s,
// p50 2.8-3.4 ms at half that rate. The metrics' records of one job take about 0.2 us and its log
// fields 0.4 us (service/metrics/metrics_bench), under 0.1 % of a job.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "internal/app/bll/history_data.h"
#include "service/api/test_env.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace json = service::json;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  // This tree's evaluator, unless the environment names another.
  ::setenv("QUILLET_EVALUATOR", QUILLET_EVALUATOR_BUILT, /*overwrite=*/0);
  service::logger::SetLevel(service::logger::ErrorLevel);
  auto redis = service::api::testing::ConnectRedis();
  if (!redis) {
    std::fprintf(stderr, "%s\n", redis.error().Message().c_str());
    return 1;
  }
  (void)service::api::testing::PutToken(*redis->product, "bench", "bench-token",
                                        service::api::testing::Now() + 3600);
  tools::platform_stub::StubServer stub;
  auto row = [](const char* time, double value) { return json::Value::array({time, value}); };
  json::Value series = {{"name", "temperature"},
                        {"columns", json::Value::array({"time", "value"})},
                        {"values", json::Value::array({row("2026-12-15T08:00:00Z", 61.5),
                                                       row("2026-12-15T08:01:00Z", 62)})}};
  stub.SetFixture(
      {{"query", {{"results", json::Value::array({{{"series", json::Value::array({series})}}})}}}});
  if (!stub.Start()) return 1;
  tools::gateway_double::GatewayDouble gateway;
  if (!gateway.Start()) return 1;
  auto zb = service::zeebe::NewZeebe(gateway.ClientConfig(10));
  if (!zb) return 1;
  service::config::API apiConfig;
  apiConfig.Host = stub.Address();
  // Owned by a shared_ptr, as the service owns it: the worker's callback holds it weakly.
  auto business = std::make_shared<app::bll::HistoryData>(
      std::make_shared<app::model::HistoryData>(
          app::model::HistoryData{nullptr, redis->product, zb->product}),
      nullptr, service::api::NewClient(redis->product, apiConfig), apiConfig);

  // BENCH_CONFIG replaces the step's settings (JSON text), to see what each part costs.
  const char* override_config = std::getenv("BENCH_CONFIG");
  const std::string config = override_config ? std::string(override_config)
                                             : json::Marshal({{"query",
                                                               {{{"id", "'dev-1'"},
                                                                 {"measurement", "'temperature'"},
                                                                 {"limit", "_.max([1, 2])"}}}}});
  std::map<int64_t, Clock::time_point> added;
  auto add = [&] {
    service::zeebe::Job job;
    job.Type = app::bll::kJobType;
    job.BpmnProcessId = "bench";
    job.ElementId = "history";
    job.Retries = 3;
    job.CustomHeaders = json::Marshal({{"config", config}});
    job.Variables = R"({"#project":"bench","device":"dev-1"})";
    auto at = Clock::now();
    added[gateway.AddJob(job)] = at;
  };
  // Warm-up: the script engine's first isolates and the connections.
  for (int i = 0; i < 20; ++i) add();
  business->JobHandler();
  gateway.WaitForRecords(20, std::chrono::seconds(60));
  size_t base = gateway.Records().size();

  // Throughput: every job queued at once, the worker drains the queue.
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) add();
  bool all = gateway.WaitForRecords(base + n, std::chrono::seconds(600));
  auto records = gateway.Records();
  double seconds = std::chrono::duration<double>(records.back().at - start).count();
  int failed = 0;
  for (size_t i = base; i < records.size(); ++i)
    failed += records[i].kind == tools::gateway_double::Record::Kind::Failed;
  double throughput = (records.size() - base) / seconds;
  std::printf("throughput: jobs=%zu failed=%d complete=%s time=%.2fs %.0f jobs/s\n",
              records.size() - base, failed, all ? "yes" : "no", seconds, throughput);

  // Latency: jobs handed out at half that rate, hand-out to completion.
  base = records.size();
  const int paced = std::max(100, n / 2);
  auto gap = std::chrono::duration<double>(2.0 / throughput);
  auto next = Clock::now();
  for (int i = 0; i < paced; ++i) {
    std::this_thread::sleep_until(next);
    add();
    next += std::chrono::duration_cast<Clock::duration>(gap);
  }
  gateway.WaitForRecords(base + paced, std::chrono::seconds(600));
  records = gateway.Records();
  std::vector<double> latencies;
  for (size_t i = base; i < records.size(); ++i)
    latencies.push_back(
        std::chrono::duration<double, std::milli>(records[i].at - added[records[i].key]).count());
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies[std::min(latencies.size() - 1, size_t(p * latencies.size()))];
  };
  std::printf("latency at %.0f jobs/s: jobs=%zu p50=%.1fms p99=%.1fms\n", throughput / 2,
              latencies.size(), pct(0.5), pct(0.99));
  zb->cleanup();
  service::api::testing::DropToken(*redis->product, "bench");
  redis->cleanup();
  return 0;
}
