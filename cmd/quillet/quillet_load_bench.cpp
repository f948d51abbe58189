// Whole jobs through the real quillet binary (not a test): the test servers, the gateway double
// handing out "historyData" jobs and the platform stub answering at once on loopback. Each job has
// three settings strings, `${dev.id}`, `moment().subtract(1,'hour').format('YYYY-MM-DD HH:mm:ss')`
// and `${count} * 2`. Prints, for 500 jobs queued at once and then 500 fed with at most 32
// outstanding: jobs per second, CPU seconds per 1000 jobs of the whole process tree (the service
// and its evaluators), and the tree's peak resident memory over both phases. Before them, a light
// phase adds one job every 20 ms. Each phase prints the activation latency too: from a job's
// creation at the gateway to its delivery to the worker (the double's write of the activation
// response or of the pushed job returned); with --stream the worker opens a job stream
// (Zeebe.StreamEnabled) beside its polls. At the start it prints the time from the launch to the
// first activation request and the CPU the tree used until the first job was answered. quillet
// logs errors only to a file unless --log-level says otherwise (4: info, as the packaged
// configuration); --platform-delay-ms N has the platform stub answer history queries N ms late;
// --only PHASE runs that phase alone (light, burst or fed), e.g. to profile it.
//
// With --projects N the jobs are spread round robin over N projects (each with its own token), as
// a platform with many tenants sends them; the default is one. --kept-contexts N sets
// JS.KeptContexts. quillet's runs end with the script
// contexts its evaluators made (from its metrics).
//
// With --hostile H a third phase feeds the same good jobs (at most 32 of them outstanding) and,
// besides them, a share H of jobs of one more project whose "limit" is a hostile script
// (--hostile-script loop: a loop into the time limit; bomb: `Array(5e7).fill(0).length`); the
// hostile jobs come from their own process instances and are not held back by the good ones'
// answers. It prints the good jobs' rate and latency percentiles (the fed phase prints the same
// for comparison), the tree's CPU until the last good answer, its peak memory in the phase, and
// how the hostile jobs ended.
//
// With --node DIR the same load goes to the Node worker of tools/node-worker-bench instead (DIR
// holds its node_modules; `scripts/bench-jobs` installs them and runs both side by side). With
// --quillet PATH another quillet binary runs (its evaluator beside it), e.g. a base commit's.
//
//   build/cmd/quillet/quillet_load_bench [jobs per phase] [--projects N] [--kept-contexts N]
//                                        [--stream] [--log-level N] [--platform-delay-ms N]
//                                        [--hostile H]
//                                        [--hostile-script loop|bomb]
//                                        [--node DIR] [--quillet PATH]
//   (test servers running)
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "cmd/quillet/process_tree.h"
#include "cmd/quillet/test_process.h"
#include "service/api/test_env.h"
#include "tools/gateway-double/gateway_double.h"
#include "tools/platform-stub/stub_server.h"

