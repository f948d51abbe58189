#include "service/flow/js/interpreter.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <v8.h>

#include "service/flow/js/convert.h"
#include "service/flow/js/isolate.h"
#include "service/flow/js/kept_contexts.h"
#include "service/flow/js/literal.h"
#include "service/flow/js/lockdown.h"
#include "service/flow/js/priority.h"
#include "service/flow/js/process_memory.h"
#include "service/flow/js/reach.h"
#include "service/flow/js/require.h"
#include "service/flow/js/reuse.h"
#include "service/flow/js/watchdog.h"

namespace service::flow::js {

using internal::Kept;
using internal::KeptContexts;
using internal::Worker;

namespace {

// Evaluations one kept context serves before it is made anew.
constexpr int64_t kKeptEvaluations = 10000;
// Live heap an isolate may hold beyond what it held when new: 1 MB a kept context (about half of
// it measured) and 16 MB for what their caches grow by. Past it, the kept contexts are made anew;
// an isolate past it with none kept is replaced.
constexpr size_t kKeptContextBytes = size_t{1} << 20;
constexpr size_t kKeptGrowthBytes = size_t{16} << 20;
// An evaluation that grew the heap by more, or after which the process's resident memory is more
// above its level after the last such collection, is collected right after it.
constexpr size_t kCollectAfterGrowth = size_t{8} << 20;

// One isolate and the contexts it keeps.
struct Slot {
  std::unique_ptr<Worker> worker;
  KeptContexts kept;
  // Heap in use when the isolate was new.
  size_t empty_heap = 0;

  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (!worker) return;
    // The contexts' handles go while their isolate is locked and still alive.
    v8::Locker locker(worker->isolate());
    v8::Isolate::Scope scope(worker->isolate());
    kept.Clear();
  }
};

// How a script runs: in the tenant's kept context or a fresh one, with or without the libraries.
struct Choice {
  bool kept = false;
  bool libraries = true;
};

// What running a script in a context gave, and what it says about that context.
struct Ran {
  Outcome outcome;
  bool stopped = false;       // a limit stopped it (the context may be half-way through a change)
  bool answer_fresh = false;  // kept only: the answer must come from a fresh context instead
};

size_t UsedHeap(v8::Isolate* isolate) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  return stats.used_heap_size();
}

// What a kept evaluation did that a script could catch and hide: compiling code from a string
// (refused there) and making a promise (whose rejection a handler swallows). Either makes a fresh
// context answer instead. One evaluation runs on a thread at a time, and V8 calls back on it.
struct KeptWatch {
  bool active = false;
  bool tainted = false;
};
thread_local KeptWatch kept_watch;

// V8 asks only where a context refuses code from strings: kept contexts.
v8::ModifyCodeGenerationFromStringsResult RefuseCodeGeneration(v8::Local<v8::Context>,
                                                               v8::Local<v8::Value>, bool) {
  if (kept_watch.active) kept_watch.tainted = true;
  return {false, {}};
}

void WatchPromises(v8::PromiseHookType type, v8::Local<v8::Promise>, v8::Local<v8::Value>) {
  if (type == v8::PromiseHookType::kInit && kept_watch.active) kept_watch.tainted = true;
}

}  // namespace

