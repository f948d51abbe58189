#include "service/flow/js/isolate.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <libplatform/libplatform.h>

#include "service/flow/js/libraries.h"
#include "service/flow/js/lockdown.h"

namespace service::flow::js::internal {
namespace {

constexpr size_t kMB = size_t{1} << 20;
// The isolate's data slot that leads V8's out-of-memory handler (a plain function) to its worker.
constexpr uint32_t kWorkerSlot = 0;

v8::Local<v8::String> Text(v8::Isolate* isolate, std::string_view text) {
  return v8::String::NewFromUtf8(isolate, text.data(), v8::NewStringType::kNormal,
                                 static_cast<int>(text.size()))
      .ToLocalChecked();
}

// Runs a library text as a classic script; its completion value, or an error naming the library
// and the exception.
errors::Result<v8::Local<v8::Value>> RunLibrary(v8::Isolate* isolate,
                                                v8::Local<v8::Context> context,
                                                std::string_view name, std::string_view source) {
  v8::TryCatch try_catch(isolate);
  v8::ScriptOrigin origin(isolate, Text(isolate, name));
  v8::Local<v8::Script> script;
  v8::Local<v8::Value> value;
  if (!v8::Script::Compile(context, Text(isolate, source), &origin).ToLocal(&script) ||
      !script->Run(context).ToLocal(&value)) {
    v8::String::Utf8Value message(isolate, try_catch.Exception());
    return errors::Fail(std::string(name) + ": " + (*message ? *message : "failed"));
  }
  return value;
}

// Symbol.for's registry belongs to the isolate and keeps every symbol for its lifetime: what one
// evaluation registered would stay for the next project's (a full registry took its heap).
// Every context gets a registry of its own instead, set up before the libraries load, which goes
// with the context; within one evaluation Symbol.for and Symbol.keyFor behave as the language
// says.
constexpr std::string_view kContextSymbols = R"js((() => {
  'use strict';
  const Sym = Symbol;
  const byKey = Object.create(null);
  const call = Function.prototype.call.bind(Function.prototype.call);
  const description = Object.getOwnPropertyDescriptor(Sym.prototype, 'description').get;
  const show = value => { try { return String(value); } catch { return '#<Object>'; } };
  const own = {
    for(key) {
      key = `${key}`;
      const known = byKey[key];
      return known !== undefined ? known : (byKey[key] = Sym(key));
    },
    keyFor(sym) {
      if (typeof sym !== 'symbol') throw new TypeError(`${show(sym)} is not a symbol`);
      const key = call(description, sym);
      return key !== undefined && byKey[key] === sym ? key : undefined;
    },
  };
  Object.defineProperty(Sym, 'for', {value: own.for, writable: true, configurable: true});
  Object.defineProperty(Sym, 'keyFor', {value: own.keyFor, writable: true, configurable: true});
})())js";

// A kept context has no use for a registry (its scripts cannot name Symbol): both refuse, and a
// fresh context answers.
constexpr std::string_view kRefuseSymbols = R"js((() => {
  const refuse = () => { throw new TypeError('Symbol.for is not available in a kept context'); };
  Object.defineProperty(Symbol, 'for', {value: refuse, writable: true, configurable: true});
  Object.defineProperty(Symbol, 'keyFor', {value: refuse, writable: true, configurable: true});
})())js";

// A context with both libraries, as every fresh evaluation starts.
errors::Result<void> LoadLibraries(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  if (auto r = RunLibrary(isolate, context, "symbols", kContextSymbols); !r) {
    return errors::Fail(r.error());
  }
  if (auto r = RunLibrary(isolate, context, "moment.js", Moment); !r)
    return errors::Fail(r.error());
  if (auto r = RunLibrary(isolate, context, "lodash.min.js", Lodash); !r) {
    return errors::Fail(r.error());
  }
  std::string warm = std::string(kWarm) + "(moment)";
  if (auto r = RunLibrary(isolate, context, "warm-up", warm); !r) return errors::Fail(r.error());
  return {};
}

// Math.random's state lives as long as its context: in a kept one, values a script draws could be
// worked out from later ones. Refused there before the libraries take it (a fresh context answers).
constexpr std::string_view kRefuseRandom = R"js(
  Math.random = function random() {
    throw new TypeError('Math.random is not available in a kept context');
  };)js";

