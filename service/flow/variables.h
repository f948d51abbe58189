// Template variable resolution of a step's settings.
//
// Settings strings may refer to process variables, platform records, system variables and the
// current time through "${path}" template variables; every string other than a lone variable is
// then evaluated as a JavaScript expression with lodash and moment loaded. Functions here are
// safe to call from several threads at once: each evaluation has its own interpreter context.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/template.h"
#include "service/util/json/json.h"

namespace service::flow {

// The settings tree with every string resolved: every string prepared first (its variables
// replaced, platform lookups made), then the scripts through `evaluate` in one call. `variables`
// is the variables document (the job's variables as compact JSON text). Errors read
// "替换变量数据错误: …" around the first failing string's, in walk order.
errors::Result<json::Value> ConvertVariable(context::Deadline deadline, api::Client& apiClient,
                                            std::string_view variables, json::Value config,
                                            const Evaluator& evaluate = DefaultEvaluator());

}  // namespace service::flow
