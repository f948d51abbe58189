// quillet-evaluator: one evaluator process of the script engine (service/flow/js/engine.h). Started
// by the service with its end of a socket pair on descriptor 3; answers each script with its value
// or error (service/flow/js/wire.h) until the socket closes or the service ends.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "service/flow/js/interpreter.h"
#include "service/flow/js/wire.h"

namespace js = service::flow::js;
namespace wire = service::flow::js::wire;

namespace {

constexpr int kSocket = 3;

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
  CLI11_PARSE(app, argc, argv);
  WatchParent();

  js::Limits limits = js::Limits::From(cfg);
  // A full heap cannot always be recovered from inside the interpreter: answer and leave; the
  // service starts a new evaluator.
  const std::string out_of_memory =
      wire::EncodeAnswer(wire::Kind::kFinalLimitError, limits.OutOfMemory().Message());
  auto interpreter = js::Interpreter::New(limits, [&out_of_memory] {
    wire::WriteAll(kSocket, out_of_memory);
    ::_exit(0);
  });
  if (!interpreter) {
    wire::WriteAll(kSocket,
                   wire::EncodeAnswer(wire::Kind::kStartFailed, interpreter.error().Message()));
    return 1;
  }
  if (!wire::WriteAll(kSocket, wire::EncodeAnswer(wire::Kind::kReady, ""))) return 0;

  // No script is longer than the interpreter's longest string.
  constexpr size_t kMaxScript = size_t{1} << 30;
  for (std::string script;;) {
    wire::ReadStatus status = wire::ReadRequest(kSocket, script, kMaxScript);
    if (status != wire::ReadStatus::kOk) return 0;
    js::Outcome outcome = (*interpreter)->Evaluate(script);
    if (!wire::WriteAll(kSocket, wire::EncodeAnswer(outcome))) return 0;
  }
}
