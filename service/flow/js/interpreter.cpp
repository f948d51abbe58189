#include "service/flow/js/interpreter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <v8.h>

#include "service/flow/js/convert.h"
#include "service/flow/js/isolate.h"
#include "service/flow/js/literal.h"
#include "service/flow/js/reach.h"
#include "service/flow/js/require.h"
#include "service/flow/js/reuse.h"
#include "service/flow/js/watchdog.h"

namespace service::flow::js {

using internal::Worker;

namespace {

// A long-lived context of one isolate, with its own promise queue and `require`.
struct Kept {
  std::unique_ptr<v8::MicrotaskQueue> microtasks;
  std::unique_ptr<internal::Modules> modules;
  v8::Global<v8::Context> context;
};

// One isolate and the contexts it keeps: [0] bare, [1] with the libraries (made on first use).
struct Slot {
  std::unique_ptr<Worker> worker;
  std::array<std::unique_ptr<Kept>, 2> kept;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (!worker) return;
    // The contexts' handles go while their isolate is locked and still alive.
    v8::Locker locker(worker->isolate());
    v8::Isolate::Scope scope(worker->isolate());
    kept = {};
  }
};

// How a script runs: in a kept context or a fresh one, with or without the libraries.
struct Choice {
  bool kept = false;
  bool libraries = true;
};

}  // namespace

struct Interpreter::Impl {
  Impl(Limits l, HeapLimitAction action)
      : limits(std::move(l)),
        on_heap_limit(std::move(action)),
        watchdog(std::chrono::milliseconds(limits.timeout_ms)) {}
  Limits limits;
  HeapLimitAction on_heap_limit;
  std::unique_ptr<internal::Snapshot> snapshot;
  Watchdog watchdog;
  std::mutex mu;                            // guards idle
  std::vector<std::unique_ptr<Slot>> idle;  // isolates not running an evaluation

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->worker =
        std::make_unique<Worker>(*snapshot, static_cast<size_t>(limits.memory_mb), on_heap_limit);
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(slot));
  }

  Outcome Run(Slot& slot, std::string_view source, Choice choice);
  Outcome Evaluate(std::string_view source, Choice choice);
};

namespace {

// The text of a caught exception: its message line, as the interpreter formats it.
std::string ExceptionText(v8::Isolate* isolate, v8::Local<v8::Context> context,
                          const v8::TryCatch& try_catch) {
  v8::Local<v8::Value> exception = try_catch.Exception();
  if (exception.IsEmpty()) return "unknown error";
  v8::Local<v8::String> text;
  if (!exception->ToString(context).ToLocal(&text)) {
    v8::Local<v8::Message> message = try_catch.Message();
    if (message.IsEmpty()) return "unknown error";
    text = message->Get();
  }
  return internal::Utf8(isolate, text);
}

v8::Local<v8::Context> NewContext(v8::Isolate* isolate, bool libraries,
                                  v8::MicrotaskQueue* microtasks) {
  return libraries ? v8::Context::FromSnapshot(isolate, internal::kLibrariesContext, {}, nullptr,
                                               {}, microtasks)
                         .ToLocalChecked()
                   : v8::Context::New(isolate, nullptr, {}, {}, {}, microtasks);
}

std::unique_ptr<Kept> NewKept(v8::Isolate* isolate, bool libraries,
                              const std::filesystem::path& modules_dir) {
  auto kept = std::make_unique<Kept>();
  kept->microtasks = v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> context = NewContext(isolate, libraries, kept->microtasks.get());
  kept->modules = std::make_unique<internal::Modules>(modules_dir);
  if (libraries) {
    v8::Context::Scope scope(context);
    kept->modules->Install(context);
  }
  kept->context.Reset(isolate, context);
  return kept;
}

// Errors after which a kept context is known to be as it was: those the check's scripts raise
// where they stand (a missing name, a call on a wrong value), never half-way through changing a
// library's internal cache (a stack overflow, a stopped script).
bool LeavesContextIntact(std::string_view error) {
  return error.starts_with("ReferenceError") || error.starts_with("TypeError");
}

}  // namespace

