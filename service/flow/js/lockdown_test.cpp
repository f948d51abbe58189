// The kept contexts' boundary, tested as an invariant: whatever a script does in a kept context,
// everything reachable there stays as it was after the lockdown (a fingerprint of every object,
// property, prototype and identity), the answer is the one a fresh context gives, and no tenant
// ever sees another's context.
#include "service/flow/js/lockdown.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "service/flow/js/interpreter.h"
#include "service/flow/js/interpreter_testing.h"

namespace service::flow::js {
namespace {

using testing::Show;
using testing::Structure;

// The first line where two fingerprints differ (they run to thousands of lines).
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::istringstream x(a), y(b);
  std::string l, r;
  for (int line = 1;; ++line) {
    bool more_l = static_cast<bool>(std::getline(x, l));
    bool more_r = static_cast<bool>(std::getline(y, r));
    if (!more_l && !more_r) return "no difference";
    if (l != r) {
      auto cut = [](const std::string& s) { return s.size() > 600 ? s.substr(0, 600) + "…" : s; };
      return "line " + std::to_string(line) + ":\n- " + cut(l) + "\n+ " + cut(r);
    }
  }
}

std::unique_ptr<Interpreter> NewInterpreter(int64_t kept_contexts = 8) {
  Limits limits;
  limits.timeout_ms = 2000;
  limits.kept_contexts = kept_contexts;
  auto made = Interpreter::New(limits);
  EXPECT_TRUE(made) << made.error().Message();
  return std::move(*made);
}

TEST(LockdownTest, EverythingReachableInAKeptContextIsFrozen) {
  auto interpreter = NewInterpreter();
  const std::string fingerprint = interpreter->Fingerprint("p1");
  ASSERT_NE(fingerprint, "fingerprint failed");
  size_t objects = 0;
  std::istringstream lines(fingerprint);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#")) continue;
    ++objects;
    EXPECT_NE(line.find(" frozen {"), std::string::npos) << line.substr(0, 300);
  }
  EXPECT_GT(objects, 1000u);
}

