// Evaluation cost of settings scripts: median milliseconds per evaluation (the Time column) for
// expressions that use the libraries and expressions that do not, at 1 and 4 threads, through the
// evaluator processes (Engine) and in this process (Interpreter, what every evaluator runs),
// beside the naive approach (a new Node vm context running moment + lodash + the expression)
// measured in the same run. Every evaluation gets a distinct expression. BM_EvaluatorStart is the
// time to replace one evaluator (start it and wait until it is ready).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "service/flow/js/engine.h"
#include "service/flow/js/evaluator_process.h"
#include "service/flow/js/interpreter.h"

namespace service::flow::js {
namespace {

std::atomic<int64_t> counter{0};

Engine& Shared() {
  static std::shared_ptr<Engine> engine = *Engine::New(config::JS{});
  return *engine;
}

Interpreter& InProcess() {
  static std::unique_ptr<Interpreter> interpreter = *Interpreter::New(Limits{});
  return *interpreter;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One iteration: `threads` threads each evaluate kEach distinct expressions; the iteration's time
// is the median time of one evaluation.
template <typename Evaluator>
void Evaluate(benchmark::State& state, Evaluator& engine, bool libraries) {
  constexpr int kEach = 100;
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> times(threads);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int64_t n = counter.fetch_add(1);
          std::string script =
              libraries ? "_.max([1, " + std::to_string(n) + "])" : std::to_string(n) + " * 2";
          auto start = std::chrono::steady_clock::now();
          Outcome outcome = engine.Evaluate(script);
          times[t].push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          auto* value = std::get_if<json::Value>(&outcome);
          if (value == nullptr ||
              *value != json::Value(libraries ? std::max<int64_t>(1, n) : n * 2)) {
            wrong = true;
          }
        }
      });
    }
    for (auto& worker : workers) worker.join();
    if (wrong) {
      state.SkipWithError("wrong result");
      break;
    }
    std::vector<double> all;
    for (auto& each : times) all.insert(all.end(), each.begin(), each.end());
    state.SetIterationTime(Median(all));
  }
}

void BM_EvaluateWithLibraries(benchmark::State& state) { Evaluate(state, Shared(), true); }
void BM_EvaluateWithoutLibraries(benchmark::State& state) { Evaluate(state, Shared(), false); }
void BM_InProcessWithLibraries(benchmark::State& state) { Evaluate(state, InProcess(), true); }
void BM_InProcessWithoutLibraries(benchmark::State& state) { Evaluate(state, InProcess(), false); }

void BM_EvaluatorStart(benchmark::State& state) {
  auto program = EvaluatorProgram();
  if (!program) {
    state.SkipWithError(program.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto process = EvaluatorProcess::Launch(*program, Limits{});
    if (!process ||
        !(*process)->AwaitReady(EvaluatorProcess::Clock::now() + std::chrono::seconds(60))) {
      state.SkipWithError("the evaluator did not start");
      break;
    }
  }
}

// Runs `processes` node processes at once, each evaluating `count` distinct expressions.
void Naive(benchmark::State& state, const char* kind) {
  int processes = static_cast<int>(state.range(0));
  constexpr int kCount = 200;
  for (auto _ : state) {
    std::vector<double> medians(processes, -1);
    std::vector<std::thread> threads;
    for (int p = 0; p < processes; ++p) {
      threads.emplace_back([&, p] {
        std::string command = std::string("node ") + QUILLET_NAIVE_SCRIPT + " " + QUILLET_JS_DIR +
                              " " + std::to_string(kCount) + " " + kind + " " +
                              std::to_string(counter.fetch_add(kCount));
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return;
        char line[256] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr) {
          std::string text(line);
          auto at = text.find(':');
          if (at != std::string::npos) medians[p] = std::stod(text.substr(at + 1));
        }
        pclose(pipe);
      });
    }
    for (auto& thread : threads) thread.join();
    if (std::count(medians.begin(), medians.end(), -1.0) > 0) {
      state.SkipWithError("node failed (is node on PATH?)");
      break;
    }
    state.SetIterationTime(Median(medians) / 1000);
  }
}

void BM_NaiveNodeWithLibraries(benchmark::State& state) { Naive(state, "lib"); }
void BM_NaiveNodeWithoutLibraries(benchmark::State& state) { Naive(state, "nolib"); }

// Every figure is the median time of one evaluation (manual time), at 1 and 4 threads (or node
// processes running at once).
BENCHMARK(BM_EvaluateWithLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateWithoutLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessWithLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessWithoutLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluatorStart)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveNodeWithLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NaiveNodeWithoutLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace service::flow::js

BENCHMARK_MAIN();