namespace {

using namespace quillet_test;
namespace json = service::json;
namespace api = service::api;
using tools::gateway_double::GatewayDouble;
using tools::platform_stub::StubServer;
using Clock = std::chrono::steady_clock;

// The script contexts quillet's evaluators made so far, as its metrics count them.
void PrintContextsMade(int metrics_port) {
  httplib::Client client("127.0.0.1", metrics_port);
  auto answer = client.Get("/metrics");
  if (!answer || answer->status != 200) {
    std::printf("script contexts made: metrics not readable\n");
    return;
  }
  std::string kept = "?", fresh = "?";
  for (const std::string& line : Lines(answer->body)) {
    auto value = line.substr(line.rfind(' ') + 1);
    if (line.starts_with("quillet_script_contexts_created_total{kind=\"kept\"}")) kept = value;
    if (line.starts_with("quillet_script_contexts_created_total{kind=\"fresh\"}")) fresh = value;
  }
  std::printf("script contexts made: %s kept, %s fresh\n", kept.c_str(), fresh.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 500;
  int projects = 1;
  int kept_contexts = 0;  // quillet's default
  double hostile = 0;
  std::string hostile_script = "loop";
  bool stream = false;
  int log_level = 2;
  int platform_delay_ms = 0;
  std::string node_modules;
  std::string quillet = QUILLET_BINARY;
  std::string only;  // one phase ("light", "burst", "fed"): for a profile of it
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--hostile" && i + 1 < argc) {
      hostile = std::clamp(std::atof(argv[++i]), 0.0, 1.0);
    } else if (arg == "--platform-delay-ms" && i + 1 < argc) {
      platform_delay_ms = std::atoi(argv[++i]);
    } else if (arg == "--log-level" && i + 1 < argc) {
      log_level = std::atoi(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
      if (only != "light" && only != "burst" && only != "fed") {
        std::cerr << "--only takes light, burst or fed\n";
        return 2;
      }
    } else if (arg == "--stream") {
      stream = true;
    } else if (arg == "--hostile-script" && i + 1 < argc) {
      hostile_script = argv[++i];
    } else if (arg == "--quillet" && i + 1 < argc) {
      quillet = fs::absolute(argv[++i]).string();
    } else if (arg == "--node" && i + 1 < argc) {
      node_modules = fs::absolute(fs::path(argv[++i]) / "node_modules").string();
    } else if (arg == "--projects" && i + 1 < argc) {
      projects = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--kept-contexts" && i + 1 < argc) {
      kept_contexts = std::atoi(argv[++i]);
    } else {
      jobs = std::atoi(argv[i]);
    }
  }
  auto cache = api::testing::ConnectRedis();
  if (!cache || Env("QUILLET_MONGO_URI").empty() || Env("QUILLET_MQTT_PORT").empty()) {
    std::cerr << "needs the test servers and their QUILLET_* variables (scripts/bench-jobs starts "
                 "them)\n";
    return 1;
  }
  json::Value fixture = *json::Unmarshal(R"({
    "node": {"n1": {"id": "n1", "name": "pump"}},
    "query": {"results": [{"series": [{"name": "m", "columns": ["time", "temp"],
                                        "values": [["2024-01-01T00:00:00Z", 21.5]]}]}]}})");
  StubServer stub({fixture, {}});
  GatewayDouble gateway;
  if (!stub.Start() || !gateway.Start()) return 1;
  if (platform_delay_ms > 0) {
    // The platform's history answer comes this much later (a peer slower than the stub).
    stub.AddRule({.Method = "POST",
                  .Path = "core/data/query",
                  .Body = json::Marshal(fixture["query"]),
                  .DelayMs = platform_delay_ms,
                  .Times = 0});
  }
  auto project = [](int i) { return "load-bench-" + std::to_string(i); };
  for (int i = 0; i < projects; ++i) {
    stub.AddToken("tok-load-" + std::to_string(i));
    (void)api::testing::PutToken(*cache->product, project(i), "tok-load-" + std::to_string(i),
                                 api::testing::Now() + 3600);
  }

