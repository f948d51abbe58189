#include "service/flow/js/engine.h"
#include "service/flow/js/evaluator_process.h"
#include "service/flow/js/watchdog.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace service::flow::js {
namespace {

std::shared_ptr<Engine> MakeEngine(config::JS cfg = {}) {
  auto engine = Engine::New(cfg);
  EXPECT_TRUE(engine.has_value()) << (engine ? "" : engine.error().Message());
  return engine ? *engine : nullptr;
}

Engine& Shared() {
  static std::shared_ptr<Engine> engine = MakeEngine();
  return *engine;
}

// Samples the largest resident memory of any child of this process until stopped.
class PeakResident {
 public:
  PeakResident() : thread_([this] { Run(); }) {}
  ~PeakResident() { Stop(); }
  size_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void Run() {
    while (!stop_) {
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        for (int pid; children >> pid;) peak_ = std::max(peak_, ResidentBytes(pid));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> stop_{false};
  size_t peak_ = 0;  // written by the sampler only, read after the join
  std::thread thread_;
};

json::Value ValueOf(const Outcome& outcome) {
  if (auto* v = std::get_if<json::Value>(&outcome)) return *v;
  if (auto* s = std::get_if<ScriptError>(&outcome)) return "script error: " + s->message;
  return "limit error: " + std::get<errors::Error>(outcome).Message();
}

TEST(EngineTest, ConvertsCompletionValues) {
  struct Case {
    std::string script;
    json::Value want;
  };
  std::vector<Case> cases = {
      {"3 * 2", 6},
      {"'pump-1'", "pump-1"},
      {"1+2", 3},
      {"33", 33},
      {"_.max([1, 3])", 3},
      {"_.VERSION", "4.17.15"},
      {"moment.version", "2.29.1"},
      {"0.5", 0.5},
      {"Math.pow(2, 53)", 9007199254740992},
      {"Math.pow(2, 53) + 2", 9007199254740994.0},
      {"-0", 0},
      {"1/0", nullptr},
      {"NaN", nullptr},
      {"undefined", nullptr},
      {"null", nullptr},
      {"var x = 1", nullptr},
      {"", nullptr},
      {"true", true},
      {"[1, 'a', null, , undefined]", json::Value::array({1, "a", nullptr, nullptr, nullptr})},
      {"({b: 1, a: {c: [true]}, f: function () {}})",
       {{"a", {{"c", {true}}}}, {"b", 1}, {"f", nullptr}}},
      {"new Date(0)", "1970-01-01T00:00:00.000Z"},
      {"new Date(NaN)", nullptr},
      {"moment.utc(0)", "1970-01-01T00:00:00.000Z"},
      {"/a+/g", "/a+/g"},
      {"Symbol('s')", nullptr},
      {"10n ** 30n", "1000000000000000000000000000000"},
      {"12n", 12},
      {"var a = {x: 1}; a.self = a; a", {{"x", 1}, {"self", nullptr}}},
      {"var b = [1]; b.push(b); b", json::Value::array({1, nullptr})},
      {"'\\ud800x'", "\xef\xbf\xbdx"},
      {"var p; Promise.resolve(5).then(v => { p = v; }); 1", 1},
      {"typeof require", "function"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueOf(Shared().Evaluate(c.script)), c.want) << c.script;
  }
}

TEST(EngineTest, ScriptErrorsKeepTheInterpretersText) {
  struct Case {
    std::string script;
    std::string want;
  };
  std::vector<Case> cases = {
      {"temp", "script error: ReferenceError: temp is not defined"},
      {"pump-1", "script error: ReferenceError: pump is not defined"},
      {"throw new Error('boom')", "script error: Error: boom"},
      {"1 +", "script error: SyntaxError: Unexpected end of input"},
      {"({get a() { throw new TypeError('getter') }})", "script error: TypeError: getter"},
      {"require('x')", "script error: Error: Cannot find module 'x'"},
      {"require('../../etc/passwd')", "script error: Error: Cannot find module '../../etc/passwd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueOf(Shared().Evaluate(c.script)), c.want) << c.script;
  }
}

// Whatever one evaluation changes, the next one starts from freshly loaded libraries.
TEST(EngineTest, NothingLeaksBetweenEvaluations) {
  struct Case {
    std::string change;
    std::string probe;
    json::Value want;
  };
  std::vector<Case> cases = {
      {"var leaked = 1", "typeof leaked", "undefined"},
      {"globalThis.leaked2 = 1", "typeof leaked2", "undefined"},
      {"Array.prototype.first = function () { return this[0] }", "typeof [].first", "undefined"},
      {"_.VERSION = 'x'", "_.VERSION", "4.17.15"},
      {"moment.fn.extra = 1", "typeof moment().extra", "undefined"},
      {"moment.locale('fr-x', {}); moment.locale()", "moment.locale()", "en"},
      {"_.mixin({extra: () => 1})", "typeof _.extra", "undefined"},
      {"Object.freeze(Math); Math.x = 1", "Object.isFrozen(Math)", false},
      {"_ = 1", "typeof _", "function"},
  };
  for (const auto& c : cases) {
    Shared().Evaluate(c.change);
    EXPECT_EQ(ValueOf(Shared().Evaluate(c.probe)), c.want) << c.change;
  }
}

TEST(EngineTest, RandomDiffersBetweenEvaluations) {
  auto a = ValueOf(Shared().Evaluate("Math.random()"));
  auto b = ValueOf(Shared().Evaluate("Math.random()"));
  auto c = ValueOf(Shared().Evaluate("_.random(0, 1e9)"));
  auto d = ValueOf(Shared().Evaluate("_.random(0, 1e9)"));
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
}

TEST(EngineTest, LimitsStopScriptsAndTheEngineStaysUsable) {
  config::JS cfg;
  cfg.Timeout = 2000;
  cfg.MemoryLimit = 32;
  auto engine = MakeEngine(cfg);
  ASSERT_TRUE(engine);
  PeakResident peak;
  const std::string timeout = "limit error: 脚本执行超时(2000ms)";
  const std::string memory = "limit error: 脚本内存超限(32MB)";
  const std::string either = "either limit";
  struct Case {
    std::string script;
    std::string want;
  };
  std::vector<Case> cases = {
      {"while (true) {}", timeout},
      {"_.map([1, 2], () => { for (;;) {} })", timeout},
      {"for (;;) { try { while (true) {} } catch (e) {} }", timeout},
      {"for (;;) { try { null.x } catch (e) {} }", timeout},
      {"Promise.resolve().then(() => { for (;;) {} }); 1", timeout},
      // Anything that allocates in a loop (a builtin's own loop included: fill, split,
      // stringify) reaches either limit first, depending on how busy the machine is; only a
      // single allocation past the cap always meets the memory limit.
      {"var a = []; for (;;) a.push({x: a.length, y: 'v' + a.length})", either},
      {"var s = 'x'; var k = []; for (;;) { s = s + s; k.push(s.slice(1)); }", either},
      {"var t = []; for (;;) t.push(new Float64Array(1 << 20))", either},
      {"new ArrayBuffer(1 << 30)", memory},
      {"var big = []; for (var i = 0; i < 3e6; i++) big.push(i); big", either},
      {"Array(5e7).fill(0).length", either},
      {"new Array(1e7).fill(1.5)", either},
      {"_.range(1e8)", either},
      {"'x'.repeat(2 ** 28).split('')", either},
      {"JSON.stringify(_.range(3e6))", either},
      {"new ArrayBuffer(2 ** 31)", memory},
      {"'x'.repeat(2 ** 29)", "script error: RangeError: Invalid string length"},
      {"(function f() { return f() + 1; })()",
       "script error: RangeError: Maximum call stack size exceeded"},
      {"/(a+)+$/.test('a'.repeat(40) + 'b')", timeout},
      {"({get x() { for (;;) {} }})", timeout},
      {"({toJSON() { for (;;) {} }})", timeout},
      // No shared memory, so nothing to wait on (waiters would hold the process's memory).
      {"Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0)",
       "script error: ReferenceError: SharedArrayBuffer is not defined"},
  };
  for (const auto& c : cases) {
    json::Value got = ValueOf(engine->Evaluate(c.script));
    if (c.want == either) {
      EXPECT_TRUE(got == memory || got == timeout) << c.script << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.script;
    }
    EXPECT_EQ(ValueOf(engine->Evaluate("_.sum([1, 2])")), 3) << "after " << c.script;
    EXPECT_EQ(ValueOf(engine->Evaluate("2 * 2")), 4) << "after " << c.script;
  }
  // No evaluator grew far past its limit while the bombs ran.
  size_t most = peak.Stop();
  RecordProperty("evaluator_peak_resident_mb", std::to_string(most >> 20));
  EXPECT_LT(most, size_t{2} << 30);
}

// What one project's scripts leave at rest in an evaluator (ICU keeps a date-pattern generator per
// locale name for good: about 13 MB for 360 names) takes no room from another project's script,
// and an evaluator that holds too much at rest is renewed (found by a red team: eleven such
// scripts made the next project's ordinary script pass the evaluator's memory bound).
TEST(EngineTest, WhatAProjectLeavesAtRestTakesNoRoomFromTheNext) {
  config::JS cfg;
  cfg.Timeout = 20000;
  auto engine = Engine::New(cfg, {.most = 1, .warm = 1});
  ASSERT_TRUE(engine) << engine.error().Message();
  // A script that runs long drops to idle priority: on a machine kept busy it may not finish in
  // its time, which is a right answer too. Running out of memory never is.
  const json::Value out_of_time = "limit error: 脚本执行超时(20000ms)";
  auto expect = [&](const json::Value& got, const json::Value& want, const std::string& what) {
    EXPECT_TRUE(got == want || got == out_of_time) << what << ": " << json::Marshal(got);
  };
  const std::string heavy = "_.range(5e5).map(x => [x % 7]).length";
  expect(ValueOf((*engine)->EvaluateFor("b", heavy)), 500000, "b before");
  for (int i = 0; i < 12; ++i) {
    const std::string locales =
        "(() => { const u = Intl.supportedValuesOf('numberingSystem')[" + std::to_string(i) +
        "]; let n = 0; for (const l of ['en', 'de', 'fr', 'ja', 'zh', 'ar', 'ru', 'es', 'it', "
        "'pt']) for (const c of Intl.supportedValuesOf('calendar')) { new Intl.DateTimeFormat(l + "
        "'-u-ca-' + c + '-nu-' + u); n++ } return n > 0 })()";
    expect(ValueOf((*engine)->EvaluateFor("a", locales)), true, "a " + std::to_string(i));
  }
  expect(ValueOf((*engine)->EvaluateFor("b", heavy)), 500000, "b after");
}

bool Eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (condition()) return true;
  }
  return condition();
}

// One evaluator is kept warm; a script that runs long gets company from an extra one, which ends
// once it has been idle long enough.
TEST(EngineTest, ExtraEvaluatorsServeWhileAScriptRunsLong) {
  config::JS cfg;
  // Long enough that an extra evaluator starts well within it on a slow, busy machine.
  cfg.Timeout = 15000;
  auto engine = Engine::New(cfg, {.most = 2, .warm = 1, .retire_after = std::chrono::seconds(1)});
  ASSERT_TRUE(engine) << engine.error().Message();
  EXPECT_EQ((*engine)->Running(), 1);
  std::atomic<bool> long_done{false};
  std::thread long_script([&] {
    EXPECT_EQ(ValueOf((*engine)->Evaluate("while (true) {}")),
              "limit error: 脚本执行超时(15000ms)");
    long_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return (*engine)->Slow() == 1; })) << "the loop never ran long";
  EXPECT_EQ(ValueOf((*engine)->Evaluate("1 + _.max([1, 2])")), 3);
  EXPECT_FALSE(long_done) << "answered only after the long script";
  EXPECT_EQ((*engine)->Running(), 2);
  long_script.join();
  // Retirement is checked as an evaluation ends, once the extra has been idle for retire_after.
  EXPECT_TRUE(Eventually([&] {
    return ValueOf((*engine)->Evaluate("2 * 2")) == json::Value(4) && (*engine)->Running() == 1;
  }));
}

// One evaluator held by a slow script is not replaced while another keeps up with the quick ones:
// starting one would take a core from them for a few hundred milliseconds.
TEST(EngineTest, ASlowScriptsEvaluatorIsNotReplacedWhileAnotherKeepsUp) {
  config::JS cfg;
  cfg.Timeout = 6000;
  // Evaluators count as stuck late, so that no quick script here can look stuck.
  auto engine = Engine::New(cfg, {.most = 4, .warm = 2, .stuck_after = std::chrono::seconds(2)});
  ASSERT_TRUE(engine) << engine.error().Message();
  std::thread loop([&] {
    EXPECT_EQ(ValueOf((*engine)->EvaluateFor("a", "while (true) {}")),
              "limit error: 脚本执行超时(6000ms)");
  });
  ASSERT_TRUE(Eventually([&] { return (*engine)->Slow() == 1; })) << "the loop never ran long";
  // Several at once, so that they find the other evaluator busy.
  std::vector<std::thread> quick;
  for (int t = 0; t < 3; ++t) {
    quick.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(ValueOf((*engine)->EvaluateFor("b", "1 + 1")), 2);
    });
  }
  for (auto& thread : quick) thread.join();
  EXPECT_EQ((*engine)->Running(), 2);
  loop.join();
}