struct Interpreter::Impl {
  Impl(Limits l, HeapLimitAction action)
      : limits(std::move(l)),
        on_heap_limit(std::move(action)),
        watchdog(std::chrono::milliseconds(limits.timeout_ms)) {}
  Limits limits;
  HeapLimitAction on_heap_limit;
  const internal::Snapshot* snapshot = nullptr;  // the process's, outlives every isolate
  Watchdog watchdog;
  ProcessMemory memory;
  // The process's memory before its first evaluation, after its last one, and its resident level
  // after the last collection for resident growth (before the first evaluation until then).
  struct MemoryLevels {
    bool read = false;
    ProcessMemory::Reading start, last;
    size_t floor = 0;
  };
  std::mutex memory_mu;  // guards levels
  MemoryLevels levels;
  std::atomic<int64_t> kept_made{0};
  std::atomic<int64_t> fresh_made{0};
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
    v8::Isolate* isolate = slot->worker->isolate();
    isolate->SetModifyCodeGenerationFromStringsCallback(&RefuseCodeGeneration);
    isolate->SetPromiseHook(&WatchPromises);
    {
      v8::Locker locker(isolate);
      v8::Isolate::Scope scope(isolate);
      slot->empty_heap = UsedHeap(isolate);
    }
    return slot;
  }

  void Give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(slot));
  }

  Kept& KeptFor(Slot& slot, std::string_view tenant);
  // After an evaluation: drops the kept contexts when the heap V8 last found live is over what they
  // may hold; false when, with none kept, it stays over what the isolate held when new (the
  // isolate is not to be used again).
  bool KeepsItsHeap(Slot& slot, size_t heap_before);
  // Live heap the isolate may hold between evaluations: what it held when new, what its kept
  // contexts may take and what their caches may grow by.
  static size_t HeapBound(const Slot& slot) {
    return slot.empty_heap + slot.kept.Size() * kKeptContextBytes + kKeptGrowthBytes;
  }
  Ran Execute(Worker& worker, v8::Local<v8::Context> context, v8::MicrotaskQueue* microtasks,
              std::string_view source, bool kept);
  Outcome RunKept(Slot& slot, std::string_view tenant, std::string_view source, Path& path);
  Outcome RunFresh(Slot& slot, std::string_view source, bool libraries);
  Outcome Evaluate(std::string_view tenant, std::string_view source, Choice choice, Path& path);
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

v8::Local<v8::String> Text(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

v8::MaybeLocal<v8::Script> Compile(v8::Local<v8::Context> context, std::string_view source) {
  v8::Isolate* isolate = context->GetIsolate();
  v8::ScriptOrigin origin(isolate, v8::String::NewFromUtf8Literal(isolate, "<script>"));
  return v8::Script::Compile(context, Text(isolate, source), &origin);
}

// The script as a kept context runs it: in strict mode (a write to frozen state throws rather
// than doing nothing) and inside a block (its `let`, `const` and `class` declarations end with
// it). `void 0` keeps an empty script's value undefined.
std::string KeptSource(std::string_view source) {
  std::string wrapped = "'use strict'; void 0; {\n";
  wrapped.append(source);
  wrapped.append("\n}");
  return wrapped;
}

}  // namespace

Kept& Interpreter::Impl::KeptFor(Slot& slot, std::string_view tenant) {
  if (Kept* kept = slot.kept.Find(tenant)) return *kept;
  v8::Isolate* isolate = slot.worker->isolate();
  auto kept = std::make_unique<Kept>();
  kept->microtasks = v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
  v8::Local<v8::Context> context =
      v8::Context::FromSnapshot(isolate, internal::kHardenedContext, {}, nullptr, {},
                                kept->microtasks.get())
          .ToLocalChecked();
  {
    v8::Context::Scope scope(context);
    v8::TryCatch try_catch(isolate);
    static const std::string freeze = std::string(internal::kFreeze) + "(globalThis)";
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> frozen;
    // The lockdown ran when the snapshot was built; only a V8 that refused it could fail here.
    if (!Compile(context, freeze).ToLocal(&script) || !script->Run(context).ToLocal(&frozen) ||
        !frozen->IsNumber() || frozen.As<v8::Number>()->Value() < 7) {
      std::abort();
    }
  }
  context->AllowCodeGenerationFromStrings(false);
  kept->context.Reset(isolate, context);
  kept_made.fetch_add(1);
  return slot.kept.Add(tenant, std::move(kept), static_cast<size_t>(limits.kept_contexts));
}

