/*
 * Turns a settings string into a JSON value in two stages: placeholders are replaced from the
 * variables document or through FindExtra, then what is not yet a value goes to an evaluator as a
 * script. PrepareSetting does the first stage, choosing a route by the number of placeholders; its
 * Prepared holds either a value, which skips evaluation, or a script whose outcome FinishSetting
 * judges. A script error falls back to the script text, while an errors::Error fails the setting.
 */
#include "service/flow/template.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "service/flow/find_extra.h"
#include "service/flow/flow.h"
#include "service/flow/js/engine.h"
#include "service/flow/js/literal.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"

namespace service::flow {
namespace {

using errors::Fail;
using Result = errors::Result<json::Value>;
using PreparedResult = errors::Result<Prepared>;

// Every non-overlapping match of the template pattern, left to right.
std::vector<std::string> Matches(std::string_view text) {
  std::vector<std::string> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t at = 0;
  while (at <= text.size() &&
         Reg().Match(input, at, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    found.emplace_back(match.data(), match.size());
    // Resuming right after the match keeps matches apart; a match has at least four characters, so
    // `at` grows and the loop ends.
    at = static_cast<size_t>(match.data() - text.data()) + match.size();
  }
  return found;
}

// `text` with every occurrence of `from` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a value that itself contains `from` is not
  // expanded again and cannot loop forever.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `match` with every "${" and "}" removed (the pattern "(\${|})").
std::string StripDelimiters(std::string_view match) {
  // Unlike TrimSymbol this drops only whole "${" pairs, so "${$count}" gives "$count" here and
  // "count" there.
  static const re2::RE2 delimiters(R"((\$\{|\}))");
  std::string path(match);
  re2::RE2::GlobalReplace(&path, delimiters, "");
  return path;
}

// A script's text, or its value when it is a lone literal (as the engine itself would answer it).
Prepared ScriptOrLiteral(std::string script) {
  const auto started = std::chrono::steady_clock::now();
  if (auto literal = js::internal::EvaluateLiteral(script)) {
    metrics::ScriptEvaluated(metrics::ScriptPath::kLiteral, metrics::ScriptOutcome::kValue,
                             metrics::Since(started));
    return {std::move(*literal), {}};
  }
  return {std::nullopt, std::move(script)};
}

// A lone template variable: its value, typed when it is the whole string.
PreparedResult ResolveOne(context::Deadline deadline, api::Client& client, std::string_view text,
                          const std::string& match, const Document& variables) {
  std::string path = TrimSymbol(match);
  json::Value value;
  if (const json::Value* found = variables.Find(path)) {
    value = *found;
  } else if (path.find("#$") == std::string::npos) {
    // Only a path containing "#$" goes on to FindExtra; a plain missing name ends here without a
    // lookup.
    return Fail("变量值不存在");
  } else {
    auto extra = FindExtra(deadline, client, path, variables);
    if (!extra) return Fail(fmt::format("查询数据库数据错误: {}", extra.error().Message()));
    value = std::move(*extra);
  }
  // A match of the whole string keeps the type: with count 3, "${count}" gives the number at once,
  // while " ${count}" becomes the text " 3" and goes on to the literal check.
  if (text == match) return Prepared{std::move(value), {}};
  return ScriptOrLiteral(ReplaceAll(std::string(text), match, TextOf(value)));
}

// No or several template variables: all replaced by their text forms, then evaluated.
PreparedResult ResolveMany(context::Deadline deadline, api::Client& client, std::string_view text,
                           const std::vector<std::string>& matches, const Document& variables) {
  std::string current(text);
  for (const auto& match : matches) {
    std::string path = StripDelimiters(match);
    std::string replacement;
    if (const json::Value* found = variables.Find(path)) {
      replacement = TextOf(*found);
    } else {
      // There is no "#$" check on this route: each missing path goes to FindExtra, and its error
      // is passed on without the prefix ResolveOne adds.
      auto extra = FindExtra(deadline, client, path, variables);
      if (!extra) return Fail(extra.error());
      replacement = TextOf(*extra);
    }
    // Replaces every occurrence at once, so a repeated placeholder is looked up again on its
    // second turn but finds nothing left to replace.
    current = ReplaceAll(std::move(current), match, replacement);
  }
  return ScriptOrLiteral(std::move(current));
}

}  // namespace

const re2::RE2& Reg() {
  // The pattern needs one character inside, so "${}" stays text, and the match ends at the first
  // "}" after that character: "${{count}}" matches as "${{count}" and leaves a "}".
  static const re2::RE2 pattern(R"(\$\{(.+?)\})");
  return pattern;
}

std::string TrimSymbol(std::string_view s) {
  size_t begin = s.find_first_not_of("${");
  if (begin == std::string_view::npos) return "";
  size_t end = s.find_last_not_of('}');
  // `end` is at least begin - 1, since what precedes `begin` holds no "}"; for "${}}" begin is 2
  // and end is 1, giving length 0. With only "}" characters, end + 1 wraps to 0.
  return std::string(s.substr(begin, end + 1 - begin));
}

namespace {

using metrics::ScriptOutcome;

// A limit error is one of the engine's two limit texts; any other error means no evaluator.
ScriptOutcome OutcomeOf(const js::Outcome& outcome) {
  if (std::holds_alternative<json::Value>(outcome)) return ScriptOutcome::kValue;
  if (std::holds_alternative<js::ScriptError>(outcome)) return ScriptOutcome::kScriptError;
  const std::string& text = std::get<errors::Error>(outcome).Message();
  return text.starts_with("脚本执行超时(") || text.starts_with("脚本内存超限(")
             ? ScriptOutcome::kLimit
             : ScriptOutcome::kError;
}

}  // namespace

std::string TenantOf(const Document& variables) {
  const json::Value* project = variables.Find("#project");
  return project ? TextOf(*project) : std::string();
}

const Evaluator& DefaultEvaluator() {
  static const Evaluator evaluate = [](const std::vector<std::string>& scripts,
                                       std::string_view tenant) -> std::vector<js::Evaluation> {
    auto engine = js::Default();
    // An engine failure becomes a single evaluation holding the error, however many scripts were
    // asked for, so the caller meets it as the first script's outcome.
    if (!engine) return {{engine.error()}};
    return (*engine)->EvaluateAllFor(tenant, scripts);
  };
  return evaluate;
}

Evaluator OneByOne(std::function<js::Outcome(std::string_view, std::string_view)> each) {
  return
      [each = std::move(each)](const std::vector<std::string>& scripts, std::string_view tenant) {
        std::vector<js::Evaluation> done;
        for (const std::string& script : scripts) {
          done.push_back({each(script, tenant)});
          // A ScriptError does not stop the run, only an errors::Error does, so the result can be
          // shorter than `scripts` and then ends with that error.
          if (std::holds_alternative<errors::Error>(done.back().outcome)) break;
        }
        return done;
      };
}

PreparedResult PrepareSetting(context::Deadline deadline, api::Client& apiClient,
                              std::string_view templateModelString, const Document& variables) {
  auto matches = Matches(templateModelString);
  // Occurrences are counted, not distinct names: "${count}${count}" is two matches and takes the
  // text route, giving "33".
  if (matches.size() == 1) {
    return ResolveOne(deadline, apiClient, templateModelString, matches[0], variables);
  }
  return ResolveMany(deadline, apiClient, templateModelString, matches, variables);
}

Result FinishSetting(const std::string& script, js::Evaluation evaluation) {
  const ScriptOutcome kind = OutcomeOf(evaluation.outcome);
  metrics::ScriptEvaluated(metrics::ScriptPath::kEvaluator, kind, evaluation.took);
  if (auto* value = std::get_if<json::Value>(&evaluation.outcome)) return std::move(*value);
  if (auto* failed = std::get_if<js::ScriptError>(&evaluation.outcome)) {
    logger::Warnf("执行js错误: {}", failed->message);
    // `script` is the text after replacement, so "${name}-1" comes back as "pump-1".
    return json::Value(script);
  }
  if (kind == ScriptOutcome::kLimit) NoteFailure(metrics::FailReason::kScriptLimit);
  return Fail(std::get<errors::Error>(evaluation.outcome));
}

namespace {

// The value of one prepared string, its script evaluated alone.
Result Evaluated(Prepared prepared, std::string_view tenant, const Evaluator& evaluate) {
  if (prepared.value) return std::move(*prepared.value);
  std::vector<js::Evaluation> done = evaluate({prepared.script}, tenant);
  if (done.empty()) return Fail("脚本未执行");
  return FinishSetting(prepared.script, std::move(done.front()));
}

}  // namespace

Result EvaluateScript(std::string_view text, std::string_view tenant, const Evaluator& evaluate) {
  return Evaluated(ScriptOrLiteral(std::string(text)), tenant, evaluate);
}

Result TemplateVariableFlowBytes(context::Deadline deadline, api::Client& apiClient,
                                 std::string_view templateModelString, const Document& variables,
                                 const Evaluator& evaluate) {
  auto prepared = PrepareSetting(deadline, apiClient, templateModelString, variables);
  if (!prepared) return Fail(prepared.error());
  return Evaluated(std::move(*prepared), TenantOf(variables), evaluate);
}

Result TemplateVariableFlowBytes(context::Deadline deadline, api::Client& apiClient,
                                 std::string_view templateModelString,
                                 std::string_view variablesBytes, const Evaluator& evaluate) {
  // Parses the text on each call, so resolving many strings against the same variables is cheaper
  // through the Document overload. The temporary document lives until the call returns.
  return TemplateVariableFlowBytes(deadline, apiClient, templateModelString,
                                   Document::Parse(variablesBytes), evaluate);
}

}  // namespace service::flow