Outcome Interpreter::Impl::Run(Slot& slot, std::string_view source, Choice choice) {
  Worker& worker = *slot.worker;
  v8::Isolate* isolate = worker.isolate();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  worker.allocator().Reset();

  if (source.size() > static_cast<size_t>(v8::String::kMaxLength)) {
    return ScriptError{"RangeError: Invalid string length"};
  }
  // A fresh context's promise jobs run at the end of the evaluation and die with its own queue; a
  // kept context's scripts cannot make any.
  std::unique_ptr<v8::MicrotaskQueue> own_microtasks;
  std::unique_ptr<internal::Modules> own_modules;
  v8::MicrotaskQueue* microtasks = nullptr;
  v8::Local<v8::Context> context;
  std::unique_ptr<Kept>& kept = slot.kept[choice.libraries ? 1 : 0];
  if (choice.kept) {
    if (!kept) kept = NewKept(isolate, choice.libraries, limits.modules_dir);
    microtasks = kept->microtasks.get();
    context = kept->context.Get(isolate);
  } else {
    own_microtasks = v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
    microtasks = own_microtasks.get();
    context = NewContext(isolate, choice.libraries, microtasks);
  }
  v8::Context::Scope context_scope(context);
  if (!choice.kept && choice.libraries) {
    own_modules = std::make_unique<internal::Modules>(limits.modules_dir);
    own_modules->Install(context);
  }

  auto deadline = Watchdog::Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  uint64_t ticket = watchdog.Arm(deadline, [isolate] { isolate->TerminateExecution(); });

  v8::TryCatch try_catch(isolate);
  std::optional<std::string> failed;
  bool compiled = false;
  json::Value value;
  bool too_large = false;
  {
    v8::Local<v8::String> text =
        v8::String::NewFromUtf8(isolate, source.data(), v8::NewStringType::kNormal,
                                static_cast<int>(source.size()))
            .ToLocalChecked();
    v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "<script>"));
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    compiled = v8::Script::Compile(context, text, &origin).ToLocal(&script);
    if (!compiled || !script->Run(context).ToLocal(&result)) {
      failed = "";
    } else {
      microtasks->PerformCheckpoint(isolate);
      if (try_catch.HasTerminated()) {
        failed = "";
      } else {
        size_t budget = static_cast<size_t>(limits.memory_mb) << 20;
        internal::Converted converted = internal::ToJson(context, result, budget);
        if (!converted.failure) {
          value = std::move(converted.value);
        } else if (*converted.failure == internal::ConvertFailure::kTooLarge) {
          too_large = true;
        } else {
          failed = "";
        }
      }
    }
  }
  bool timed_out = watchdog.Disarm(ticket);
  bool terminated = try_catch.HasTerminated() || timed_out;
  if (failed && !terminated && !worker.HeapExceeded()) {
    failed = ExceptionText(isolate, context, try_catch);
  }
  if (terminated || worker.HeapExceeded()) {
    // The isolate stays usable for the next evaluation once the termination is withdrawn.
    isolate->CancelTerminateExecution();
  }
  if (choice.kept && (terminated || worker.HeapExceeded() || too_large ||
                      (failed && compiled && !LeavesContextIntact(*failed)))) {
    // Stopped half-way, it may have left a library cache half-written: the next script that may
    // be kept gets a new context.
    kept.reset();
  }
  if (worker.HeapExceeded() || too_large ||
      (failed && worker.allocator().Refused() && !timed_out)) {
    return limits.OutOfMemory();
  }
  if (timed_out) return limits.Timeout();
  if (terminated) return limits.OutOfMemory();
  if (failed) return ScriptError{*failed};
  return value;
}

Outcome Interpreter::Impl::Evaluate(std::string_view source, Choice choice) {
  std::unique_ptr<Slot> slot = Take();
  Outcome outcome = Run(*slot, source, choice);
  // An isolate whose script was stopped by a limit is replaced: its heap may still hold what the
  // stopped script built (seen to make the next, harmless script hit the heap cap).
  bool stopped = std::holds_alternative<errors::Error>(outcome) || slot->worker->HeapExceeded();
  if (!stopped) Give(std::move(slot));
  return outcome;
}

errors::Result<std::unique_ptr<Interpreter>> Interpreter::New(Limits limits,
                                                              HeapLimitAction on_heap_limit) {
  auto impl = std::make_unique<Impl>(std::move(limits), std::move(on_heap_limit));
  if (!impl->limits.modules_dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(impl->limits.modules_dir, ec)) {
      return errors::Fail(fmt::format("脚本模块目录不存在: {}", impl->limits.modules_dir.string()));
    }
  }
  auto snapshot = internal::BuildSnapshot();
  if (!snapshot) return errors::Fail(snapshot.error());
  impl->snapshot = std::move(*snapshot);
  return std::unique_ptr<Interpreter>(new Interpreter(std::move(impl)));
}