Ran Interpreter::Impl::Execute(Worker& worker, v8::Local<v8::Context> context,
                               v8::MicrotaskQueue* microtasks, std::string_view source, bool kept) {
  v8::Isolate* isolate = worker.isolate();
  auto deadline = Watchdog::Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  // A script at its limit may run at idle priority (its parent lowered it) on a busy machine:
  // lifted first, so that it ends now rather than when the parent kills the process.
  uint64_t ticket = watchdog.Arm(deadline, [isolate] {
    SetIdle(::getpid(), false);
    isolate->TerminateExecution();
  });

  v8::TryCatch try_catch(isolate);
  Ran ran;
  std::optional<std::string> failed;
  bool too_large = false;
  {
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    // A kept context first compiles the script as written: a syntax error is answered as a fresh
    // context would, and only a script that stands alone is wrapped (no text can close the
    // wrapping block early).
    bool compiled = Compile(context, source).ToLocal(&script);
    if (compiled && kept) {
      compiled = Compile(context, KeptSource(source)).ToLocal(&script);
      if (!compiled) ran.answer_fresh = true;
    }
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
          ran.outcome = std::move(converted.value);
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
  ran.stopped = terminated || worker.HeapExceeded() || too_large;
  if (worker.HeapExceeded() || too_large ||
      (failed && worker.allocator().Refused() && !timed_out)) {
    ran.outcome = limits.OutOfMemory();
  } else if (timed_out) {
    ran.outcome = limits.Timeout();
  } else if (terminated) {
    ran.outcome = limits.OutOfMemory();
  } else if (failed) {
    // Any error may come from the lockdown (a write to frozen state, a refused library function),
    // so a fresh context answers instead; but reading a missing name fails alike everywhere. Only
    // strict mode makes assigning one fail, and an assignment needs "=" or a for loop's head.
    bool may_assign =
        source.find('=') != std::string_view::npos || source.find("for") != std::string_view::npos;
    if (kept && (!failed->starts_with("ReferenceError") || may_assign)) ran.answer_fresh = true;
    ran.outcome = ScriptError{*failed};
  }
  return ran;
}

Outcome Interpreter::Impl::RunKept(Slot& slot, std::string_view tenant, std::string_view source,
                                   Path& path) {
  if (!slot.kept.Admits(tenant, static_cast<size_t>(limits.kept_contexts))) {
    path = Path::kFresh;
    return RunFresh(slot, source, true);
  }
  Worker& worker = *slot.worker;
  v8::Isolate* isolate = worker.isolate();
  Ran ran;
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    worker.allocator().Reset();
    Kept& kept = KeptFor(slot, tenant);
    v8::Local<v8::Context> context = kept.context.Get(isolate);
    v8::Context::Scope context_scope(context);
    kept_watch = {.active = true};
    ran = Execute(worker, context, kept.microtasks.get(), source, true);
    if (kept_watch.tainted) ran.answer_fresh = true;
    kept_watch = {};
    // Stopped half-way, a script may have left a library cache half-written; one answered again
    // elsewhere may have tried to change what the lockdown missed.
    if (ran.stopped || ran.answer_fresh || ++kept.evaluations >= kKeptEvaluations) {
      slot.kept.Drop(tenant);
    }
  }
  if (!ran.answer_fresh) {
    path = Path::kReused;
    return std::move(ran.outcome);
  }
  path = Path::kFresh;
  return RunFresh(slot, source, true);
}

Outcome Interpreter::Impl::RunFresh(Slot& slot, std::string_view source, bool libraries) {
  Worker& worker = *slot.worker;
  v8::Isolate* isolate = worker.isolate();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  worker.allocator().Reset();
  // A fresh context's promise jobs run at the end of the evaluation and die with its own queue.
  auto microtasks = v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
  fresh_made.fetch_add(1);
  v8::Local<v8::Context> context =
      libraries ? v8::Context::FromSnapshot(isolate, internal::kLibrariesContext, {}, nullptr, {},
                                            microtasks.get())
                      .ToLocalChecked()
                : v8::Context::New(isolate, nullptr, {}, {}, {}, microtasks.get());
  v8::Context::Scope context_scope(context);
  std::unique_ptr<internal::Modules> modules;
  if (libraries) {
    modules = std::make_unique<internal::Modules>(limits.modules_dir);
    modules->Install(context);
  }
  return Execute(worker, context, microtasks.get(), source, false).outcome;
}