// The scheduling policy of each thread of this process's children, with the thread's name.
std::vector<std::pair<std::string, int>> ChildThreadPolicies() {
  std::vector<std::pair<std::string, int>> out;
  namespace fs = std::filesystem;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (int pid; children >> pid;) {
      std::error_code ec;
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(t.path() / "comm"), name);
        const int policy = ::sched_getscheduler(std::atoi(t.path().filename().c_str()));
        if (policy >= 0) out.emplace_back(name, policy);
      }
    }
  }
  return out;
}

// A project's slow script runs at idle priority (its watchdog excepted) and holds the project's
// share: the project's next evaluation waits for it, another project's does not.
TEST(EngineTest, SlowScriptsIdleAndHoldOnlyTheirProjectsShare) {
  config::JS cfg;
  cfg.Timeout = 10000;
  auto engine = Engine::New(cfg, {.most = 4, .warm = 2, .slow_per_tenant = 1});
  ASSERT_TRUE(engine) << engine.error().Message();
  std::atomic<bool> loop_done{false};
  std::thread loop([&] {
    EXPECT_EQ(ValueOf((*engine)->EvaluateFor("a", "while (true) {}")),
              "limit error: 脚本执行超时(10000ms)");
    loop_done = true;
  });
  ASSERT_TRUE(Eventually([&] { return (*engine)->Slow() == 1; }));
  auto idle = [](const std::pair<std::string, int>& t) { return t.second == SCHED_IDLE; };
  EXPECT_TRUE(Eventually([&] {
    auto threads = ChildThreadPolicies();
    return std::any_of(threads.begin(), threads.end(), idle);
  }));
  for (const auto& [name, policy] : ChildThreadPolicies()) {
    if (name == kWatchdogThreadName) {
      EXPECT_EQ(policy, SCHED_OTHER);
    }
  }
  std::atomic<bool> a_after_loop{false};
  std::thread a_quick([&] {
    EXPECT_EQ(ValueOf((*engine)->EvaluateFor("a", "1 + 1")), 2);
    a_after_loop = loop_done.load();
  });
  EXPECT_EQ(ValueOf((*engine)->EvaluateFor("b", "2 + 2")), 4);
  EXPECT_FALSE(loop_done) << "b waited for a's slow script";
  loop.join();
  a_quick.join();
  EXPECT_TRUE(a_after_loop) << "a's second script ran beside its slow one";
  // The evaluator that ran the slow script serves again at normal priority.
  EXPECT_EQ(ValueOf((*engine)->EvaluateFor("a", "1 + 2")), 3);
  auto threads = ChildThreadPolicies();
  EXPECT_FALSE(std::any_of(threads.begin(), threads.end(), idle));
}