Interpreter::Interpreter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Interpreter::~Interpreter() {
  // Isolates go before the snapshot they were made from.
  impl_->idle.clear();
}

const Limits& Interpreter::GetLimits() const { return impl_->limits; }

Outcome Interpreter::Evaluate(std::string_view script, Path* path) {
  if (auto literal = internal::EvaluateLiteral(script)) {
    if (path) *path = Path::kLiteral;
    return std::move(*literal);
  }
  Choice choice{MayReuseContext(script), MayReachLibraries(script)};
  if (path) *path = choice.kept ? Path::kReused : Path::kFresh;
  return impl_->Evaluate(script, choice);
}

Outcome Interpreter::EvaluateFresh(std::string_view script) {
  return impl_->Evaluate(script, Choice{false, true});
}

namespace {

// Lists, for the global object, the libraries and the builtins, every own property with the kind
// of its value (and primitive values themselves), plus the versions and the global locale. Reads
// only.
constexpr std::string_view kFingerprint = R"js((function () {
  var g = Function('return this')();
  var out = [];
  function describe(label, o) {
    if (o === undefined || o === null) { out.push(label + ' -'); return; }
    var keys = Object.getOwnPropertyNames(o).sort();
    var parts = keys.map(function (k) {
      var d = Object.getOwnPropertyDescriptor(o, k);
      if (d.get || d.set) return k + '=accessor';
      var v = d.value, t = typeof v;
      if (t === 'string' || t === 'number' || t === 'boolean') return k + '=' + t + ':' + String(v);
      if (v instanceof RegExp) return k + '=regexp:' + String(v);
      return k + '=' + (v === null ? 'null' : t);
    });
    parts.push('symbols:' + Object.getOwnPropertySymbols(o).length);
    parts.push('proto:' + (Object.getPrototypeOf(o) === null ? 'null' : 'object'));
    parts.push('extensible:' + Object.isExtensible(o));
    out.push(label + ' ' + parts.join(','));
  }
  describe('global', g);
  ['Object', 'Array', 'String', 'Number', 'Boolean', 'Date', 'Function', 'RegExp', 'Symbol',
   'Promise', 'Map', 'Set', 'WeakMap', 'WeakSet', 'Error', 'TypeError', 'RangeError',
   'SyntaxError', 'ReferenceError', 'BigInt', 'ArrayBuffer', 'Uint8Array', 'DataView', 'Proxy',
   'Reflect', 'JSON', 'Math', 'Intl', 'Atomics'].forEach(function (name) {
    var c = g[name];
    describe(name, c);
    if (c && c.prototype) describe(name + '.prototype', c.prototype);
  });
  describe('Function.prototype.__proto__', Object.getPrototypeOf(Function.prototype));
  describe('ArrayIterator', Object.getPrototypeOf([][Symbol.iterator]()));
  describe('TypedArray', Object.getPrototypeOf(Uint8Array));
  describe('TypedArray.prototype', Object.getPrototypeOf(Uint8Array.prototype));
  if (typeof g._ === 'function') {
    var _ = g._;
    describe('_', _);
    describe('_.prototype', _.prototype);
    describe('_.templateSettings', _.templateSettings);
    describe('_.templateSettings.imports', _.templateSettings && _.templateSettings.imports);
    out.push('_.VERSION ' + _.VERSION);
  }
  if (typeof g.moment === 'function') {
    var m = g.moment;
    describe('moment', m);
    describe('moment.fn', m.fn);
    describe('moment.duration.fn', m.duration && m.duration.fn);
    out.push('moment.version ' + m.version + ' locale ' + m.locale() + ' locales ' + m.locales());
  }
  return out.join('\n');
})())js";

}  // namespace

std::string Interpreter::Fingerprint(bool libraries) {
  std::unique_ptr<Slot> slot = impl_->Take();
  Outcome outcome = impl_->Run(*slot, kFingerprint, Choice{true, libraries});
  impl_->Give(std::move(slot));
  if (auto* text = std::get_if<json::Value>(&outcome); text && text->is_string()) {
    return text->get<std::string>();
  }
  return "fingerprint failed";
}

}  // namespace service::flow::js