bool Interpreter::Impl::KeepsItsHeap(Slot& slot, size_t heap_before) {
  v8::Isolate* isolate = slot.worker->isolate();
  {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    // WeakRef targets are held until a microtask checkpoint a failed script never reached.
    isolate->ClearKeptObjects();
    // A script that grew the heap far leaves garbage that a marking cycle still running could
    // count as live into the next script (seen to stop another project's script at the heap
    // cap): collected to the end now. Dead objects that own memory outside the heap (3000
    // Intl.DateTimeFormat: 170 MB of ICU objects behind 300 KB of heap) barely move V8's figures
    // and would push the next project's script past the evaluator's memory bound, in one
    // evaluation or a little in each of many: a process grown past its level after the last such
    // collection is collected too, and what malloc then holds free goes back to the system.
    // Settings scripts stay far below this.
    ProcessMemory::Reading now = memory.Read();
    bool grew_resident;
    {
      std::lock_guard lock(memory_mu);
      grew_resident = now.resident > levels.floor + kCollectAfterGrowth;
    }
    if (grew_resident || UsedHeap(isolate) > heap_before + kCollectAfterGrowth) {
      isolate->LowMemoryNotification();
    }
    if (grew_resident) {
      ::malloc_trim(0);
      now = memory.Read();
    }
    std::lock_guard lock(memory_mu);
    levels.last = now;
    if (grew_resident) levels.floor = now.resident;
  }
  // No context that outlives an evaluation holds array buffers (kept scripts cannot make them):
  // what the allocator still counts is garbage, to be freed before the next project's script
  // counts against the same cap.
  if (slot.worker->allocator().Used() > 0) {
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    isolate->LowMemoryNotification();
    if (slot.worker->allocator().Used() > 0) return false;
  }
  size_t live = slot.worker->TakeLiveHeap();
  const size_t bound = HeapBound(slot);
  if (live == 0) {
    // No full collection during the evaluation: the heap in use, garbage and all, is an upper
    // bound of what is live; past the bound a collection tells. Every evaluation so starts with
    // at most the bound live.
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    if (UsedHeap(isolate) <= bound) return true;
    isolate->LowMemoryNotification();
    live = slot.worker->TakeLiveHeap();
    if (live == 0) live = UsedHeap(isolate);
  }
  if (live <= bound) return true;
  // Over the bound: first what the kept contexts hold (caches that grow with their arguments:
  // moment's compiled formats, lodash's parsed paths); what stays once they are collected is the
  // isolate's own (the symbol registry a fresh script filled), which no context owns and which
  // would make any later script of any project hit the heap cap: the isolate is replaced.
  if (slot.kept.Size() == 0) return false;
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  slot.kept.Clear();
  isolate->LowMemoryNotification();
  slot.worker->TakeLiveHeap();  // this collection's figure, read here
  return UsedHeap(isolate) <= slot.empty_heap + kKeptGrowthBytes;
}

Outcome Interpreter::Impl::Evaluate(std::string_view tenant, std::string_view source, Choice choice,
                                    Path& path) {
  if (source.size() > static_cast<size_t>(v8::String::kMaxLength) - 64) {
    path = Path::kFresh;
    return ScriptError{"RangeError: Invalid string length"};
  }
  // A script that could catch the error a refused write throws would hide it, and a fresh context
  // would not answer instead: such scripts never run in a kept context.
  if (source.find("catch") != std::string_view::npos ||
      source.find("finally") != std::string_view::npos) {
    choice.kept = false;
  }
  std::unique_ptr<Slot> slot = Take();
  {
    // Read once the first isolate is made: its own memory is no evaluation's.
    std::lock_guard lock(memory_mu);
    if (!levels.read) {
      levels.start = levels.last = memory.Read();
      levels.floor = levels.start.resident;
      levels.read = true;
    }
  }
  size_t heap_before;
  {
    v8::Locker locker(slot->worker->isolate());
    heap_before = UsedHeap(slot->worker->isolate());
    // What earlier evaluations left (at most the bound once collected) takes nothing from this
    // script's heap cap.
    slot->worker->BeginEvaluation(std::min(heap_before, HeapBound(*slot)) -
                                  std::min(heap_before, slot->empty_heap));
  }
  Outcome outcome;
  if (choice.kept) {
    outcome = RunKept(*slot, tenant, source, path);
  } else {
    path = Path::kFresh;
    outcome = RunFresh(*slot, source, choice.libraries);
  }
  // An isolate whose script was stopped by a limit is replaced: its heap may still hold what the
  // stopped script built (seen to make the next, harmless script hit the heap cap).
  bool stopped = std::holds_alternative<errors::Error>(outcome) || slot->worker->HeapExceeded();
  if (!stopped && KeepsItsHeap(*slot, heap_before)) Give(std::move(slot));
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
  auto snapshot = internal::SharedSnapshot();
  if (!snapshot) return errors::Fail(snapshot.error());
  impl->snapshot = *snapshot;
  return std::unique_ptr<Interpreter>(new Interpreter(std::move(impl)));
}

