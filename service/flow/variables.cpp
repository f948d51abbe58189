#include "service/flow/variables.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "service/flow/path.h"
#include "service/flow/template.h"

namespace service::flow {
namespace {

errors::Error Wrapped(const errors::Error& cause) {
  return errors::Error(fmt::format("替换变量数据错误: {}", cause.Message()));
}

// The settings' strings in walk order, prepared; the first failure ends the walk and is kept as
// the failure of the string after the last one prepared.
struct Walked {
  std::vector<json::Value*> nodes;
  std::vector<Prepared> prepared;
  std::optional<errors::Error> failure;
};

// Prepares every string of `node`, until the first failure. `depth` is the number of objects and
// arrays around `node`, checked before going one level deeper.
void Walk(context::Deadline deadline, api::Client& client, const Document& variables,
          json::Value& node, int depth, Walked& walked) {
  if (walked.failure) return;
  if (node.is_object() || node.is_array()) {
    if (depth >= json::kMaxDepth) {
      walked.failure = json::TooDeep();
      return;
    }
    for (auto& child : node) {
      Walk(deadline, client, variables, child, depth + 1, walked);
      if (walked.failure) return;
    }
    return;
  }
  if (!node.is_string()) return;
  auto prepared = PrepareSetting(deadline, client, node.get_ref<const std::string&>(), variables);
  if (!prepared) {
    walked.failure = Wrapped(prepared.error());
    return;
  }
  walked.nodes.push_back(&node);
  walked.prepared.push_back(std::move(*prepared));
}

}  // namespace

errors::Result<json::Value> ConvertVariable(context::Deadline deadline, api::Client& apiClient,
                                            std::string_view variables, json::Value config,
                                            const Evaluator& evaluate) {
  Document document = Document::Parse(variables);
  Walked walked;
  Walk(deadline, apiClient, document, config, 0, walked);

  // The step's scripts go to the evaluator together; the strings take their values in walk
  // order, so the first failing string names the error.
  std::vector<std::string> scripts;
  for (const Prepared& prepared : walked.prepared) {
    if (!prepared.value) scripts.push_back(prepared.script);
  }
  std::vector<js::Evaluation> evaluated;
  if (!scripts.empty()) evaluated = evaluate(scripts, TenantOf(document));
  size_t next = 0;
  for (size_t i = 0; i < walked.nodes.size(); ++i) {
    Prepared& prepared = walked.prepared[i];
    if (prepared.value) {
      *walked.nodes[i] = std::move(*prepared.value);
      continue;
    }
    if (next == evaluated.size()) return errors::Fail(Wrapped(errors::Error("脚本未执行")));
    auto value = FinishSetting(prepared.script, std::move(evaluated[next++]));
    if (!value) return errors::Fail(Wrapped(value.error()));
    *walked.nodes[i] = std::move(*value);
  }
  if (walked.failure) return errors::Fail(*walked.failure);
  return config;
}

}  // namespace service::flow
