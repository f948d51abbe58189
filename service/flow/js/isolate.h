// V8 set-up for the engine: the process-wide platform, the start-up snapshot and the per-worker
// isolate with its memory caps. Internal to service/flow/js.
//
// A Worker owns one isolate and the ArrayBuffer allocator it uses; one evaluation at a time runs
// on it (the engine's pool hands a worker to one caller, who holds a v8::Locker while using it).
// Its flags are atomics because the heap-limit callback and the allocator set them from inside V8.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <v8.h>

#include "service/errors/errors.h"

namespace service::flow::js::internal {

// Initialises V8 once per process (platform, flags); later calls do nothing.
void InitializeV8();

// A start-up snapshot whose default context is a bare context, whose context 0 has moment and
// lodash loaded as a fresh interpreter would have them, and whose context 1 has them loaded and
// locked down (lockdown.h), for kept contexts. The blob's data is owned by the returned object.
struct Snapshot {
  v8::StartupData blob{nullptr, 0};
  ~Snapshot() { delete[] blob.data; }
};
errors::Result<std::unique_ptr<Snapshot>> BuildSnapshot();

// The process's snapshot, built on first use and never destroyed. Every isolate of a process is
// made from it: V8 shares one read-only heap between the isolates of a process, and isolates made
// from different blobs were seen to crash while deserializing.
errors::Result<const Snapshot*> SharedSnapshot();

// The indexes of the libraries context and the hardened one inside the snapshot.
inline constexpr size_t kLibrariesContext = 0;
inline constexpr size_t kHardenedContext = 1;

// An ArrayBuffer allocator that refuses to hold more than `cap` bytes at once.
class CappedAllocator final : public v8::ArrayBuffer::Allocator {
 public:
  explicit CappedAllocator(size_t cap);
  void* Allocate(size_t length) override;
  void* AllocateUninitialized(size_t length) override;
  void Free(void* data, size_t length) override;
  // Bytes held now.
  size_t Used() const;
  // True once an allocation has been refused; cleared by Reset.
  bool Refused() const { return refused_.load(); }
  void Reset() { refused_.store(false); }

 private:
  bool Reserve(size_t length);
  const size_t cap_;
  std::atomic<size_t> used_{0};
  std::atomic<bool> refused_{false};
};

class Worker {
 public:
  // A new isolate from `snapshot` (which must outlive the worker) whose scripts may each use
  // `memory_mb` of heap beyond what earlier evaluations left (BeginEvaluation). `on_heap_limit`,
  // when set, runs once a script reaches its cap and is not expected to return (also when V8 runs
  // out of memory before it could say the cap was near); without it the script is terminated and
  // given a little room to unwind.
  Worker(const Snapshot& snapshot, size_t memory_mb, std::function<void()> on_heap_limit = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  v8::Isolate* isolate() const { return isolate_; }
  CappedAllocator& allocator() { return *allocator_; }
  // True once the heap has reached its cap; such a worker is disposed rather than reused.
  bool HeapExceeded() const { return heap_exceeded_.load(); }

  // The heap in use right after V8's latest full garbage collection since the last call, or 0 when
  // there was none: what the isolate's contexts really hold, measured at no cost of its own.
  size_t TakeLiveHeap() { return live_heap_.exchange(0); }

  // Called before each evaluation with the heap that earlier evaluations left in use (kept
  // contexts and their caches, bounded by the interpreter): the script's cap is measured from
  // there, so what they hold takes nothing from it. Call with the isolate locked.
  void BeginEvaluation(size_t left_by_earlier);

 private:
  static size_t NearHeapLimit(void* data, size_t current_limit, size_t initial_limit);
  static void OutOfMemory(const char* location, bool is_heap_oom);
  static void AfterFullGc(v8::Isolate* isolate, v8::GCType, v8::GCCallbackFlags, void* data);
  std::unique_ptr<CappedAllocator> allocator_;
  std::function<void()> on_heap_limit_;
  v8::Isolate* isolate_ = nullptr;
  std::atomic<bool> heap_exceeded_{false};
  std::atomic<size_t> live_heap_{0};
  int heap_exceeded_grants_ = 0;  // touched only inside V8's callback
  // Touched only on the thread that holds the isolate (V8 calls NearHeapLimit there).
  size_t left_by_earlier_ = 0;
  size_t initial_limit_ = 0;  // V8's own cap, once a callback has told it
  bool limit_raised_ = false;
};

}  // namespace service::flow::js::internal