// Each family of attack found against the kept contexts, as consecutive evaluations of one
// tenant: the attack gets the answer a fresh context gives, and the context is unchanged after.
TEST(LockdownTest, AttacksGetFreshAnswersAndChangeNothing) {
  auto interpreter = NewInterpreter();
  const std::string pristine = interpreter->Fingerprint("p1");
  const std::vector<std::string> attacks = {
      // Handles the libraries give out: prototypes, the locale and its arrays.
      "_.merge({a: moment.normalizeUnits('__proto__')}, {a: {injected: 'x'}})",
      "_.merge(moment.normalizeUnits('constructor'), {injected: 'x'})",
      "_.fill(_.get(moment().get(''), '_locale._months'), 'X')",
      "_.assign(_.get(moment(), '_locale'), {_months: ['X']})",
      "_.update(moment.localeData(), '_config.months', () => ['X'])",
      "_.assign(_.get(moment(), 'constructor.prototype'), {format: () => 'X'})",
      "_.defaultsDeep(_.get({}, '__proto__'), {toJSON: () => 'trap'})",
      "_.set(_.get([], '__proto__'), 'injected', 1)",
      // Callbacks handed values of the libraries' choosing.
      "_.mergeWith({}, {a: 1}, (o, s, k, obj) => _.merge(_.get(obj, '__proto__'), {b: 2}))",
      "_.assignWith({}, {a: 1}, (o, s, k, obj) => _.assign(_.get(obj, 'constructor'), {c: 1}))",
      "_.isEqualWith([{}], [{}], (a, b, k, x, y, stack) => _.merge(_.get(stack, '__proto__'), "
      "{get: () => 1}))",
      "_.cloneDeepWith({a: 1}, (v, k, o, stack) => _.set(stack || {}, '__proto__.has', 1))",
      // Code compiled from text, through the constructors the libraries reach.
      "_.invoke(_.get(_.noop, 'constructor'), 'call', null, 'return this')",
      "_.get(async () => 1, 'constructor')('return 1')",
      "_.attempt(_.get(_.noop, 'constructor'), 'globalThis.leak = 1')",
      // Library state behind functions.
      "moment.locale('fr')",
      "moment.defineLocale('xx', {months: ['X']})",
      "moment.updateLocale('en', {months: ['X']})",
      "moment.relativeTimeThreshold('s', 1)",
      "moment.relativeTimeRounding(Math.floor)",
      "_.uniqueId()",
      "_('x').uniqueId()",
      "_.mixin({extra: () => 1})",
      "_.runInContext()",
      // Hidden intrinsics and errors a script catches itself (found by a red team).
      "Object.getPrototypeOf(new Intl.Segmenter().segment('')).mailbox = 'left'; 1",
      "Object.getPrototypeOf(new Intl.Segmenter().segment('')[Symbol.iterator]()).m = 1; 1",
      "(() => { try { Object.prototype.polluted = 1; return 'writable' } catch (e) { return "
      "'frozen' "
      "} })()",
      "x = 5, x",
      "for (y of [1]); y",
      // moment's deprecated functions describe their first call's arguments, once.
      "moment.utc(0).years({a: {toString: 0}}).year()",
      "moment('1 2 3', undefined, ['en', 'en', {toString: 0}]).isValid()",
      // Legacy regular expression state, top-level declarations.
      "/(secret)/.test('secret-password') && RegExp.input",
      "let leaked = 1; leaked",
      "class Leak {}; 1",
      "1 }; let escaped = 1; {",
  };
  std::string before = pristine;
  for (const auto& attack : attacks) {
    Outcome fresh = interpreter->EvaluateFresh(attack);
    const int64_t made = interpreter->KeptContextsMade();
    Outcome kept = interpreter->EvaluateKept("p1", attack);
    EXPECT_EQ(Show(kept), Show(fresh)) << attack;
    // A kept context made anew (after a fallback, or to free memory) differs in identities only.
    const std::string now = interpreter->Fingerprint("p1");
    const bool same_context = interpreter->KeptContextsMade() == made;
    EXPECT_EQ(same_context ? now : Structure(now), same_context ? before : Structure(pristine))
        << attack << "\n"
        << FirstDifference(before, now);
    before = now;
  }
  // What the attacks went for reads as pristine.
  Path path = Path::kFresh;
  EXPECT_EQ(Show(interpreter->EvaluateKept(
                "p1",
                "[_.keysIn({}), moment.utc(0).format('MMMM'), moment.locale(), typeof leaked, "
                "typeof escaped, moment.relativeTimeThreshold('s'), typeof Leak]",
                &path)),
            R"([[],"January","en","undefined","undefined",45,"undefined"])");
  EXPECT_EQ(path, Path::kReused);
}

// Math.random's state outlives an evaluation in a kept context: a fresh one draws instead.
TEST(LockdownTest, RandomNumbersComeFromFreshContexts) {
  auto interpreter = NewInterpreter();
  const std::pair<const char*, const char*> cases[] = {
      {"Math.random() < 1", "true"},
      {"_.random(0, 10) <= 10", "true"},
      {"_.shuffle([1]).length", "1"},
  };
  for (const auto& [script, want] : cases) {
    Path path = Path::kReused;
    EXPECT_EQ(Show(interpreter->EvaluateKept("p1", script, &path)), want) << script;
    EXPECT_EQ(path, Path::kFresh) << script;
  }
}

