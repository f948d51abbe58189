#include "service/flow/js/interpreter.h"

#include "service/flow/js/literal.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <v8.h>

#include "service/flow/js/convert.h"
#include "service/flow/js/isolate.h"
#include "service/flow/js/reach.h"
#include "service/flow/js/require.h"
#include "service/flow/js/watchdog.h"

namespace service::flow::js {

using internal::Worker;

struct Interpreter::Impl {
  Impl(Limits l, HeapLimitAction action)
      : limits(std::move(l)),
        on_heap_limit(std::move(action)),
        watchdog(std::chrono::milliseconds(limits.timeout_ms)) {}
  Limits limits;
  HeapLimitAction on_heap_limit;
  std::unique_ptr<internal::Snapshot> snapshot;
  Watchdog watchdog;
  std::mutex mu;                              // guards idle
  std::vector<std::unique_ptr<Worker>> idle;  // isolates not running an evaluation

  std::unique_ptr<Worker> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto worker = std::move(idle.back());
        idle.pop_back();
        return worker;
      }
    }
    return std::make_unique<Worker>(*snapshot, static_cast<size_t>(limits.memory_mb),
                                    on_heap_limit);
  }

  void Give(std::unique_ptr<Worker> worker) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(worker));
  }

  Outcome Run(Worker& worker, std::string_view source);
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

}  // namespace

Outcome Interpreter::Impl::Run(Worker& worker, std::string_view source) {
  v8::Isolate* isolate = worker.isolate();
  v8::Locker locker(isolate);
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  worker.allocator().Reset();

  if (source.size() > static_cast<size_t>(v8::String::kMaxLength)) {
    return ScriptError{"RangeError: Invalid string length"};
  }
  // Promise jobs run at the end of the evaluation and die with its own queue.
  std::unique_ptr<v8::MicrotaskQueue> microtasks =
      v8::MicrotaskQueue::New(isolate, v8::MicrotasksPolicy::kExplicit);
  bool libraries = MayReachLibraries(source);
  v8::Local<v8::Context> context =
      libraries ? v8::Context::FromSnapshot(isolate, internal::kLibrariesContext, {}, nullptr, {},
                                            microtasks.get())
                      .ToLocalChecked()
                : v8::Context::New(isolate, nullptr, {}, {}, {}, microtasks.get());
  v8::Context::Scope context_scope(context);
  internal::Modules modules(limits.modules_dir);
  if (libraries) modules.Install(context);

  auto deadline = Watchdog::Clock::now() + std::chrono::milliseconds(limits.timeout_ms);
  uint64_t ticket = watchdog.Arm(deadline, [isolate] { isolate->TerminateExecution(); });

  v8::TryCatch try_catch(isolate);
  std::optional<std::string> failed;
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
    if (!v8::Script::Compile(context, text, &origin).ToLocal(&script) ||
        !script->Run(context).ToLocal(&result)) {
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
  if (worker.HeapExceeded() || too_large ||
      (failed && worker.allocator().Refused() && !timed_out)) {
    return limits.OutOfMemory();
  }
  if (timed_out) return limits.Timeout();
  if (terminated) return limits.OutOfMemory();
  if (failed) return ScriptError{*failed};
  return value;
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

Outcome Interpreter::Evaluate(std::string_view script) {
  if (auto literal = internal::EvaluateLiteral(script)) return std::move(*literal);
  std::unique_ptr<Worker> worker = impl_->Take();
  Outcome outcome = impl_->Run(*worker, script);
  // A worker whose script was stopped by a limit is replaced: its heap may still hold what the
  // stopped script built (seen to make the next, harmless script hit the heap cap).
  bool stopped = std::holds_alternative<errors::Error>(outcome) || worker->HeapExceeded();
  if (!stopped) impl_->Give(std::move(worker));
  return outcome;
}

}  // namespace service::flow::js
