// quillet-evaluator: one evaluator process of the script engine (service/flow/js/engine.h). Started
// by the service with its end of a socket pair on descriptor 3; answers each script with its value
// or error (service/flow/js/wire.h) until the socket closes or the service ends.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <CLI/CLI.hpp>

#include "cmd/quillet-evaluator/held_answers.h"
#include "service/flow/js/interpreter.h"
#include "service/flow/js/wire.h"

namespace js = service::flow::js;
namespace wire = service::flow::js::wire;

namespace {

constexpr int kSocket = 3;

// What evaluations may leave in this process at rest, resident or as data memory (kept contexts,
// caches of the isolate and of ICU that grow with what scripts ask for, which no collection frees;
// 64 kept contexts and their caches measured 53-57 MB) before it ends after its answer and the
// service starts a new one. The service widens the next script's memory bound by what is left.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMostResting = size_t{1024} << 20;  // freed memory waits in quarantine
#else
constexpr size_t kMostResting = size_t{96} << 20;
#endif

// The kernel refuses this process more data memory than it has now plus room for the script's
// heap: a builtin that allocates a huge object in one step (a string split into a quarter billion
// pieces) fails there instead of growing past the heap cap. Address-sanitizer builds map their
// shadow memory as data and are left unlimited.
#if !defined(__SANITIZE_ADDRESS__)
// Data memory (VmData) of this process in bytes, 0 when unknown.
size_t DataBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) << 10;
  }
  return 0;
}

void CapDataMemory(const js::Limits& limits) {
  // Room for the interpreter's own growth (64 MB) and for what evaluations may leave at rest.
  constexpr size_t kHeadroom = (size_t{64} << 20) + kMostResting;
  size_t now = DataBytes();
  if (now == 0) return;
  size_t cap = now + (static_cast<size_t>(limits.memory_mb) << 21) + kHeadroom;
  rlimit limit{cap, cap};
  ::setrlimit(RLIMIT_DATA, &limit);
}
#else
void CapDataMemory(const js::Limits&) {}
#endif

// Leaves as soon as the service is gone, even in the middle of a script.
void WatchParent() {
  pid_t parent = ::getppid();
  std::thread([parent] {
    while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"quillet script evaluator (started by quillet)"};
  service::config::JS cfg;
  app.add_option("--timeout-ms", cfg.Timeout);
  app.add_option("--memory-mb", cfg.MemoryLimit);
  app.add_option("--modules-dir", cfg.ModulesDir);
  app.add_option("--kept-contexts", cfg.KeptContexts);
  CLI11_PARSE(app, argc, argv);
  WatchParent();

  js::Limits limits = js::Limits::From(cfg);
  // A full heap cannot always be recovered from inside the interpreter: answer and leave; the
  // service starts a new evaluator. The answers are made up front (for either path): the heap is
  // full when they are sent, after the answers the batch has so far.
  const std::string out_of_memory[] = {
      wire::EncodeAnswer(wire::Kind::kFinalLimitError, limits.OutOfMemory().Message(),
                         js::Path::kFresh),
      wire::EncodeAnswer(wire::Kind::kFinalLimitError, limits.OutOfMemory().Message(),
                         js::Path::kReused)};
  js::Path path = js::Path::kFresh;  // of the script running now
  // Answers wait to go together, but none longer than this once a script runs on: the service
  // judges each script by the time and the CPU since the answer before it (a slow one drops to idle
  // priority, one that does not answer is killed), and quick scripts held together must not add
  // up to a slow one (10 ms of CPU).
  quillet_evaluator::HeldAnswers answers(kSocket, std::chrono::milliseconds(2));
  auto interpreter = js::Interpreter::New(limits, [&out_of_memory, &path, &answers] {
    answers.Send(out_of_memory[path == js::Path::kReused ? 1 : 0]);
    ::_exit(0);
  });
  if (!interpreter) {
    wire::WriteAll(kSocket,
                   wire::EncodeAnswer(wire::Kind::kStartFailed, interpreter.error().Message()));
    return 1;
  }
  CapDataMemory(limits);
  if (!wire::WriteAll(kSocket, wire::EncodeAnswer(wire::Kind::kReady, ""))) return 0;

  // No script is longer than the interpreter's longest string; no job has more settings strings.
  constexpr size_t kMaxScript = size_t{1} << 30;
  constexpr size_t kMaxScripts = size_t{1} << 20;
  std::string tenant;
  std::vector<std::string> scripts;
  for (;;) {
    wire::ReadStatus status = wire::ReadRequest(kSocket, tenant, scripts, kMaxScript, kMaxScripts);
    if (status != wire::ReadStatus::kOk) ::_exit(0);
    bool leaving = false;
    for (const std::string& script : scripts) {
      if (!answers.Started()) ::_exit(0);
      const auto started = std::chrono::steady_clock::now();
      const int64_t kept_before = (*interpreter)->KeptContextsMade();
      const int64_t fresh_before = (*interpreter)->FreshContextsMade();
      path = js::Path::kFresh;  // until the interpreter says how it ran this one
      js::Outcome outcome = (*interpreter)->EvaluateFor(tenant, script, &path);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started);
      const size_t resting_bytes = (*interpreter)->RestingGrowth();
      leaving = resting_bytes > kMostResting;
      const wire::Cost cost{
          .made = {static_cast<uint8_t>((*interpreter)->KeptContextsMade() - kept_before),
                   static_cast<uint8_t>((*interpreter)->FreshContextsMade() - fresh_before)},
          .resting = {static_cast<uint16_t>(std::min<size_t>(resting_bytes >> 20, UINT16_MAX)),
                      leaving},
          .micros = static_cast<uint32_t>(std::min<int64_t>(took.count(), UINT32_MAX))};
      bool ends = std::holds_alternative<service::errors::Error>(outcome);
      std::string frame;
      try {
        frame = wire::EncodeAnswer(outcome, path, cost);
      } catch (const std::bad_alloc&) {
        // A result within its budget can still not fit beside the heap that made it: the script's
        // memory limit, and this evaluator stays.
        frame = wire::EncodeAnswer(limits.OutOfMemory(), path, cost);
        ends = true;
      }
      answers.Ended(std::move(frame));
      // A limit ends the batch (its job fails); an evaluator holding too much at rest answers the
      // scripts it ran and leaves: the service runs the rest elsewhere.
      if (ends || leaving) break;
    }
    if (!answers.Send() || leaving) return 0;
  }
}