  fs::path dir = fs::temp_directory_path() / ("quillet_load_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "app.yaml") << "Log: {Level: " << log_level
                                  << ", Format: json, Output: file, OutputFile: q.log}\n"
                                  << "Mongo: {Addr: \"" << Env("QUILLET_MONGO_URI") << "\"}\n"
                                  << "Redis: {Addrs: [\"" << Env("QUILLET_REDIS_ADDR") << "\"]}\n"
                                  << "MQTT: {Host: 127.0.0.1, Port: " << Env("QUILLET_MQTT_PORT")
                                  << "}\nAPI: {Host: \"" << stub.Address() << "\", Timeout: 10}\n"
                                  << "Zeebe: {GatewayAddress: \"" << gateway.Address()
                                  << "\", UsePlaintextConnection: true, ShutdownTimeout: 20"
                                  << (stream ? ", StreamEnabled: true" : "") << "}\n";
  const int metrics_port = UnusedPort();
  std::ofstream(dir / "app.yaml", std::ios::app)
      << "Metrics: {Addr: \"127.0.0.1:" << metrics_port << "\"}\n"
      << "JS: {KeptContexts: " << kept_contexts << "}\n";
  const json::Value settings = {
      {"query",
       {{{"id", "${dev.id}"},
         {"measurement", "${m}"},
         {"start", "moment().subtract(1,'hour').format('YYYY-MM-DD HH:mm:ss')"},
         {"limit", "${count} * 2"}}}}};
  const std::string hostile_project = "load-bench-hostile";
  stub.AddToken("tok-load-hostile");
  (void)api::testing::PutToken(*cache->product, hostile_project, "tok-load-hostile",
                               api::testing::Now() + 3600);
  json::Value hostile_settings = settings;
  hostile_settings["query"][0]["limit"] =
      hostile_script == "bomb" ? "Array(5e7).fill(0).length" : "while (true) {}";
  auto add = [&](int i, bool bad = false) {
    service::zeebe::Job job;
    job.Type = "historyData";
    job.BpmnProcessId = "load-bench";
    job.ElementId = "step";
    job.Retries = 3;
    job.CustomHeaders =
        json::Marshal({{"config", json::Marshal(bad ? hostile_settings : settings)}});
    job.Variables = json::Marshal({{"#project", bad ? hostile_project : project(i % projects)},
                                   {"dev", {{"id", "n1"}}},
                                   {"m", "temp"},
                                   {"count", i % 50}});
    return gateway.AddJob(std::move(job));
  };

  std::ofstream(dir / "node.json") << json::Marshal({{"gateway", gateway.Address()},
                                                     {"platform", stub.Address()},
                                                     {"redis", Env("QUILLET_REDIS_ADDR")},
                                                     {"jsDir", QUILLET_JS_DIR},
                                                     {"protoFile", QUILLET_GATEWAY_PROTO},
                                                     {"concurrency", 32}});
  const auto launched = Clock::now();
  Process worker =
      node_modules.empty()
          ? Process(dir, {"-c", "./app.yaml"}, quillet)
          : Process(dir, {"NODE_PATH=" + node_modules, "node", QUILLET_NODE_WORKER, "./node.json"},
                    "/usr/bin/env");
  // Started and warm: one job answered.
  add(0);
  if (!gateway.WaitForRecords(1, std::chrono::seconds(120))) {
    std::cerr << "the worker did not answer: " << worker.Stderr() << "\n";
    return 1;
  }
  {
    const double warm_cpu = TreeCpu(worker.Pid());
    auto activations = gateway.Activations();
    double first_ms =
        activations.empty()
            ? -1
            : std::chrono::duration<double, std::milli>(activations.front().at - launched).count();
    std::printf(
        "start: first activation request %.0f ms after launch; %.2f s CPU until the "
        "first job was answered\n",
        first_ms, warm_cpu);
  }
  auto ms_between = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  };
  std::atomic<bool> stop{false};
  std::atomic<size_t> peak_rss{0}, peak_pss{0};
  std::thread sampler([&] {
    while (!stop) {
      Resident now = TreeResident(worker.Pid());
      peak_rss = std::max(peak_rss.load(), now.rss);
      peak_pss = std::max(peak_pss.load(), now.pss);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Good jobs: `jobs` of them, at most `outstanding` unanswered (0: all at once) and `gap` apart;
  // with `bad_share`, one hostile job besides every 1 / bad_share good ones.
  auto phase = [&](const char* name, int outstanding, double bad_share,
                   std::chrono::microseconds gap = {}) {
    size_t before = gateway.Records().size();
    double cpu = TreeCpu(worker.Pid());
    peak_pss = 0;
    auto start = Clock::now();
    std::map<int64_t, Clock::time_point> good;  // key → when added
    int added = 0, bad = 0;
    double bad_due = 0;
    // Good answers so far. Only the records that arrived since the last look are read (waiting up
    // to `wait` for one), so that the feeder takes neither CPU nor the double's lock from the
    // worker it measures; a record whose key is not among the good ones (yet) is looked at again.
    size_t looked_at = before;
    int answered = 0;
    std::vector<int64_t> unmatched;
    auto answered_good = [&](std::chrono::milliseconds wait) {
      auto fresh = gateway.RecordsSince(looked_at, wait);
      looked_at += fresh.size();
      for (const auto& record : fresh) unmatched.push_back(record.key);
      std::erase_if(unmatched, [&](int64_t key) {
        const bool is_good = good.count(key) > 0;
        answered += is_good;
        return is_good;
      });
      return answered;
    };
    while (added < jobs) {
      if (outstanding > 0 && added - answered_good({}) >= outstanding) {
        answered_good(std::chrono::milliseconds(5));
        continue;
      }
      if (gap.count() > 0 && added > 0) std::this_thread::sleep_for(gap);
      good[add(added++)] = Clock::now();
      for (bad_due += bad_share; bad_due >= 1; bad_due -= 1) add(bad++, true);
    }
    // The good jobs' answers, then the hostile ones'.
    std::vector<double> latencies;
    Clock::time_point last_good = start;
    bool done = false;
    for (auto end = Clock::now() + std::chrono::seconds(300); !done && Clock::now() < end;) {
      done = answered_good(std::chrono::milliseconds(5)) == jobs;
    }
    double used = TreeCpu(worker.Pid()) - cpu;
    size_t completed = 0;
    auto records = gateway.Records();
    for (size_t i = before; i < records.size(); ++i) {
      auto it = good.find(records[i].key);
      if (it == good.end()) continue;
      latencies.push_back(
          std::chrono::duration<double, std::milli>(records[i].at - it->second).count());
      last_good = std::max(last_good, records[i].at);
      if (records[i].kind == tools::gateway_double::Record::Kind::Completed) ++completed;
    }
    // Created → delivered, the first delivery of each good job.
    std::vector<double> activation;
    std::map<int64_t, bool> seen;
    for (const auto& delivery : gateway.Deliveries()) {
      auto it = good.find(delivery.key);
      if (it == good.end() || seen[delivery.key]) continue;
      seen[delivery.key] = true;
      activation.push_back(ms_between(it->second, delivery.at));
    }
    std::sort(latencies.begin(), latencies.end());
    std::sort(activation.begin(), activation.end());
    auto percentile_of = [](const std::vector<double>& sorted, double p) {
      return sorted.empty() ? 0.0 : sorted[static_cast<size_t>(p * (sorted.size() - 1))];
    };
    auto percentile = [&](double p) { return percentile_of(latencies, p); };
    double seconds = std::chrono::duration<double>(last_good - start).count();
    std::printf(
        "%-7s %d jobs%s: %.1f jobs/s, p50 %.0f ms, p99 %.0f ms, %.2f s CPU per 1000 jobs, %zu "
        "completed, peak Pss %.0f MB\n",
        name, jobs, done ? "" : " (NOT ALL ANSWERED)", jobs / seconds, percentile(0.5),
        percentile(0.99), used * 1000 / jobs, completed, Mb(peak_pss.load()));
    std::printf("        activation (created → delivered): p50 %.3f ms, p99 %.3f ms\n",
                percentile_of(activation, 0.5), percentile_of(activation, 0.99));
    if (bad == 0) return;
    bool all = gateway.WaitForRecords(before + jobs + bad, std::chrono::seconds(900));
    std::map<std::string, int> endings;
    records = gateway.Records();
    for (size_t i = before; i < records.size(); ++i) {
      if (good.count(records[i].key) == 0) ++endings[records[i].message];
    }
    std::printf(
        "        %d hostile (%s) jobs%s, %.0f s in all, %.1f s CPU in all, peak Pss %.0f MB:", bad,
        hostile_script.c_str(), all ? "" : " (NOT ALL ANSWERED)",
        std::chrono::duration<double>(Clock::now() - start).count(), TreeCpu(worker.Pid()) - cpu,
        Mb(peak_pss.load()));
    for (const auto& [message, count] : endings) std::printf(" %d \"%s\"", count, message.c_str());
    std::printf("\n");
  };
  auto runs = [&](std::string_view name) { return only.empty() || only == name; };
  if (runs("light")) phase("light", 0, 0, std::chrono::milliseconds(20));
  if (runs("burst")) phase("burst", 0, 0);
  if (runs("fed")) phase("fed", 32, 0);
  if (hostile > 0) phase("hostile", 32, hostile);
  stop = true;
  sampler.join();
  std::printf(
      "peak resident memory of the process tree: %.0f MB (sum of Rss, whole run), %.0f MB (sum of "
      "Pss, last phase)\n",
      Mb(peak_rss.load()), Mb(peak_pss.load()));
  if (node_modules.empty()) PrintContextsMade(metrics_port);
  for (pid_t pid : Tree(worker.Pid())) {
    Resident r = ProcessResident(pid);
    std::printf("  after the load, pid %d %s: Rss %.1f MB, Pss %.1f MB\n", pid,
                pid == worker.Pid() ? "worker" : "child", Mb(r.rss), Mb(r.pss));
  }
  int status = worker.StopWith(SIGTERM);
  for (int i = 0; i < projects; ++i) api::testing::DropToken(*cache->product, project(i));
  api::testing::DropToken(*cache->product, hostile_project);
  if (cache->cleanup) cache->cleanup();
  fs::remove_all(dir);
  return status == 0 ? 0 : 1;
}