// A context with both libraries loaded in strict mode and locked down.
errors::Result<void> LoadHardened(v8::Isolate* isolate, v8::Local<v8::Context> context) {
  if (auto r = RunLibrary(isolate, context, "random", kRefuseRandom); !r) {
    return errors::Fail(r.error());
  }
  // moment is strict already.
  if (auto r = RunLibrary(isolate, context, "moment.js", Moment); !r)
    return errors::Fail(r.error());
  std::string strict_lodash = "'use strict';" + std::string(Lodash);
  if (auto r = RunLibrary(isolate, context, "lodash.min.js", strict_lodash); !r) {
    return errors::Fail(r.error());
  }
  std::string warm = std::string(kWarm) + "(moment)";
  if (auto r = RunLibrary(isolate, context, "warm-up", warm); !r) return errors::Fail(r.error());
  // moment registers its inspection symbol as it loads; nothing calls the registry afterwards.
  if (auto r = RunLibrary(isolate, context, "symbols", kRefuseSymbols); !r) {
    return errors::Fail(r.error());
  }
  std::string lockdown = std::string(kLockdown) + "(globalThis, " + std::string(kRoots) + ")";
  auto frozen = RunLibrary(isolate, context, "lockdown", lockdown);
  if (!frozen) return errors::Fail(frozen.error());
  if (!(*frozen)->IsNumber() || (*frozen).As<v8::Number>()->Value() < 1000) {
    return errors::Fail("lockdown: too few objects frozen");
  }
  return {};
}

}  // namespace

void InitializeV8() {
  static std::once_flag once;
  std::call_once(once, [] {
    // WebAssembly memories are reserved outside the ArrayBuffer allocator: settings scripts
    // have no use for them, so they are not exposed.
    v8::V8::SetFlagsFromString("--no-expose-wasm");
    // Nor shared memory: waiters left on it (Atomics.waitAsync) hold native memory in the
    // process for good, whichever isolate they came from. V8 installs SharedArrayBuffer in every
    // context it makes, so a context cannot simply drop it.
    v8::V8::SetFlagsFromString("--no-harmony-sharedarraybuffer");
    // Never destroyed: isolates of engines held in static storage are disposed at exit, after
    // function-local statics would have gone.
    static v8::Platform* platform = v8::platform::NewDefaultPlatform().release();
    v8::V8::InitializePlatform(platform);
    v8::V8::Initialize();
  });
}

errors::Result<std::unique_ptr<Snapshot>> BuildSnapshot() {
  InitializeV8();
  auto snapshot = std::make_unique<Snapshot>();
  {
    v8::SnapshotCreator creator;
    v8::Isolate* isolate = creator.GetIsolate();
    {
      v8::HandleScope handles(isolate);
      v8::Local<v8::Context> bare = v8::Context::New(isolate);
      {
        v8::Context::Scope scope(bare);
        if (auto r = RunLibrary(isolate, bare, "symbols", kContextSymbols); !r) {
          return errors::Fail(r.error());
        }
      }
      creator.SetDefaultContext(bare);
      v8::Local<v8::Context> libraries = v8::Context::New(isolate);
      {
        v8::Context::Scope scope(libraries);
        if (auto r = LoadLibraries(isolate, libraries); !r) return errors::Fail(r.error());
      }
      v8::Local<v8::Context> hardened = v8::Context::New(isolate);
      {
        v8::Context::Scope scope(hardened);
        if (auto r = LoadHardened(isolate, hardened); !r) return errors::Fail(r.error());
      }
      if (creator.AddContext(libraries) != kLibrariesContext ||
          creator.AddContext(hardened) != kHardenedContext) {
        return errors::Fail("unexpected snapshot context index");
      }
    }
    snapshot->blob = creator.CreateBlob(v8::SnapshotCreator::FunctionCodeHandling::kKeep);
  }
  if (snapshot->blob.data == nullptr) return errors::Fail("creating the script snapshot failed");
  return snapshot;
}

errors::Result<const Snapshot*> SharedSnapshot() {
  static std::mutex mu;
  static const Snapshot* shared = nullptr;  // guarded by mu; never destroyed
  std::lock_guard lock(mu);
  if (shared == nullptr) {
    auto built = BuildSnapshot();
    if (!built) return errors::Fail(built.error());
    shared = built->release();
  }
  return shared;
}