// State an evaluation leaves in the engine or a library's closures (RegExp's last match,
// moment's compiled formats) is never seen by the next: the probe answers as in a fresh context.
TEST(LockdownTest, StateOfOneEvaluationIsNotSeenByTheNext) {
  const std::pair<const char*, const char*> cases[] = {
      {"/(s\\w+)/.test('secret-123')", "[RegExp.input, RegExp.$1]"},
      {"moment.utc(0).format('DD.MM.YYYY')", "moment.utc(0).format(['DD.MM.YYYY'])"},
      {"moment.utc(0).format('4711')", "moment.utc(0).format(4711)"},
  };
  for (const auto& [earlier, probe] : cases) {
    auto interpreter = NewInterpreter();
    Path path = Path::kFresh;
    const std::string shown = Show(interpreter->EvaluateKept("p1", earlier, &path));
    ASSERT_TRUE(shown.find(" error: ") == std::string::npos) << earlier << ": " << shown;
    ASSERT_EQ(path, Path::kReused) << earlier;
    EXPECT_EQ(Show(interpreter->EvaluateKept("p1", probe)), Show(interpreter->EvaluateFresh(probe)))
        << probe;
  }
}

// A result written larger than the budget fails with the memory limit, whatever its escapes.
TEST(LockdownTest, ResultsAreBudgetedAsTheyWillBeWritten) {
  Limits limits;
  limits.memory_mb = 64;
  auto interpreter = *Interpreter::New(limits);
  // 12 M control characters: 36 MB at three bytes a character, 72 MB once escaped.
  EXPECT_EQ(Show(interpreter->EvaluateFresh("'\\u0001'.repeat(12e6)")),
            "limit error: 脚本内存超限(64MB)");
  EXPECT_EQ(Show(interpreter->EvaluateFresh("'<'.repeat(12e6).length")), "12000000");
  EXPECT_EQ(Show(interpreter->EvaluateFresh("'ab'.repeat(3)")), R"("ababab")");
}

TEST(LockdownTest, EachTenantHasItsOwnContext) {
  auto interpreter = NewInterpreter(2);
  const std::string a = interpreter->Fingerprint("a");
  const std::string b = interpreter->Fingerprint("b");
  EXPECT_EQ(Structure(a), Structure(b));
  EXPECT_NE(a, b) << "two tenants, one context";
  EXPECT_EQ(interpreter->Fingerprint("a"), a) << "a's context was kept";
  // A third tenant beyond the bound drops the least recently used one (b).
  interpreter->Fingerprint("c");
  EXPECT_EQ(interpreter->Fingerprint("a"), a);
  const std::string b_again = interpreter->Fingerprint("b");
  EXPECT_EQ(Structure(b_again), Structure(b));
  EXPECT_NE(b_again, b) << "b's context was made anew";
}

// What one project's fresh script leaves in the isolate beyond its context (symbols registered
// for good, array buffers the allocator still counts) never takes another project's memory: each
// later script answers as in a new evaluator (found by a red team).
TEST(LockdownTest, NothingAScriptLeavesInTheIsolateCountsAgainstTheNext) {
  struct Case {
    std::string leave, next, want;
  };
  const std::vector<Case> cases = {
      {"for (var i = 0; i < 100; i++) Symbol.for('x'.repeat(1 << 20) + i); 1",
       "_.range(4e6).length", "4000000"},
      {"for (var i = 0; i < 14; i++) Symbol.for('x'.repeat(1 << 20) + i); 1",
       "_.range(15e6).length", "15000000"},
      {"var a = []; for (var i = 0; i < 6; i++) a.push(new ArrayBuffer(10e6)); a.length",
       "var b = new ArrayBuffer(80e6); null.x",
       "script error: TypeError: Cannot read properties of null (reading 'x')"},
      {"Symbol.for('a') === Symbol.for('a') && Symbol.keyFor(Symbol.for('b'))",
       "Symbol.keyFor(Symbol.for('b')) + Symbol.keyFor(Symbol('b'))", "\"bundefined\""},
      {"Symbol.keyFor(Object.create(null))",
       "Object.defineProperty(Symbol.prototype, 'description', {get: () => 'b'}); "
       "[Symbol.keyFor(Symbol('b')) === undefined, typeof SharedArrayBuffer]",
       "[true,\"undefined\"]"},
      {"var a = new Array(4e6).fill(1.5); new WeakRef(a); null.x",
       "new Array(14e6).fill(1.5).length", "14000000"},
      {"for (var i = 0; i < 40; i++) 'x'.repeat(8e6).charCodeAt(5); new "
       "Array(4e6).fill(1.5).length",
       "new Array(14e6).fill(1.5).length", "14000000"},
  };
  for (const auto& c : cases) {
    Limits limits;
    limits.timeout_ms = 60000;  // filling the registry takes seconds under the sanitizers
    auto interpreter = std::move(*Interpreter::New(limits));
    EXPECT_EQ(Show(interpreter->EvaluateFor("a", "_.max([1, 2])")), "2");
    EXPECT_FALSE(Show(interpreter->EvaluateFor("a", c.leave)).starts_with("limit error"))
        << c.leave;
    EXPECT_EQ(Show(interpreter->EvaluateFor("b", c.next)), c.want) << c.leave;
  }
}

