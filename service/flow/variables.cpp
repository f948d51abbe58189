#include "service/flow/variables.h"

#include <fmt/format.h>

#include "service/flow/path.h"
#include "service/flow/template.h"

namespace service::flow {
namespace {

// Resolves every string of `node` in place; the first failure ends the walk. `depth` is the
// number of objects and arrays around `node`, checked before going one level deeper.
errors::Result<void> Walk(context::Deadline deadline, api::Client& client,
                          const Document& variables, const Evaluator& evaluate, json::Value& node,
                          int depth) {
  if (node.is_object() || node.is_array()) {
    if (depth >= json::kMaxDepth) return errors::Fail(json::TooDeep());
    for (auto& child : node) {
      if (auto done = Walk(deadline, client, variables, evaluate, child, depth + 1); !done)
        return done;
    }
    return {};
  }
  if (!node.is_string()) return {};
  auto resolved = TemplateVariableFlowBytes(deadline, client, node.get_ref<const std::string&>(),
                                            variables, evaluate);
  if (!resolved) {
    return errors::Fail(fmt::format("替换变量数据错误: {}", resolved.error().Message()));
  }
  node = std::move(*resolved);
  return {};
}

}  // namespace

errors::Result<json::Value> ConvertVariable(context::Deadline deadline, api::Client& apiClient,
                                            std::string_view variables, json::Value config,
                                            const Evaluator& evaluate) {
  Document document = Document::Parse(variables);
  if (auto done = Walk(deadline, apiClient, document, evaluate, config, 0); !done) {
    return errors::Fail(done.error());
  }
  return config;
}

}  // namespace service::flow
