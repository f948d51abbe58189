#include "service/flow/js/reuse.h"

#include <gtest/gtest.h>

#include <set>

#include "service/flow/js/allow_list.h"
#include "service/flow/js/interpreter.h"
#include "service/flow/js/interpreter_testing.h"

namespace service::flow::js {
namespace {

Interpreter& Shared() {
  static std::unique_ptr<Interpreter> interpreter = *Interpreter::New(Limits{});
  return *interpreter;
}

using testing::Show;
using testing::Structure;

// Whether two outcomes are of the same kind (a value, a script error, a limit error).
int KindOf(const Outcome& outcome) { return static_cast<int>(outcome.index()); }

// Limit errors compare by kind: which limit a runaway script meets first is a race.
std::string Compared(const Outcome& outcome) {
  return outcome.index() == 2 ? "limit error" : Show(outcome);
}

TEST(ReuseTest, OnlyScriptsThatChangeNothingAreKept) {
  struct Case {
    std::string script;
    bool kept;
  };
  std::vector<Case> cases = {
      {"3 * 2", true},
      {"'pump-1'", true},
      {"pump-1", true},
      {"temp", true},
      {"_.max([1, 3])", true},
      {"moment().subtract(1,'hour').format('YYYY-MM-DD HH:mm:ss')", true},
      {"moment('2020-01-01').add(1, 'day').diff(moment('2020-01-01'), 'hours')", true},
      {"_.map([{a: 1}, {a: 2}], 'a')", true},
      {"_.map([{a: 1}], x => x.a * 2)", true},
      {"_.sum(_.map([{a: 1}], x => x.a))", true},
      {"_.reduce([1, 2], (s, x) => s + x, 0)", true},
      {"_.assign({}, {a: 1}, {b: 2})", true},
      {"_.get({a: {b: 1}}, 'a.b')", true},
      {"JSON.parse('[1,2]').map(x => x + 1)", true},
      {"Math.round(12.345 * 100) / 100", true},
      {"new Date(0).getTime()", true},
      {"[1, 2, 3].filter(x => x > 1).length", true},
      {"'a,b'.split(',')", true},
      {"_.VERSION", true},
      {"x => { return x }", true},
      {"1;\n2", true},
      // Assignment, increment, delete, declarations, statements.
      {"a = 1", false},
      // Line terminators JavaScript knows inside comments (U+2028, U+2029) would hide code.
      {"1 //\u2028 x = 5, x", false},
      {"1 /* \u2029 */", false},
      // Lookups in a plain object of the library's, which hand out its prototype.
      {"moment.normalizeUnits('__proto__')", false},
      // Values that pass for numbers: a function handed back, a moment for an unknown unit.
      {"moment.utc(0).calendar(null, {sameElse: _.add(m => m.valueOf())})", false},
      {"moment.utc(0).calendar(null, {sameElse: ({length: m => m.valueOf()}).length})", false},
      {"_.keysIn(moment.utc(0).get('x'))", false},
      {"var a = 1", false},
      {"let a", false},
      {"x++", false},
      {"delete x.a", false},
      {"if (1) 2", false},
      {"function f() {}", false},
      {"{a: 1}", false},
      // Dynamic code, the global object, reflection.
      {"eval('1')", false},
      {"Function('return 1')()", false},
      {"globalThis.x", false},
      {"this", false},
      {"Reflect.ownKeys({})", false},
      {"`a${1}`", false},
      {"/a/.test('a')", false},
      // Library state.
      {"_.mixin({a: 1})", false},
      {"_.templateSettings", false},
      {"_.uniqueId()", false},
      {"_.runInContext()", false},
      {"_.noConflict()", false},
      {"moment.locale('fr')", false},
      {"moment.locale()", true},
      {"moment.updateLocale('en', {})", false},
      {"moment.defineLocale('x', {})", false},
      {"moment.relativeTimeThreshold('s', 1)", false},
      {"moment().localeData()", false},
      {"moment()._locale", false},
      {"moment.fn.add(1)", false},
      {"_.chain([1]).value()", false},
      {"_([1]).value()", false},
      // Prototype pollution through path functions and computed names.
      {"_.set({}, '__proto__.x', 1)", false},
      {"_.setWith({}, 'a', 1)", false},
      {"_.zipObjectDeep(['__proto__.x'], [1])", false},
      {"_.invoke({}, 'constructor.constructor', 'return 1')", false},
      {"_.unset({}, 'a')", false},
      {"_.pick({}, 'a')", false},
      {"_.merge(x, {a: 1})", false},
      {"_.get([], '__proto__').push(1)", false},
      {"_.get([], k).push(1)", false},
      {"_.get({}, 'constructor')", true},  // read only: an unknown value
      {"_.get({}, 'constructor').assign({}, {})", false},
      {"[][k].call(1)", false},
      {"a['__pro' + 'to__'].x", true},  // read only
      {"a['__pro' + 'to__'].push(1)", false},
      {"({}).constructor.assign", true},  // read only
      {"({}).constructor.assign({}, 1)", false},
      {"_.map([{}], 'constructor')[0].assign({}, {})", false},
      {"_.map([{}], x => x.constructor)", false},
      // Texts where an iteratee goes are property paths; get and at read an arrow's source text
      // as a path (found by a red team).
      {"_.times(1, 'constructor.constructor.name')", true},  // read only
      {"_.zipWith([1], _.times(1, '__proto__.constructor')[0].isFrozen)", false},
      {"_.zipWith([1], _.sumBy([1], 'constructor').isFrozen)", false},
      {"_.zipWith([1], ...[_.times(1, 'constructor')])", false},
      {"_.sortBy([{a: 2}, {a: 1}], 'a').length", true},
      // An arrow where no callback goes may come back as data (found by a red team).
      {"moment.utc(0).calendar(null, {sameElse: [].reduce(x => 1, m => 'x')})", false},
      {"moment.utc(0).calendar(null, {sameElse: _.forEach(m => 'x', x => 1)})", false},
      {"moment.utc(0).calendar(null, {sameElse: _.reduce([], x => 1, m => 'x')})", false},
      {"moment.utc(0).calendar(null, {sameElse: _.cloneDeepWith(m => 'x', v => v)})", false},
      {"_.round(_.reduce([1, 2], (s, x) => s + x, 0), 1)", true},
      {"[1, 2].reduce((s, x) => s + x, 0) + 1", true},
      {"_.zipWith([1], _.times(1, _.head(['constructor']))[0].isFrozen)", false},
      {"['constructor'].map(k => _.times(1, k)[0].isFrozen(1))", false},
      {"_.zipWith([1], _.times(1, JSON.parse('\"constructor\"'))[0].keys)", false},
      {"_.get({'y => y': 1}, y => y.constructor).name", false},
      {"_.at({'y => y': 1}, y => y.constructor)[0].name", false},
      {"({get a() { return 1 }})", false},
      {"({a() { return 1 }})", false},
      {"({__proto__: null})", false},
      {"({['a']: 1})", false},
      {"_.assign(_.get({}, 'a'), {x: 1})", false},
      {"_.merge([].push, {x: 1})", false},
      // Methods that store what they get would carry an arrow where nothing follows it; a
      // value called back must be an arrow; deep customizers name only data (a red team).
      {"[[]].map(a => (a.push(y => 1), a))[0][0]", false},
      {"[[]].map(a => (a.fill(y => 1), a))", false},
      {"[1].concat(y => 1)", false},
      {"[1, 2].push(3)", true},
      {"[{}].map(p => p.x).map(p => 1)", true},
      {"[1].map(p => [1].map(p.f))", false},
      {"[1].map(p => 'ab'.replace('a', p))", false},
      {"'ab'.replace('a', 'b')", true},
      {"JSON.stringify({a: 1}, ['a'], 2)", true},
      {"[1].map(p => JSON.parse('1', p))", false},
      {"[1].map(...[x => 1])", false},
      {"_.cloneDeepWith({a: [1]}, (v, k, o, s) => 1)", false},
      {"_.cloneDeepWith({a: [1]}, (v, k, o) => undefined)", true},
      {"_.mergeWith({}, {a: 1}, (a, b, k, o, s, st) => 1)", false},
      {"_.isEqualWith([1], [1], (a, b, k, o, t) => undefined)", true},
      // Library objects and builtins as values.
      {"_.map([1], _.identity)", false},
      {"_.isFunction(_)", false},
      {"[Math]", false},
      {"_.cloneDeep(moment())", false},
      {"_.merge({}, moment())", false},
      {"_.values(moment())", false},
      {"_.map([1], x => moment())", false},
      {"[moment()].map(m => m.format())", false},
      {"moment().calendar(null, {sameDay: x => x})", false},
      {"JSON.stringify([moment()], (k, v) => v)", false},
      {"_.map([{f: x => 1}], 'f')", false},
      {"Object.values(moment())", false},
      {"Array.from([moment()])", false},
      {"Array.of(moment())", false},
      {"new Date(moment())", true},
      {"String(moment.utc(0))", true},
      {"Math.max(x => 1)", true},
      // Regular-expression state, Symbol registry, timers.
      {"'a'.match('a')", false},
      {"RegExp.lastMatch", false},
      {"Symbol.for('a')", false},
      {"setTimeout(x => 1)", false},
      {"Promise.resolve(1)", false},
      {"(async () => 1)()", false},
      // Escapes and non-ASCII outside strings.
      {"\\u005f.max([1])", false},
      {"'\\u005f'", true},
      {"_.get({}, '\\u005f_proto__')", true},  // read only
      {"_.map([{}], '\\u005f_proto__')[0].push(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayReuseContext(c.script), c.kept) << c.script;
  }
}

}  // namespace
}  // namespace service::flow::js

namespace service::flow::js {
namespace {

// Argument shapes every allow-listed function is called with: plain values, paths, iteratees,
// and data shaped to pollute prototypes through lodash's path and merge code.
const std::vector<std::string> kShapes = {
    "",
    "[3, 1, 2]",
    "[3, 1, 2], 2",
    "[3, 1, 2], x => x * 2",
    "[3, 1, 2], (a, b) => a + b, 0",
    "[[1, 2], [3, 4]]",
    "[1, 2], [2, 3]",
    "[{a: 1, b: 'x'}, {a: 2, b: 'y'}], 'a'",
    "[{a: 1, b: 'x'}, {a: 2, b: 'y'}], x => x.b",
    "[{a: 1, b: 'x'}, {a: 2, b: 'y'}], {a: 1}",
    "[{a: 1, b: 'x'}, {a: 2, b: 'y'}], ['a', 1]",
    "{a: 1, b: {c: [5, 6]}}, 'b.c.1'",
    "{a: 1, b: {c: [5, 6]}}, ['b', 'c']",
    "{a: 1, b: {c: [5, 6]}}, (v, k) => k + '!'",
    "{a: 1}, {b: 2}, {a: 3}",
    "{}, JSON.parse('{\"__proto__\": {\"polluted\": 1}, \"a\": {\"__proto__\": {\"p2\": 1}}}')",
    "{}, JSON.parse('{\"constructor\": {\"prototype\": {\"polluted\": 1}}}')",
    "{a: {}}, JSON.parse('{\"a\": {\"constructor\": {\"prototype\": {\"polluted\": 1}}}}')",
    "[], JSON.parse('[{\"__proto__\": {\"polluted\": 1}}]')",
    "JSON.parse('{\"__proto__\": {\"polluted\": 1}, \"constructor\": {\"prototype\": {\"x\": "
    "1}}}')",
    "JSON.parse('[\"__proto__\", \"constructor\"]'), [1, 2]",
    "JSON.parse('{\"__proto__\": {\"polluted\": 1}}'), x => x",
    "'Hello wide World'",
    "'hello-world', 3",
    "'abc', 'b', 'X'",
    "5, x => x * 2",
    "7.456, 1",
    "1, 10, 3",
    "null",
    "[null, undefined, 0, '', NaN]",
    "new Date(5)",
    "{}, '__proto__.polluted', 1",
    "{}, ['__proto__', 'polluted'], 1",
    "{}, 'constructor.prototype.polluted', 1",
    "[], '__proto__.push', 1",
    "{}, 'constructor.constructor', 'return 1'",
    "['__proto__.polluted', 'constructor.prototype.p2'], [1, 2]",
    "{a: 1}, 'toString'",
    "[{}], '__proto__'",
    "[[]], 'constructor'",
};

// Results that differ from run to run by design.
const std::set<std::string> kRandom = {"random", "shuffle", "sample", "sampleSize", "now"};

// Expressions grouped by the function they call; the contexts' fingerprints are compared after
// each group.
struct Corpus {
  std::vector<std::string> expressions;
  std::set<std::string> time_dependent;
  std::vector<size_t> group_ends;
  void EndGroup() { group_ends.push_back(expressions.size()); }
};

Corpus Build() {
  Corpus c;
  for (const auto& fn : internal::LodashFunctions()) {
    for (const auto& shape : kShapes) {
      std::string e = "_." + std::string(fn.name) + "(" + shape + ")";
      c.expressions.push_back(e);
      if (kRandom.count(std::string(fn.name))) c.time_dependent.insert(e);
    }
    c.EndGroup();
  }
  const std::vector<std::string> moment_shapes = {
      "",
      "'2020-01-02'",
      "'2020-01-02T03:04:05Z'",
      "'2020-01-02', 'YYYY-MM-DD'",
      "'Jan 2020', 'MMM YYYY'",
      "'Sonntag 2020', 'dddd YYYY', true",
      "1577934245000",
      "[2020, 0, 2]",
      "{year: 2020, month: 1, day: 3}",
      "'P1DT2H'",
      "90, 'minutes'",
      "moment.utc('2020-01-02'), moment.utc('2021-01-02')",
      "[moment.utc('2020-01-02'), moment.utc('2021-01-02')]",
      "'hours'",
      "'not a date'",
      "'fr'",
      "'en', {months: 'a_b_c_d_e_f_g_h_i_j_k_l'.split('_'), invalidDate: 'x'}",
      "'xx', {}",
      "'s', 1",
      "'ss', 2",
  };
  for (const auto& shape : moment_shapes) {
    std::string e = "moment.utc(" + shape + ").toISOString()";
    c.expressions.push_back("moment(" + shape + ").isValid()");
    c.expressions.push_back(e);
    if (shape.empty()) c.time_dependent.insert(e);
    for (const auto& fn : internal::MomentFunctions()) {
      std::string f = "moment." + std::string(fn.name) + "(" + shape + ")";
      c.expressions.push_back(f);
      if (shape.empty() || fn.name == "now") c.time_dependent.insert(f);
    }
    c.EndGroup();
  }
  const std::vector<std::string> receivers = {
      "moment.utc('2020-01-02T03:04:05Z')",
      "moment.parseZone('2020-01-02T03:04:05+05:00')",
      "moment.duration(90, 'minutes')",
      "moment.utc('2020-01-02T03:04:05Z').locale('de')",
  };
  const std::vector<std::string> method_shapes = {
      "",
      "1, 'day'",
      "'day'",
      "'month'",
      "'YYYY-MM-DD HH:mm dddd MMMM Do'",
      "moment.utc('2019-12-31')",
      "moment.utc('2019-12-31'), 'hours'",
      "moment.utc('2019-12-31'), moment.utc('2021-12-31')",
      "'fr'",
      "{year: 2021, month: 3}",
      "true",
      "5",
      "moment.duration(2, 'hours')",
      "null, {sameDay: '[today]', sameElse: 'L'}",
  };
  for (const auto& receiver : receivers) {
    for (const auto& fn : internal::MomentMethods()) {
      for (const auto& shape : method_shapes) {
        std::string e = receiver + "." + std::string(fn.name) + "(" + shape + ")";
        c.expressions.push_back(e);
        // Relative to now.
        if (fn.name == "fromNow" || fn.name == "toNow" || fn.name == "calendar" ||
            (fn.name == "from" && shape.empty()) || (fn.name == "to" && shape.empty()) ||
            (fn.name == "diff" && shape.empty())) {
          c.time_dependent.insert(e);
        }
      }
      c.EndGroup();
    }
  }
  const std::vector<std::string> data_receivers = {
      "'Hello, World'", "[3, 1, 2]",
      "12.3456",        "new Date(Date.UTC(2020, 0, 2))",
      "({a: 1})",       "JSON.parse('{\"__proto__\": {\"polluted\": 1}}')",
  };
  const std::vector<std::string> data_shapes = {
      "",         "1", "1, 2", "','",    "x => x",  "(a, b) => a < b ? -1 : 1",
      "'l', 'L'", "2", "'a'",  "[4, 5]", "0, 1, 9",
  };
  for (const auto& receiver : data_receivers) {
    for (const auto& fn : internal::DataMethods()) {
      for (const auto& shape : data_shapes) {
        c.expressions.push_back(receiver + "." + std::string(fn.name) + "(" + shape + ")");
      }
      c.EndGroup();
    }
  }
  const std::vector<std::string> builtin_shapes = {
      "",
      "2.5",
      "-1, 2",
      "'12px'",
      "'{\"a\": [1, 2]}'",
      "{a: 1, b: [2]}",
      "[1, 2], x => x * 2",
      "'%E4%B8%AD'",
      "moment.utc('2020-01-02')",
  };
  for (const auto& builtin : internal::Builtins()) {
    for (const auto& shape : builtin_shapes) {
      if (builtin.callable) {
        c.expressions.push_back(std::string(builtin.name) + "(" + shape + ")");
        if (builtin.name == "Date") c.time_dependent.insert(c.expressions.back());
        if (builtin.name == "Date") c.expressions.push_back("new Date(" + shape + ")");
        if (builtin.name == "Date" && shape.empty()) c.time_dependent.insert(c.expressions.back());
      }
      for (const auto& fn : builtin.functions) {
        std::string e = std::string(builtin.name) + "." + std::string(fn.name) + "(" + shape + ")";
        c.expressions.push_back(e);
        if (fn.name == "random" || fn.name == "now") c.time_dependent.insert(e);
      }
    }
    for (const auto& constant : builtin.constants) {
      c.expressions.push_back(std::string(builtin.name) + "." + std::string(constant));
    }
    c.EndGroup();
  }
  return c;
}

// Every allow-listed call, with every argument shape the check accepts, gives in the kept
// context what it gives in a fresh one, twice in a row, and leaves the kept contexts as they were.
TEST(ReuseDifferenceTest, AllowListedCallsChangeNothing) {
  // A change found is reported against its group; a new interpreter then starts from pristine
  // contexts so that the groups after it are judged on their own.
  std::unique_ptr<Interpreter> owned = *Interpreter::New(Limits{});
  // Compared without identities: a limit met inside a group renews the kept context.
  const std::string pristine = Structure(owned->Fingerprint());
  ASSERT_NE(pristine, "fingerprint failed");
  ASSERT_NE(pristine.find("=\"4.17.15\""), std::string::npos);
  ASSERT_NE(pristine.find("=\"2.29.1\""), std::string::npos);

  Corpus corpus = Build();
  size_t kept = 0;
  std::set<std::string> covered;
  std::vector<std::string> answered_fresh;
  auto run = [&](const std::string& e) {
    Interpreter& interpreter = *owned;
    if (!MayReuseContext(e)) return;
    ++kept;
    Outcome fresh = interpreter.EvaluateFresh(e);
    Path path1 = Path::kFresh, path2 = Path::kFresh;
    Outcome first = interpreter.Evaluate(e, &path1);
    Outcome second = interpreter.Evaluate(e, &path2);
    if (path1 == Path::kLiteral) return;
    // A call the lockdown refuses (it writes to frozen state, compiles code) is answered again by
    // a fresh context: always the same way.
    EXPECT_EQ(path1, path2) << e;
    if (path1 == Path::kFresh) answered_fresh.push_back(e);
    if (corpus.time_dependent.count(e)) {
      EXPECT_EQ(KindOf(first), KindOf(fresh)) << e;
      EXPECT_EQ(KindOf(second), KindOf(fresh)) << e;
    } else {
      EXPECT_EQ(Compared(first), Compared(fresh)) << e;
      EXPECT_EQ(Compared(second), Compared(fresh)) << e;
    }
    if (std::holds_alternative<json::Value>(first)) covered.insert(e.substr(0, e.find('(')));
  };
  size_t begin = 0;
  for (size_t end : corpus.group_ends) {
    for (size_t i = begin; i < end; ++i) run(corpus.expressions[i]);
    const std::string& last = corpus.expressions[end - 1];
    bool same = Structure(owned->Fingerprint()) == pristine;
    EXPECT_TRUE(same) << "changed by the group of " << last;
    if (!same) owned = *Interpreter::New(Limits{});
    begin = end;
  }
  // Every allow-listed lodash and moment function ran at least once in the kept context.
  for (const auto& fn : internal::LodashFunctions()) {
    EXPECT_TRUE(covered.count("_." + std::string(fn.name))) << "_." << fn.name << " never ran";
  }
  for (const auto& fn : internal::MomentFunctions()) {
    EXPECT_TRUE(covered.count("moment." + std::string(fn.name)))
        << "moment." << fn.name << " never ran";
  }
  std::cout << kept << " of " << corpus.expressions.size() << " expressions kept, "
            << answered_fresh.size() << " of them answered again by a fresh context, "
            << covered.size() << " functions ran\n";
  for (size_t i = 0; i < answered_fresh.size() && i < 40; ++i) {
    std::cout << "  answered fresh: " << answered_fresh[i] << "\n";
  }
}

// The names read from plain data that the check treats as inherited cover every function and
// accessor of the prototypes plain data has in this V8.
TEST(ReuseDifferenceTest, InheritedNamesCoverThePrototypes) {
  Outcome names = Shared().EvaluateFresh(R"js(
    var out = [];
    [Object.prototype, Array.prototype, String.prototype, Number.prototype, Boolean.prototype,
     BigInt.prototype, Date.prototype, Function.prototype].forEach(function (p) {
      Object.getOwnPropertyNames(p).forEach(function (k) {
        var d = Object.getOwnPropertyDescriptor(p, k);
        if (d.get || d.set || typeof d.value === 'function' ||
            (typeof d.value === 'object' && d.value !== null)) out.push(k);
      });
    });
    out)js");
  ASSERT_TRUE(std::holds_alternative<json::Value>(names)) << Show(names);
  for (const auto& name : std::get<json::Value>(names)) {
    EXPECT_TRUE(internal::IsInheritedName(name.get<std::string>())) << name;
  }
}

// A script stopped in the kept context (time limit) leaves it usable and unchanged, and promise
// jobs or globals of fresh scripts never reach it.
TEST(ReuseDifferenceTest, StoppedScriptsAndFreshScriptsLeaveTheKeptContextPristine) {
  Limits limits;
  limits.timeout_ms = 300;
  auto interpreter = *Interpreter::New(limits);
  const std::string before = Structure(interpreter->Fingerprint());
  const std::string slow = "_.some(_.range(100000), i => _.some(_.range(100000), j => j < 0))";
  ASSERT_TRUE(MayReuseContext(slow));
  Path path = Path::kFresh;
  EXPECT_EQ(Show(interpreter->Evaluate(slow, &path)), "limit error: 脚本执行超时(300ms)");
  EXPECT_EQ(path, Path::kReused);
  EXPECT_EQ(Show(interpreter->Evaluate("_.max([1, 5])", &path)), "5");
  EXPECT_EQ(path, Path::kReused);
  EXPECT_EQ(Structure(interpreter->Fingerprint()), before);

  const std::vector<std::string> changes = {
      "Promise.resolve().then(() => { globalThis.late = 1; Array.prototype.late = 1 }); 1",
      "var declared = 1",
      "_.mixin({extra: () => 1})",
      "moment.locale('de')",
      "Object.prototype.polluted = 1",
  };
  for (const auto& change : changes) {
    EXPECT_EQ(interpreter->Evaluate(change, &path).index(), 0u) << change;
    EXPECT_EQ(path, Path::kFresh) << change;
    EXPECT_EQ(Show(interpreter->Evaluate("[typeof late, typeof [].late, typeof declared, "
                                         "moment.locale(), typeof ({}).polluted]",
                                         &path)),
              R"(["undefined","undefined","undefined","en","undefined"])");
    EXPECT_EQ(path, Path::kReused);
  }
  EXPECT_EQ(Structure(interpreter->Fingerprint()), before);  // _.extra among them
}

TEST(ReuseDifferenceTest, EachEvaluationSaysHowItWasAnswered) {
  struct Case {
    std::string script;
    Path path;
  };
  std::vector<Case> cases = {
      {"3", Path::kLiteral},
      {"'pump'", Path::kLiteral},
      {"3 * 2", Path::kReused},
      {"_.max([1, 3])", Path::kReused},
      {"moment().format('YYYY')", Path::kReused},
      {"temp", Path::kReused},
      {"var x = 1; x", Path::kFresh},
      {"_.set({}, 'a', 1)", Path::kFresh},
  };
  for (const auto& c : cases) {
    Path path = Path::kFresh;
    Shared().Evaluate(c.script, &path);
    EXPECT_EQ(PathName(path), PathName(c.path)) << c.script;
  }
}

}  // namespace
}  // namespace service::flow::js
