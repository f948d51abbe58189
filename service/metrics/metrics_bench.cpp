// What the metrics cost one job: the records a completed job makes (activation, three settings
// strings, a token read, the history request, completion), alone and from four threads at once;
// and, beside it, the job fields every log line of the job carries. Run by hand.
#include <benchmark/benchmark.h>

#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace {

using namespace std::chrono_literals;
namespace metrics = service::metrics;

void BM_OneJobsRecords(benchmark::State& state) {
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    metrics::GatewayPolled(metrics::PollOutcome::kJobs);
    metrics::JobActivated(metrics::JobSource::kPolled);
    metrics::ScriptEvaluated(metrics::ScriptPath::kLiteral, metrics::ScriptOutcome::kValue, 1us);
    metrics::ScriptEvaluated(metrics::ScriptPath::kLiteral, metrics::ScriptOutcome::kValue, 1us);
    metrics::ScriptEvaluated(metrics::ScriptPath::kEvaluator, metrics::ScriptOutcome::kValue,
                             300us);
    metrics::TokenRead(metrics::TokenSource::kRedis);
    metrics::PlatformRequest("POST", "core/data/query", 200, 2ms);
    metrics::JobCompleted(metrics::Since(started));
    metrics::JobDone();
  }
}
BENCHMARK(BM_OneJobsRecords)->Threads(1)->Threads(4);

void BM_OneJobsLogFields(benchmark::State& state) {
  for (auto _ : state) {
    service::logger::ScopedFields fields({{"jobKey", std::to_string(2251799813685249)},
                                          {"processInstanceKey", std::to_string(2251799813685200)},
                                          {"bpmnProcessId", "plant-report"},
                                          {"elementId", "history"}});
    benchmark::DoNotOptimize(&fields);
  }
}
BENCHMARK(BM_OneJobsLogFields);

}  // namespace

BENCHMARK_MAIN();
