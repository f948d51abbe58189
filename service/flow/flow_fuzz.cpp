// Fuzz target: the runner's decoding of a job. The input is the job's custom headers text,
// optionally followed by a NUL byte and its variables text (otherwise a small variables object).
// The runner must complete the job or give an error, never fault; a completion must carry a JSON
// object of variables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/flow/flow.h"
#include "service/flow/fuzz_stubs.h"

namespace {

namespace flow = service::flow;
namespace json = service::json;

// Hands back what it was given, so the completion carries the resolved settings.
service::errors::Result<json::Value> Echo(const std::string& project, const json::Value& settings) {
  return json::Value{{"project", project}, {"settings", settings}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  service::logger::SetOutput(std::make_shared<flow::fuzz::Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  service::zeebe::Job job;
  job.Key = 1;
  job.BpmnProcessId = "process-1";
  job.ElementId = "step";
  job.Retries = 3;
  job.CustomHeaders = input;
  job.Variables = R"({"#project":"p1","count":3})";
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    job.CustomHeaders = input.substr(0, nul);
    job.Variables = input.substr(nul + 1);
  }

  flow::fuzz::MemoryClient api;
  flow::fuzz::AcceptingJobClient engine;
  const auto deadline = service::context::Clock::now() + std::chrono::seconds(60);
  auto done =
      flow::flowHandler(deadline, engine, job, api, Echo, flow::OneByOne(flow::fuzz::FakeEvaluate));
  if (done) {
    auto completed = json::Unmarshal(engine.completed);
    if (!completed || !completed->is_object()) std::abort();
  }
  return 0;
}
