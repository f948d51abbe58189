// HGET throughput through the cache client, on the single test server and on the test cluster,
// with 1 and 4 calling threads sharing one client. The argument is the number of hashes read in
// turn: 1 is the service's own pattern (one "authToken" hash), 16 spreads the calls over every
// master of the cluster. Not a test: run it by hand with the servers
// up (scripts/test-servers.sh), e.g. `redisdb_bench --benchmark_min_time=2`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "service/init/redisdb/redisdb.h"

namespace service::redisdb {
namespace {

constexpr int kHashes = 16;

std::string HashKey(int i) { return fmt::format("quillet-bench:authToken:{}", i); }

// One client per target for the whole run, filled with the hashes the benchmark reads.
std::shared_ptr<Client> Shared(const char* env, const char* type) {
  const char* addrs = std::getenv(env);
  if (addrs == nullptr || *addrs == '\0') return nullptr;
  config::Redis conf;
  conf.Type = type;
  std::vector<std::string> list;
  std::stringstream in(addrs);
  for (std::string a; std::getline(in, a, ',');) list.push_back(a);
  conf.Addrs = list;
  auto made = NewRedisDB(conf);
  if (!made) return nullptr;
  const auto ctx = context::Context::Background();
  for (int i = 0; i < kHashes; ++i) {
    made->product->HSet(ctx, HashKey(i),
                        {{"project", R"({"tokenType":"bearer","expiresAt":0,"accessToken":"x"})"}});
  }
  return made->product;  // kept open until the process ends
}

void HGet(benchmark::State& state, const char* env, const char* type) {
  static std::shared_ptr<Client> single = Shared("QUILLET_REDIS_ADDR", "");
  static std::shared_ptr<Client> cluster = Shared("QUILLET_REDIS_CLUSTER_ADDRS", "cluster");
  const auto& client = std::string_view(type).empty() ? single : cluster;
  if (!client) {
    state.SkipWithError(fmt::format("{} is not set or the server is down", env).c_str());
    return;
  }
  const auto ctx = context::Context::Background();
  const int hashes = static_cast<int>(state.range(0));
  int i = state.thread_index();
  for (auto _ : state) {
    auto value = client->HGet(ctx, HashKey(i++ % hashes), "project");
    if (!value) {
      state.SkipWithError(value.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(HGet, Single, "QUILLET_REDIS_ADDR", "")
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK_CAPTURE(HGet, Cluster, "QUILLET_REDIS_CLUSTER_ADDRS", "cluster")
    ->Arg(1)
    ->Arg(kHashes)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
}  // namespace service::redisdb

BENCHMARK_MAIN();