// Bytes this process holds from its allocator: what ICU objects behind Intl objects take, which
// V8's heap figures do not show. (Under the address sanitizer, freed memory waits in quarantine
// and stays resident, so the allocator's own count is read.)
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// Objects of a finished script that own memory outside the heap are collected before the next
// evaluation, which would otherwise start with that memory counted against its evaluator's bound
// (found by a red team: 3000 Intl.DateTimeFormat left 170 MB and another project's job failed).
TEST(LockdownTest, MemoryAFinishedScriptOwnedOutsideTheHeapIsFreed) {
  Limits limits;
  limits.timeout_ms = 120000;  // ICU under the sanitizers on a busy machine takes its time
  auto interpreter = std::move(*Interpreter::New(limits));
  EXPECT_EQ(Show(interpreter->EvaluateFor(
                "a", "new Intl.DateTimeFormat('en', {timeZone: 'UTC'}).format(0)")),
            "\"1/1/1970\"");
  // In one evaluation, or a little in each of many. The collection follows resident memory; under
  // the address sanitizer freed memory comes back through its quarantine, so resident memory no
  // longer follows small evaluations' allocations and only the large one is checked there.
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<std::pair<int, int>> runs = {{1, 2000}};
#else
  const std::vector<std::pair<int, int>> runs = {{1, 2000}, {20, 100}};
#endif
  for (const auto& [evaluations, objects] : runs) {
    const std::string script = "var a = []; for (var i = 0; i < " + std::to_string(objects) +
                               "; i++) a.push(new Intl.DateTimeFormat('en', {timeZone: 'UTC'})); "
                               "a.length";
    const size_t before = AllocatedBytes();
    for (int i = 0; i < evaluations; ++i) {
      EXPECT_EQ(Show(interpreter->EvaluateFor("a", script)), std::to_string(objects));
    }
    const size_t after = AllocatedBytes();
    EXPECT_LT(after, before + (size_t{24} << 20))
        << (after - before) / 1024 << " KB still allocated after " << evaluations << " × "
        << objects;
  }
}

// What kept contexts hold between evaluations (other projects' contexts, the formats moment
// compiled for one of them) takes nothing from another project's script: a script that fits the
// heap cap of a new interpreter fits after them too (found by a red team: 60 projects' contexts and
// one project's 60000 compiled formats made such a script hit the cap).
TEST(LockdownTest, WhatKeptContextsHoldTakesNothingFromTheNextScriptsCap) {
  Limits limits;
  limits.timeout_ms = 120000;  // under the sanitizers on a busy machine
  limits.memory_mb = 64;
  limits.kept_contexts = 64;
  // Fits in a new interpreter's 64 MB (800000 does too, 900000 does not).
  const std::string n = "700000";
  const std::string near_the_cap = "_.range(" + n + ").map(x => [x % 7]).length";
  EXPECT_EQ(Show((*Interpreter::New(limits))->EvaluateFor("b", near_the_cap)), n);
  auto interpreter = std::move(*Interpreter::New(limits));
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(Show(interpreter->EvaluateFor("p" + std::to_string(i),
                                            "_.sum([1, 2, " + std::to_string(i) + "])")),
              std::to_string(3 + i));
  }
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(
        Show(interpreter->EvaluateFor("a", "_.range(10000).map(i => moment(0).format('[q" +
                                               std::to_string(k) + "_' + i + ']YYYY')).length")),
        "10000");
  }
  EXPECT_EQ(Show(interpreter->EvaluateFor("b", near_the_cap)), n);
}

