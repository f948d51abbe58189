// Evaluation cost of settings scripts: median milliseconds per evaluation (the Time column) for
// expressions that use the libraries and expressions that do not, at 1 and 4 threads, through the
// evaluator processes (Engine) and in this process (Interpreter, what every evaluator runs),
// beside the naive approach (a new Node vm context running moment + lodash + the expression)
// measured in the same run. Every evaluation gets a distinct expression. The plain benchmarks'
// expressions take the kept (reused) context; the *Fresh ones do the same work with a leading
// declaration, which sends them to a fresh context. BM_EvaluatorStart is the time to replace one
// evaluator (start it and wait until it is ready). BM_PathShares counts how the settings strings
// of the repository's examples and test fixtures are answered (literal, reused, fresh).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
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

// The work of an evaluation: the expression for `n` and what it must give.
struct Work {
  std::string script;
  json::Value want;
};
using Maker = Work (*)(int64_t n);

Work Library(int64_t n) {
  return {"_.max([1, " + std::to_string(n) + "])", std::max<int64_t>(1, n)};
}
Work Plain(int64_t n) { return {std::to_string(n) + " * 2", n * 2}; }
Work LibraryFresh(int64_t n) {
  return {"var v; _.max([1, " + std::to_string(n) + "])", std::max<int64_t>(1, n)};
}
Work PlainFresh(int64_t n) { return {"var v; " + std::to_string(n) + " * 2", n * 2}; }
Work Moment(int64_t n) {
  return {"moment.utc(" + std::to_string(n * 1000) + ").subtract(1, 'hour').format('X')",
          std::to_string(n - 3600)};
}

