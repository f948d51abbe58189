// PostQuery round trips per second against the in-process platform stub, 4 threads, with and
// without kept-alive connections. Needs QUILLET_REDIS_ADDR (the real Redis holding the token).
#include <benchmark/benchmark.h>

#include <iostream>

#include "service/api/client_impl.h"
#include "service/api/test_env.h"

namespace service::api {
namespace {

// Members are destroyed in reverse order, so both clients go before the stub they talk to and
// before the Redis handle they share.
struct Env {
  std::shared_ptr<redisdb::Client> redis;
  std::function<void()> cleanup;
  tools::platform_stub::StubServer stub;
  std::shared_ptr<Client> reusing, fresh;
};
// Benchmark functions receive just a State, so they reach the clients through this pointer. It
// must be set before RunSpecifiedBenchmarks.
Env* env = nullptr;

void PostQuery(benchmark::State& state, Client* client) {
  Headers headers = {{"x-request-project", "api-bench"}};
  const json::Value query = json::Value::parse(
      R"([{"id":"n1","fields":["temp","hum"],"startTime":1700000000000,"endTime":1700003600000}])");
  // Counted per thread; the library adds up the counters of all four threads. A failed call still
  // counts as an item, so the rate means little unless failures is 0.
  int64_t failures = 0;
  for (auto _ : state) {
    json::Value result;
    if (!client->PostQuery(headers, query, result)) ++failures;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_PostQueryReused(benchmark::State& state) { PostQuery(state, env->reusing.get()); }
void BM_PostQueryFreshConnection(benchmark::State& state) { PostQuery(state, env->fresh.get()); }
// A round trip is mostly waiting, which CPU time would leave out, so the rate is taken from
// wall-clock time.
BENCHMARK(BM_PostQueryReused)->Threads(4)->UseRealTime()->MinTime(3);
BENCHMARK(BM_PostQueryFreshConnection)->Threads(4)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace service::api

int main(int argc, char** argv) {
  using namespace service::api;
  auto redis = testing::ConnectRedis();
  if (!redis) {
    std::cerr << "api_bench: " << redis.error().Message() << "\n";
    return 1;
  }
  Env local;
  local.redis = redis->product;
  local.cleanup = redis->cleanup;
  env = &local;
  local.stub.SetFixture(service::json::Value::parse(
      R"({"query":{"results":[{"series":[{"name":"n1","columns":["time","temp","hum"],)"
      R"("values":[[1700000000000,21.5,40]]}]}]}})"));
  local.stub.AddToken("bench-token");
  if (auto port = local.stub.Start(0); !port) {
    std::cerr << "api_bench: " << port.error().Message() << "\n";
    return 1;
  }
  // 86400 seconds is one day, so the token stays fresh for the whole run and the loops measure
  // requests, not token reads.
  if (!testing::PutToken(*local.redis, "api-bench", "bench-token", testing::Now() + 86400)) {
    std::cerr << "api_bench: cannot write the token\n";
    return 1;
  }
  Config cfg;
  // The address is read after Start, once the stub has its port.
  cfg.Host = local.stub.Address();
  local.reusing = NewClientWithOptions(local.redis, cfg, {.ReuseConnections = true});
  local.fresh = NewClientWithOptions(local.redis, cfg, {.ReuseConnections = false});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  testing::DropToken(*local.redis, "api-bench");
  local.stub.Stop();
  local.cleanup();
  return 0;
}