// Scripts the kept path answers and the fresh path answers alike; a limit renews the context.
TEST(LockdownTest, KeptAnswersMatchFreshOnesAndLimitsRenewTheContext) {
  auto interpreter = NewInterpreter();
  const std::vector<std::string> scripts = {
      "_.groupBy(['a', 'b'], x => x === 'a' ? 'constructor' : 'toString')",
      "_.zipObject(['valueOf', 'hasOwnProperty'], [1, 2])",
      "_.fromPairs([['constructor', 1]])",
      "_.assign({}, JSON.parse('{\"constructor\": 1, \"toString\": 2}'))",
      "moment.utc('2020-12-26', 'YYYY-MM-DD').format('dddd, MMMM Do YYYY, LTS')",
      "moment.utc('Saturday 26 December 2020', 'dddd D MMMM YYYY', true).valueOf()",
      "moment.duration(3, 'hours').humanize()",
      "_.template('<%= a %>')({a: 1})",
      "moment.utc(0).format('constructor')",
      "moment.utc(0).format('toString')",
      "",
      "temp",
      "1 +",
      "010 + 1",
  };
  for (const auto& script : scripts) {
    EXPECT_EQ(Show(interpreter->EvaluateKept("p1", script)),
              Show(interpreter->EvaluateFresh(script)))
        << script;
  }
  const std::string before = interpreter->Fingerprint("p1");
  EXPECT_EQ(Show(interpreter->EvaluateKept(
                "p1", "_.some(_.range(1e5), i => _.some(_.range(1e5), j => j < 0))")),
            "limit error: 脚本执行超时(2000ms)");
  const std::string after = interpreter->Fingerprint("p1");
  EXPECT_EQ(Structure(after), Structure(before));
  EXPECT_NE(after, before) << "the context a limit stopped is made anew";
}