CappedAllocator::CappedAllocator(size_t cap) : cap_(cap) {}

bool CappedAllocator::Reserve(size_t length) {
  size_t used = used_.load();
  do {
    if (length > cap_ || used > cap_ - length) {
      refused_.store(true);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + length));
  return true;
}

void* CappedAllocator::Allocate(size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::calloc(length == 0 ? 1 : length, 1);
  if (data == nullptr) used_.fetch_sub(length);
  return data;
}

void* CappedAllocator::AllocateUninitialized(size_t length) {
  if (!Reserve(length)) return nullptr;
  void* data = std::malloc(length == 0 ? 1 : length);
  if (data == nullptr) used_.fetch_sub(length);
  return data;
}

size_t CappedAllocator::Used() const { return used_.load(); }

void CappedAllocator::Free(void* data, size_t length) {
  std::free(data);
  used_.fetch_sub(length);
}

Worker::Worker(const Snapshot& snapshot, size_t memory_mb, std::function<void()> on_heap_limit)
    : allocator_(std::make_unique<CappedAllocator>(memory_mb * kMB)),
      on_heap_limit_(std::move(on_heap_limit)) {
  v8::Isolate::CreateParams params;
  // V8 only reads the blob; the pointer type is not const in its interface.
  params.snapshot_blob = const_cast<v8::StartupData*>(&snapshot.blob);
  params.array_buffer_allocator = allocator_.get();
  params.constraints.ConfigureDefaultsFromHeapSize(0, memory_mb * kMB);
  isolate_ = v8::Isolate::New(params);
  isolate_->AddNearHeapLimitCallback(&Worker::NearHeapLimit, this);
  isolate_->SetData(kWorkerSlot, this);
  isolate_->SetOOMErrorHandler(&Worker::OutOfMemory);
  isolate_->AddGCEpilogueCallback(&Worker::AfterFullGc, this, v8::kGCTypeMarkSweepCompact);
  // Atomics.wait would block the worker thread.
  isolate_->SetAllowAtomicsWait(false);
}

Worker::~Worker() { isolate_->Dispose(); }

void Worker::AfterFullGc(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data) {
  v8::HeapStatistics stats;
  isolate->GetHeapStatistics(&stats);
  static_cast<Worker*>(data)->live_heap_.store(stats.used_heap_size());
}

void Worker::BeginEvaluation(size_t left_by_earlier) {
  left_by_earlier_ = left_by_earlier;
  if (!limit_raised_) return;
  // An earlier evaluation's raised cap goes back to V8's own (V8 keeps the larger of it and a
  // little over what is live).
  isolate_->RemoveNearHeapLimitCallback(&Worker::NearHeapLimit, initial_limit_);
  isolate_->AddNearHeapLimitCallback(&Worker::NearHeapLimit, this);
  limit_raised_ = false;
}

void Worker::OutOfMemory(const char*, bool) {
  // V8 ends the process once this returns: a heap that could not grow in one step past what the
  // near-limit callback had granted. The owner gets to answer first.
  v8::Isolate* isolate = v8::Isolate::TryGetCurrent();
  if (isolate == nullptr) return;
  auto* worker = static_cast<Worker*>(isolate->GetData(kWorkerSlot));
  if (worker != nullptr && worker->on_heap_limit_) worker->on_heap_limit_();
}

size_t Worker::NearHeapLimit(void* data, size_t current_limit, size_t initial_limit) {
  auto* worker = static_cast<Worker*>(data);
  worker->initial_limit_ = initial_limit;
  if (!worker->heap_exceeded_.load() && current_limit < initial_limit + worker->left_by_earlier_) {
    // The script has not had its own cap yet: it counts from the heap the earlier evaluations
    // left, not from an empty isolate.
    worker->limit_raised_ = true;
    return initial_limit + worker->left_by_earlier_;
  }
  worker->heap_exceeded_.store(true);
  if (worker->on_heap_limit_) worker->on_heap_limit_();
  worker->isolate_->TerminateExecution();
  // Room for the script to unwind, granted once: builtins that never check for the termination
  // keep allocating, and a second grant would let them grow without bound. V8 ends the process
  // when the heap is full again.
  return worker->heap_exceeded_grants_++ == 0 ? current_limit + initial_limit / 4 : current_limit;
}

}  // namespace service::flow::js::internal