TEST(EngineTest, RequireReadsModulesInsideTheDirectoryOnly) {
  auto root = std::filesystem::temp_directory_path() / ("quillet-js-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "mods" / "lib");
  std::ofstream(root / "mods" / "a.js") << "exports.twice = x => require('./lib/b').k * x;";
  std::ofstream(root / "mods" / "lib" / "b.js") << "module.exports = {k: 2, g: typeof _};";
  std::ofstream(root / "mods" / "c.json") << "{\"c\": 1}";
  std::ofstream(root / "secret.js") << "module.exports = 'secret';";
  std::filesystem::create_symlink(root / "secret.js", root / "mods" / "link.js");
  config::JS cfg;
  cfg.ModulesDir = (root / "mods").string();
  auto engine = MakeEngine(cfg);
  ASSERT_TRUE(engine);
  struct Case {
    std::string script;
    json::Value want;
  };
  std::vector<Case> cases = {
      {"require('a').twice(21)", 42},
      {"require('./lib/b.js').g", "function"},
      {"require('c').c", 1},
      {"require('a') === require('./a.js')", true},
      {"require('../secret')",
       "script error: Error: require: module '../secret' is outside the "
       "modules directory"},
      {"require('link')",
       "script error: Error: require: module 'link' is outside the modules "
       "directory"},
      {"require('" + (root / "secret.js").string() + "')",
       "script error: Error: require: module '" + (root / "secret.js").string() +
           "' is outside the modules directory"},
      {"require('../../etc/passwd')", "script error: Error: Cannot find module '../../etc/passwd'"},
      {"require('missing')", "script error: Error: Cannot find module 'missing'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueOf(engine->Evaluate(c.script)), c.want) << c.script;
  }
  // A module's state lasts one evaluation only.
  std::ofstream(root / "mods" / "counter.js") << "var n = 0; exports.next = () => ++n;";
  engine->Evaluate("require('counter').next()");
  EXPECT_EQ(ValueOf(engine->Evaluate("require('counter').next()")), 1);
  std::filesystem::remove_all(root);
}

TEST(EngineTest, ConcurrentEvaluationsGetTheirOwnResults) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; ++i) {
        int n = t * kEach + i;
        std::string script =
            (i % 2 == 0) ? "_.sum([" + std::to_string(n) + ", 1])" : std::to_string(n) + " + 1";
        if (ValueOf(Shared().Evaluate(script)) != json::Value(n + 1)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// How each string was answered comes back from the evaluator, and a recorder on the calling
// thread collects it.
TEST(EngineTest, SaysHowEachStringWasAnswered) {
  struct Case {
    std::string script;
    Path path;
    json::Value want;
  };
  std::vector<Case> cases = {
      {"'pump'", Path::kLiteral, "pump"},
      {"_.max([1, 3])", Path::kReused, 3},
      {"moment.utc(0).format('YYYY')", Path::kReused, "1970"},
      {"temp", Path::kReused, "script error: ReferenceError: temp is not defined"},
      {"var x = 2; x * 3", Path::kFresh, 6},
      {"_.set({}, 'a', 1)", Path::kFresh, json::Value{{"a", 1}}},
  };
  PathRecorder recorder;
  for (const auto& c : cases) {
    Path path = Path::kFresh;
    EXPECT_EQ(ValueOf(Shared().Evaluate(c.script, &path)), c.want) << c.script;
    EXPECT_EQ(PathName(path), PathName(c.path)) << c.script;
  }
  ASSERT_EQ(recorder.Entries().size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(recorder.Entries()[i].script, cases[i].script);
    EXPECT_EQ(PathName(recorder.Entries()[i].path), PathName(cases[i].path));
  }
}

// A job's scripts go to one evaluator together: each answered from the pristine state with its own
// path, literals here; a limit ends the batch with the answers before it intact (also when the
// heap filled and the evaluator left), the scripts after it are not run, and the engine goes on.
TEST(EngineTest, AJobsScriptsGoTogetherAndALimitEndsThem) {
  config::JS cfg;
  cfg.Timeout = 2000;
  cfg.MemoryLimit = 32;
  auto made = Engine::New(cfg, PoolSize{.most = 1, .warm = 1});
  ASSERT_TRUE(made) << made.error().Message();
  Engine& engine = **made;
  const std::string timeout = "limit error: 脚本执行超时(2000ms)";
  const std::string memory = "limit error: 脚本内存超限(32MB)";
  struct Case {
    std::vector<std::string> scripts;
    std::vector<json::Value> want;  // "either limit" for a bomb
    std::vector<Path> paths;
  };
  const json::Value either = "either limit";
  std::vector<Case> cases = {
      {{"var x = 2; x * 3", "'pump'", "_.max([1, 3])", "x", "7"},
       {6, "pump", 3, "script error: ReferenceError: x is not defined", 7},
       {Path::kFresh, Path::kLiteral, Path::kReused, Path::kReused, Path::kLiteral}},
      {{"1 + 1", "while (true) {}", "2 + 2"}, {2, timeout}, {Path::kReused, Path::kFresh}},
      {{"'a'", "1 + 2", "new ArrayBuffer(2 ** 31)", "2 + 2"},
       {"a", 3, memory},
       {Path::kLiteral, Path::kReused, Path::kFresh}},
      {{"1 + 1", "var a = []; for (;;) a.push({x: a.length, y: 'v' + a.length})", "3 + 3"},
       {2, either},
       {Path::kReused, Path::kFresh}},
      // A heap that cannot grow in one big step: V8 gives up before its near-limit callback
      // could stop the script; the answers held before it still arrive.
      {{"1 + 0", "'a' + 'b'", "new Array(2 ** 25).fill(1.5).length", "3 + 3"},
       {1, "ab", either},
       {Path::kReused, Path::kReused}},
      {{"_.sum([1, 2])", "2 * 2"}, {3, 4}, {Path::kReused, Path::kReused}},
  };
  for (const auto& c : cases) {
    std::vector<Evaluation> done = engine.EvaluateAllFor("p1", c.scripts);
    ASSERT_EQ(done.size(), c.want.size()) << c.scripts.front();
    for (size_t i = 0; i < done.size(); ++i) {
      json::Value got = ValueOf(done[i].outcome);
      if (c.want[i] == either) {
        EXPECT_TRUE(got == memory || got == timeout) << c.scripts[i] << ": " << got;
      } else {
        EXPECT_EQ(got, c.want[i]) << c.scripts[i];
        EXPECT_EQ(PathName(done[i].path), PathName(c.paths[i])) << c.scripts[i];
      }
    }
  }
}

// An evaluator process of this tree, started and ready; empty (the failure reported) if not.
std::unique_ptr<EvaluatorProcess> ReadyEvaluator() {
  auto program = EvaluatorProgram();
  if (!program) {
    ADD_FAILURE() << program.error().Message();
    return nullptr;
  }
  auto process = EvaluatorProcess::Launch(*program, Limits{});
  if (!process) {
    ADD_FAILURE() << process.error().Message();
    return nullptr;
  }
  if (auto ready =
          (*process)->AwaitReady(EvaluatorProcess::Clock::now() + std::chrono::seconds(60));
      !ready) {
    ADD_FAILURE() << ready.error().Message();
    return nullptr;
  }
  return std::move(*process);
}

// A batch is watched script by script: alarms count from the latest answer, so a job of many
// quick scripts is never taken for a slow one, however long the whole batch runs.
TEST(EngineTest, AlarmsJudgeEachScriptNotTheBatch) {
  auto process = ReadyEvaluator();
  ASSERT_TRUE(process);
  // 200 scripts of 10 ms each: 2 s in all. An alarm may only come from a second without an
  // answer, which only a machine that stalls that long gives.
  const std::string quick = "var t = Date.now(); while (Date.now() - t < 10) {} 1";
  std::vector<std::string_view> scripts(200, quick);
  int alarms = 0, answered = 0;
  std::vector<EvaluatorProcess::Clock::time_point> answers{EvaluatorProcess::Clock::now()};
  EvaluatorProcess::Watch watch{
      .answer_within = std::chrono::seconds(30),
      .max_rss_bytes = size_t{1} << 30,
      .alarms = {{.after = std::chrono::seconds(1), .run = [&] { ++alarms; }, .again = true}},
      .answered =
          [&] {
            ++answered;
            answers.push_back(EvaluatorProcess::Clock::now());
          },
  };
  auto reply = process->Evaluate("p1", scripts, watch);
  answers.push_back(EvaluatorProcess::Clock::now());
  ASSERT_EQ(reply.status, EvaluatorProcess::Status::kAnswered);
  ASSERT_EQ(reply.answers.size(), scripts.size());
  EXPECT_EQ(ValueOf(reply.answers.back().outcome), 1);
  int stalls = 0, long_stalls = 0;  // gaps of at least 1 s and of at least 1.2 s
  for (size_t i = 1; i < answers.size(); ++i) {
    stalls += answers[i] - answers[i - 1] >= std::chrono::seconds(1);
    long_stalls += answers[i] - answers[i - 1] >= std::chrono::milliseconds(1200);
  }
  EXPECT_LE(alarms, stalls);
  EXPECT_GE(alarms, long_stalls);
  EXPECT_GT(answered, 0) << "held answers go on within 10 ms";
}

// Alarms on the evaluator's CPU time count only what it spent: a quick script that waits for a
// CPU (here, for a stopped evaluator) is not a slow one, a script that keeps running is.
TEST(EngineTest, CpuAlarmsCountWhatTheEvaluatorSpent) {
  auto process = ReadyEvaluator();
  ASSERT_TRUE(process);
  bool waited = false, spent = false;
  EvaluatorProcess::Watch watch{
      .answer_within = std::chrono::seconds(60),
      .max_rss_bytes = size_t{1} << 30,
      .alarms = {{.after = std::chrono::milliseconds(50), .run = [&] { waited = true; }},
                 {.after = std::chrono::milliseconds(50),
                  .run = [&] { spent = true; },
                  .on_cpu = true}},
      .answered = [] {},
  };
  ASSERT_EQ(::kill(process->Pid(), SIGSTOP), 0);
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(process->Pid(), SIGCONT);
  });
  auto quick = process->Evaluate("p1", {"1 + 1"}, watch);
  resume.join();
  ASSERT_EQ(quick.status, EvaluatorProcess::Status::kAnswered);
  EXPECT_TRUE(waited);
  EXPECT_FALSE(spent) << "a stopped evaluator spent no CPU";

  waited = spent = false;
  auto busy =
      process->Evaluate("p1", {"var t = Date.now(); while (Date.now() - t < 1000) {} 1"}, watch);
  ASSERT_EQ(busy.status, EvaluatorProcess::Status::kAnswered);
  EXPECT_TRUE(spent) << "a second of running spends 50 ms of CPU";
}

// Quick scripts whose answers go together do not add up to a slow one: the CPU an alarm counts
// between two answers is about one script's.
TEST(EngineTest, QuickScriptsHeldTogetherAreNotTakenForASlowOne) {
  auto process = ReadyEvaluator();
  ASSERT_TRUE(process);
  // 300 scripts of a millisecond each, in a context kept between them.
  const std::string quick =
      "(function () { var t = Date.now(); while (Date.now() - t < 1) {} return 1; })()";
  std::vector<std::string_view> scripts(300, quick);
  int alarms = 0;
  EvaluatorProcess::Watch watch{
      .answer_within = std::chrono::seconds(60),
      .max_rss_bytes = size_t{1} << 30,
      .alarms = {{.after = std::chrono::milliseconds(10),
                  .run = [&] { ++alarms; },
                  .again = true,
                  .on_cpu = true}},
      .answered = [] {},
  };
  auto reply = process->Evaluate("p1", scripts, watch);
  ASSERT_EQ(reply.status, EvaluatorProcess::Status::kAnswered);
  ASSERT_EQ(reply.answers.size(), scripts.size());
  EXPECT_EQ(alarms, 0);
}

}  // namespace
}  // namespace service::flow::js