// One iteration: `threads` threads each evaluate kEach distinct expressions; the iteration's time
// is the median time of one evaluation.
template <typename Evaluator>
void Evaluate(benchmark::State& state, Evaluator& engine, Maker make) {
  constexpr int kEach = 100;
  int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> times(threads);
    std::atomic<bool> wrong{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int64_t n = 1000000 + counter.fetch_add(1);
          Work work = make(n);
          auto start = std::chrono::steady_clock::now();
          Outcome outcome = engine.Evaluate(work.script);
          times[t].push_back(
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          auto* value = std::get_if<json::Value>(&outcome);
          if (value == nullptr || *value != work.want) wrong = true;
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

void BM_EvaluateWithLibraries(benchmark::State& state) { Evaluate(state, Shared(), Library); }
void BM_EvaluateWithoutLibraries(benchmark::State& state) { Evaluate(state, Shared(), Plain); }
void BM_EvaluateMoment(benchmark::State& state) { Evaluate(state, Shared(), Moment); }
void BM_EvaluateFreshWithLibraries(benchmark::State& state) {
  Evaluate(state, Shared(), LibraryFresh);
}
void BM_EvaluateFreshWithoutLibraries(benchmark::State& state) {
  Evaluate(state, Shared(), PlainFresh);
}
void BM_InProcessWithLibraries(benchmark::State& state) { Evaluate(state, InProcess(), Library); }
void BM_InProcessWithoutLibraries(benchmark::State& state) { Evaluate(state, InProcess(), Plain); }
void BM_InProcessFreshWithLibraries(benchmark::State& state) {
  Evaluate(state, InProcess(), LibraryFresh);
}

// Kept scripts of jobs spread round robin over `kProjects` projects: with fewer kept contexts per
// isolate than projects, most evaluations first make their project's context.
struct SpreadOverProjects {
  static constexpr int64_t kProjects = 50;
  Engine& engine;
  std::atomic<int64_t> next{0};
  Outcome Evaluate(std::string_view script) {
    return engine.EvaluateFor("p" + std::to_string(next.fetch_add(1) % kProjects), script);
  }
};
void BM_EvaluateOverFiftyProjects(benchmark::State& state) {
  static SpreadOverProjects spread{Shared()};
  Evaluate(state, spread, Library);
}

// The settings strings of the repository's examples (examples/**.json: a step's settings beside
// its variables) and of the test fixtures (below), with their variables substituted as the
// resolution does. Strings that are one whole variable are not evaluated at all.
const char* const kFixtureStrings[] = {
    // service/flow/template_test.cpp (the worked examples) after substitution.
    "3 * 2",
    "'pump-1'",
    "pump-1",
    "33",
    "_.max([1, 3])",
    "moment().format('YYYY')",
    "1+2",
    "temp",
    " 3",
    " pump",
    "'a' + 'b'",
    "'item-2'",
    "2 + 1",
    "0123",
    "-0.5",
    "1e3",
    "0x1F",
    "Object(1n)",
    "[new Number(1.5), {a: new String('x')}]",
    "'site-3'",
    // cmd/quillet/quillet_jobs_test.cpp and the issue's job mix.
    "'m'",
    "moment().subtract(1,'hour').format('YYYY-MM-DD HH:mm:ss')",
    "3 * 2",
    "while (true) {}",
};

std::string Lookup(const json::Value& variables, const std::string& path) {
  const json::Value* at = &variables;
  std::stringstream parts(path);
  for (std::string part; std::getline(parts, part, '.');) {
    if (at->is_object() && at->contains(part)) {
      at = &(*at)[part];
    } else if (at->is_array() && !part.empty() && std::isdigit(part[0]) &&
               std::stoul(part) < at->size()) {
      at = &(*at)[std::stoul(part)];
    } else {
      return "";
    }
  }
  return at->is_string() ? at->get<std::string>() : json::Marshal(*at);
}

void Collect(const json::Value& settings, const json::Value& variables,
             std::vector<std::string>& scripts, int& variables_only) {
  if (settings.is_object() || settings.is_array()) {
    for (const auto& member : settings) Collect(member, variables, scripts, variables_only);
    return;
  }
  if (!settings.is_string()) return;
  std::string text = settings.get<std::string>();
  size_t open = text.find("${");
  if (open == 0 && text.find('}') == text.size() - 1 && text.find("${", 2) == std::string::npos) {
    ++variables_only;
    return;
  }
  while ((open = text.find("${")) != std::string::npos) {
    size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    text.replace(open, close + 1 - open,
                 Lookup(variables, text.substr(open + 2, close - open - 2)));
  }
  scripts.push_back(text);
}

std::optional<json::Value> ReadJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::Unmarshal(text.str());
  if (!value) return std::nullopt;
  return *value;
}

void BM_PathShares(benchmark::State& state) {
  std::vector<std::string> scripts(std::begin(kFixtureStrings), std::end(kFixtureStrings));
  int variables_only = 0;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(QUILLET_EXAMPLES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    auto doc = ReadJson(entry.path());
    if (!doc) continue;
    if (entry.path().filename() == "settings.json") {
      auto variables = ReadJson(entry.path().parent_path() / "variables.json");
      Collect(*doc, variables.value_or(json::Value::object()), scripts, variables_only);
    } else if (doc->is_array()) {
      for (const auto& job : *doc) {
        if (job.is_object() && job.contains("customHeaders") &&
            job["customHeaders"].contains("config")) {
          Collect(job["customHeaders"]["config"], job.value("variables", json::Value::object()),
                  scripts, variables_only);
        }
      }
    }
  }
  std::map<Path, int> count;
  for (auto _ : state) {
    count.clear();
    for (const auto& script : scripts) {
      Path path = Path::kFresh;
      Shared().Evaluate(script, &path);
      ++count[path];
    }
  }
  double total = static_cast<double>(scripts.size());
  state.counters["strings"] = total;
  state.counters["whole_variables"] = variables_only;
  state.counters["literal_pct"] = 100.0 * count[Path::kLiteral] / total;
  state.counters["reused_pct"] = 100.0 * count[Path::kReused] / total;
  state.counters["fresh_pct"] = 100.0 * count[Path::kFresh] / total;
}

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
BENCHMARK(BM_EvaluateMoment)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateOverFiftyProjects)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateFreshWithLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EvaluateFreshWithoutLibraries)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessFreshWithLibraries)
    ->Arg(1)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathShares)->Iterations(1)->Unit(benchmark::kMillisecond);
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

int main(int argc, char** argv) {
  // This tree's evaluator, unless the environment names another.
  ::setenv("QUILLET_EVALUATOR", QUILLET_EVALUATOR_BUILT, /*overwrite=*/0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