Interpreter::Interpreter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Interpreter::~Interpreter() {
  // Isolates go before the watchdog that may still hold their termination.
  impl_->idle.clear();
}

const Limits& Interpreter::GetLimits() const { return impl_->limits; }

int64_t Interpreter::KeptContextsMade() const { return impl_->kept_made.load(); }

int64_t Interpreter::FreshContextsMade() const { return impl_->fresh_made.load(); }

size_t Interpreter::RestingGrowth() const {
  std::lock_guard lock(impl_->memory_mu);
  const auto& start = impl_->levels.start;
  const auto& last = impl_->levels.last;
  auto grown = [](size_t from, size_t to) { return to > from ? to - from : 0; };
  return std::max(grown(start.resident, last.resident), grown(start.data, last.data));
}

Outcome Interpreter::EvaluateFor(std::string_view tenant, std::string_view script, Path* path) {
  if (auto literal = internal::EvaluateLiteral(script)) {
    if (path) *path = Path::kLiteral;
    return std::move(*literal);
  }
  Choice choice{MayReuseContext(script), MayReachLibraries(script)};
  Path taken = Path::kFresh;
  Outcome outcome = impl_->Evaluate(tenant, script, choice, taken);
  if (path) *path = taken;
  return outcome;
}

Outcome Interpreter::EvaluateFresh(std::string_view script) {
  Path path = Path::kFresh;
  return impl_->Evaluate({}, script, Choice{false, true}, path);
}

Outcome Interpreter::EvaluateKept(std::string_view tenant, std::string_view script, Path* path) {
  Path taken = Path::kFresh;
  Outcome outcome = impl_->Evaluate(tenant, script, Choice{true, true}, taken);
  if (path) *path = taken;
  return outcome;
}

std::string Interpreter::Fingerprint(std::string_view tenant) {
  std::unique_ptr<Slot> slot = impl_->Take();
  std::string text = "fingerprint failed";
  {
    v8::Isolate* isolate = slot->worker->isolate();
    v8::Locker locker(isolate);
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    Kept& kept = impl_->KeptFor(*slot, tenant);
    v8::Local<v8::Context> context = kept.context.Get(isolate);
    v8::Context::Scope context_scope(context);
    v8::TryCatch try_catch(isolate);
    std::string source =
        std::string(internal::kFingerprint) + "(globalThis, " + std::string(internal::kRoots) + ")";
    v8::Local<v8::Script> script;
    v8::Local<v8::Value> result;
    if (Compile(context, source).ToLocal(&script) && script->Run(context).ToLocal(&result) &&
        result->IsArray()) {
      auto pair = result.As<v8::Array>();
      v8::Local<v8::Value> lines, order;
      if (pair->Get(context, 0).ToLocal(&lines) && lines->IsString() &&
          pair->Get(context, 1).ToLocal(&order) && order->IsArray()) {
        text = internal::Utf8(isolate, lines.As<v8::String>());
        // The identity of every object reached, in the order it was reached.
        auto objects = order.As<v8::Array>();
        text += "\nidentities";
        for (uint32_t i = 0; i < objects->Length(); ++i) {
          v8::Local<v8::Value> object;
          if (!objects->Get(context, i).ToLocal(&object) || !object->IsObject()) break;
          text += " " + std::to_string(object.As<v8::Object>()->GetIdentityHash());
        }
      }
    }
  }
  impl_->Give(std::move(slot));
  return text;
}

}  // namespace service::flow::js
