// Resolution of one settings string: its "${path}" template variables are replaced by values
// from the variables document (or by the special kinds of find_extra.h), and the text is then
// evaluated as a JavaScript expression with lodash and moment loaded. A string that is a lone
// template variable gives the variable's typed value without evaluation; a text that does not
// evaluate stays text (a warning "执行js错误: …" is logged).
//
// Scripts go to an `Evaluator`: the process-wide engine (js/engine.h) unless the caller hands in
// another (tests and fuzz targets hand in a fast fake). A step's settings are resolved in two
// passes (variables.h): every string prepared (its variables replaced, platform lookups made),
// then the step's scripts evaluated together in one request.
//
// The patterns are compiled once and only read afterwards; every function is safe to call from
// several threads (an evaluator handed in must be too).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/js/outcome.h"
#include "service/flow/path.h"
#include "service/util/json/json.h"

namespace service::flow {

// Evaluates a step's settings scripts of a tenant (the job's project, the text form of "#project")
// in order, each from the pristine state: one evaluation per script (its value, a script error,
// or a limit error), ending after the first error, whose later scripts are not run.
using Evaluator = std::function<std::vector<js::Evaluation>(const std::vector<std::string>& scripts,
                                                            std::string_view tenant)>;

// The evaluator of the process-wide engine (js::Default()); fails when the engine cannot start.
const Evaluator& DefaultEvaluator();

// An Evaluator that hands each script to `each` in turn (fakes in tests and fuzz targets).
Evaluator OneByOne(
    std::function<js::Outcome(std::string_view script, std::string_view tenant)> each);

// A settings string on its way to its value: its value already (a lone template variable, a lone
// literal), or the script to evaluate for it.
struct Prepared {
  std::optional<json::Value> value;
  std::string script;  // when there is no value yet
};

// `templateModelString` with its template variables replaced (platform lookups made). Errors as
// TemplateVariableFlowBytes, except the script limits.
errors::Result<Prepared> PrepareSetting(context::Deadline deadline, api::Client& apiClient,
                                        std::string_view templateModelString,
                                        const Document& variables);

// The value of the prepared `script` from its evaluation: the script's text when it threw (the
// warning "执行js错误: …" is logged). Errors: the script limits, or no evaluator.
errors::Result<json::Value> FinishSetting(const std::string& script, js::Evaluation evaluation);

// The project whose kept script contexts serve a job: the text form of "#project".
std::string TenantOf(const Document& variables);

// The template pattern "\${(.+?)}": "${", the shortest run of one or more characters other
// than a line feed, "}".
const re2::RE2& Reg();

// `s` without its leading "$" and "{" characters and its trailing "}" characters.
std::string TrimSymbol(std::string_view s);

// The resolved value of the settings string `templateModelString`; `variablesBytes` is the
// variables document. Errors: "变量值不存在", "查询数据库数据错误: …", a special kind's message,
// or a script limit ("脚本执行超时(…ms)", "脚本内存超限(…MB)").
errors::Result<json::Value> TemplateVariableFlowBytes(
    context::Deadline deadline, api::Client& apiClient, std::string_view templateModelString,
    std::string_view variablesBytes, const Evaluator& evaluate = DefaultEvaluator());

// TemplateVariableFlowBytes over an already parsed variables document.
errors::Result<json::Value> TemplateVariableFlowBytes(
    context::Deadline deadline, api::Client& apiClient, std::string_view templateModelString,
    const Document& variables, const Evaluator& evaluate = DefaultEvaluator());

// The value of the expression `text` of `tenant` as `evaluate` gives it (the engine's: with lodash
// and moment loaded); `text` itself when it does not evaluate (the warning "执行js错误: …" is
// logged). Errors: the script limits only.
errors::Result<json::Value> EvaluateScript(std::string_view text, std::string_view tenant,
                                           const Evaluator& evaluate = DefaultEvaluator());

}  // namespace service::flow