// Generated attacks: compositions of library calls whose arguments include the handles the
// libraries give out, each run in a kept context and compared with a fresh one, the fingerprint
// compared after every batch. QUILLET_LOCKDOWN_SCRIPTS sets how many (20000 by default; the
// optimised build runs 100000 in about ten minutes).
TEST(LockdownTest, GeneratedAttacksChangeNothing) {
  const char* wanted = std::getenv("QUILLET_LOCKDOWN_SCRIPTS");
  const int total = wanted ? std::atoi(wanted) : 20000;
  const std::vector<std::string> handles = {
      "moment.normalizeUnits('__proto__')",
      "moment.normalizeUnits('constructor')",
      "moment.normalizeUnits('prototype')",
      "moment.utc(0).get('')",
      "moment.localeData()",
      "moment.duration(1)",
      "_.get(moment.utc(0), '_locale')",
      "_.get(moment.utc(0), '_locale._months')",
      "_.get(moment.utc(0), '_locale._config')",
      "_.get(moment.utc(0), '_locale._eras')",
      "_.get(moment.utc(0), 'constructor.prototype')",
      "_.get(moment.duration(1), '__proto__')",
      "_.get({}, '__proto__')",
      "_.get({}, 'constructor')",
      "_.get([], '__proto__')",
      "_.get(_.noop, 'constructor')",
      "_.get(_.noop, '__proto__')",
      "_.get('', '__proto__')",
      "_.get(_([]), '__proto__')",
      "_.get(_.memoize(_.identity), 'cache')",
      "_.get(moment, 'fn')",
      "_.get(_, 'templateSettings')",
      "_.get(JSON, 'parse')",
  };
  const std::vector<std::string> paths = {"'__proto__'", "'constructor'", "'prototype'",
                                          "'_locale'",   "'_months'",     "'toJSON'",
                                          "'format'",    "'get'",         "'injected'"};
  const std::vector<std::string> values = {"{injected: 'x'}", "'X'", "1",       "[]",
                                           "() => 'X'",       "h",   "['MMMM']"};
  // Each operation is a template over H (a handle), P (a path) and V (a value); the callbacks'
  // parameters (o, s, k, obj, src, stack) are handles too.
  const std::vector<std::string> operations = {
      "_.merge(H, V)",
      "_.merge({a: H}, {a: V})",
      "_.mergeWith({}, H, (o, s, k, obj, src, stack) => _.merge(h, V))",
      "_.defaultsDeep(H, {a: V})",
      "_.defaults(H, {injected: V})",
      "_.assign(H, {[P]: V})",
      "_.assignIn(H, V)",
      "_.assignWith({}, H, (o, s, k, obj) => _.merge(obj, V))",
      "_.set(H, P, V)",
      "_.setWith(H, P, V, Object)",
      "_.update(H, P, () => V)",
      "_.unset(H, P)",
      "_.fill(H, V)",
      "_.reverse(H)",
      "_.pull(H, V)",
      "_.remove(H, () => true)",
      "_.invoke(H, P, V)",
      "_.get(H, P)",
      "_.forEach(H, (o, s, obj) => _.assign(obj, {[s]: V}))",
      "_.transform(H, (o, s, k) => _.merge(o, V))",
      "_.cloneDeepWith(H, (o, k, obj, stack) => _.merge(stack, V))",
      "_.isEqualWith(H, H, (o, s, k, obj, src, stack) => _.merge(stack, V))",
      "_.map(_.toPairs(H), (o) => _.merge(o, V))",
      "_.attempt(H, V)",
      "_.keysIn(H)",
      "moment.utc(0).format('MMMM dddd')",
      "moment.utc(0).locale(V)",
      "moment.utc(0).format('l dddd')",
      "moment.utc(0).format(V)",
      "moment.localeData(P)",
  };
  std::mt19937 random(20261216);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto fill = [&](std::string text) {
    for (const auto& [mark, from] : std::vector<std::pair<char, const std::vector<std::string>*>>{
             {'H', &handles}, {'P', &paths}, {'V', &values}}) {
      for (size_t at; (at = text.find(mark)) != std::string::npos;) {
        text.replace(at, 1, pick(*from));
      }
    }
    return text;
  };
  auto interpreter = NewInterpreter();
  const std::string pristine = interpreter->Fingerprint("t");
  std::string before = pristine;
  constexpr int kBatch = 500;
  int answered_kept = 0, checked = 0;
  int64_t made = interpreter->KeptContextsMade();
  for (int i = 0; i < total; ++i) {
    // Two operations, the second sees what the first gave, then a probe of what they went for.
    std::string script = "(h => [" + fill(pick(operations)) + ", " + fill(pick(operations)) +
                         ", _.keysIn({}), moment.utc(0).format('MMMM')])(" + fill(pick(handles)) +
                         ")";
    Path path = Path::kFresh;
    Outcome kept = interpreter->EvaluateKept("t", script, &path);
    if (path == Path::kReused) {
      ++answered_kept;
      EXPECT_EQ(Show(kept), Show(interpreter->EvaluateFresh(script))) << script;
    }
    if ((i + 1) % kBatch == 0 || i + 1 == total) {
      const std::string now = interpreter->Fingerprint("t");
      ++checked;
      ASSERT_EQ(Structure(now), Structure(pristine))
          << "after a batch ending with " << script << "\n"
          << FirstDifference(pristine, now);
      if (interpreter->KeptContextsMade() == made) {
        ASSERT_EQ(now, before) << "after a batch ending with " << script;
      }
      before = now;
      made = interpreter->KeptContextsMade();
    }
  }
  std::cout << total << " generated scripts, " << answered_kept << " answered in the kept context, "
            << checked << " fingerprints compared\n";
}

}  // namespace
}  // namespace service::flow::js
