// Fuzz target: template resolution of settings. The input is a settings string, optionally
// followed by a NUL byte and the variables document (otherwise a document with every kind of
// reference is used). The string is resolved on its own and, when it is JSON text, as a whole
// settings tree; lookups go to the in-memory platform and scripts to the fake evaluator.
// Resolution must give a value or an error, never fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "service/flow/fuzz_stubs.h"
#include "service/flow/template.h"
#include "service/flow/variables.h"

namespace {

namespace flow = service::flow;
namespace json = service::json;

const std::string& DefaultVariables() {
  static const std::string text = json::Marshal({
      {"#project", "p1"},
      {"count", 3},
      {"name", "pump"},
      {"tags", {"a", "b"}},
      {"nothing", nullptr},
      {"html", {{"a", "<&>"}}},
      {"dev", {{"#$node", {{"_tableName", "node"}, {"id", "d42"}}}}},
      {"owner", {{"#$user", {{"_tableName", "user"}, {"id", "u1"}}}}},
      {"kind", {{"#$model", {{"_tableName", "model"}, {"id", "m1"}}}}},
      {"team", {{"#$department", {{"_tableName", "department"}, {"id", "g1"}}}}},
      {"odd", {{"#$node", {{"_tableName", "node"}, {"id", "odd"}}}}},
      {"down", {{"#$node", {{"_tableName", "node"}, {"id", "down"}}}}},
      {"num", {{"#$node", {{"_tableName", "node"}, {"id", 42}}}}},
      {"#$node", {{"_tableName", "node"}, {"id", "d42"}}},
  });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  service::logger::SetOutput(std::make_shared<flow::fuzz::Discard>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view setting = input, variables = DefaultVariables();
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    setting = input.substr(0, nul);
    variables = input.substr(nul + 1);
  }

  flow::fuzz::MemoryClient client;
  const flow::Evaluator evaluate = flow::OneByOne(flow::fuzz::FakeEvaluate);
  const auto deadline = service::context::Clock::now() + std::chrono::seconds(60);
  (void)flow::TemplateVariableFlowBytes(deadline, client, setting, variables, evaluate);
  if (auto tree = json::Unmarshal(setting)) {
    (void)flow::ConvertVariable(deadline, client, variables, std::move(*tree), evaluate);
  }
  return 0;
}
