/*
 * Carries a job from its raw JSON headers and variables to a complete command, stopping at the
 * first step that fails. Flow and flowHandler both go through GuardedSteps, which turns exceptions
 * into errors, and on to RunSteps, which does the work. flowHandler just returns the outcome,
 * whereas Flow also logs it, counts it and sends the fail command. Two things travel beside the
 * error to classify a failure: the stage, which RunSteps updates through a reference, and an
 * optional note kept per thread.
 */
#include "service/flow/flow.h"

#include <chrono>
#include <exception>
#include <optional>

#include "service/flow/path.h"
#include "service/flow/variables.h"
#include "service/logger/logger.h"

namespace service::flow {
namespace {

using metrics::FailReason;

// The cause noted for the job this thread runs; reset at the start of each job.
thread_local std::optional<FailReason> noted_failure;

// A JSON object of texts; null reads as an object without members (so it has no "config");
// anything else is an error naming what was found.
errors::Result<json::Value> DecodeHeaders(const std::string& text) {
  auto headers = json::Unmarshal(text);
  if (!headers) return errors::Fail(headers.error());
  if (headers->is_null()) return json::Value::object();
  if (!headers->is_object())
    return errors::Fail(
        fmt::format("cannot decode a JSON {} as an object of texts", headers->type_name()));
  for (const auto& [name, value] : headers->items())
    if (!value.is_string())
      return errors::Fail(fmt::format("cannot decode a JSON {} as the text of header {:?}",
                                      value.type_name(), name));
  return headers;
}

// A JSON object; null reads as an object without members.
errors::Result<json::Value> DecodeVariables(const std::string& text) {
  auto variables = json::Unmarshal(text);
  if (!variables) return errors::Fail(variables.error());
  if (variables->is_null()) return json::Value::object();
  if (!variables->is_object())
    return errors::Fail(
        fmt::format("cannot decode a JSON {} as an object", variables->type_name()));
  return variables;
}

// The cause is folded into the new text and not attached, so its code, status and stack are not
// carried on. The format is checked only at run time and needs one placeholder for the cause.
errors::Error Wrap(std::string_view format, const errors::Error& cause) {
  return errors::Error(fmt::format(fmt::runtime(format), cause.Message()));
}

// The handler's answer, with a fault inside it turned into an error.
errors::Result<json::Value> CallHandler(const Handler& handler, const std::string& projectId,
                                        const json::Value& settings) {
  // Faults are caught here, ahead of the wider guard in GuardedSteps, so that the message names
  // the handler. The second clause covers thrown objects that do not derive from std::exception.
  try {
    return handler(projectId, settings);
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("处理器异常: {}", e.what()));
  } catch (...) {
    return errors::Fail("处理器异常: 未知错误");
  }
}

// The steps; `stage` follows them, so that a failure is counted by the step it came from.
errors::Result<void> RunSteps(context::Deadline deadline, zeebe::JobClient& client,
                              const zeebe::Job& job, api::Client& apiClient, const Handler& handler,
                              FailReason& stage, const Evaluator& evaluate) {
  const int64_t key = job.Key;
  // The variable belongs to the caller, so its last value survives when an exception leaves this
  // function. Each assignment must therefore come before the work it stands for.
  stage = FailReason::kSettings;

  auto headers = DecodeHeaders(job.CustomHeaders);
  if (!headers) return errors::Fail(Wrap("获取header错误: {}", headers.error()));
  auto config = headers->find("config");
  if (config == headers->end()) return errors::Fail("未找到配置字段");
  const bool debug = logger::GetLevel() >= logger::DebugLevel;  // spare the texts when not logged
  if (debug) logger::Debugf("流程 [{}] 头数据: {}", job.BpmnProcessId, json::Marshal(*headers));

  auto variables = DecodeVariables(job.Variables);
  if (!variables) return errors::Fail(Wrap("获取变量错误: {}", variables.error()));
  // Taken before the handler's result is added, so the templates are resolved against the
  // variables as the job delivered them.
  const std::string document = json::Marshal(*variables);
  logger::Debugf("流程 [{}] 变量数据: {}", job.BpmnProcessId, document);
  const json::Value* project = Document::Lookup(*variables, "#project");
  if (project == nullptr) return errors::Fail("未找到项目ID");
  const std::string projectId = TextOf(*project);

  // get<std::string>() relies on DecodeHeaders having rejected headers whose values are not texts.
  // The header's text is itself JSON and is parsed a second time here.
  auto settings = json::Unmarshal(config->get<std::string>());
  if (!settings) return errors::Fail(Wrap("转换配置信息错误: {}", settings.error()));

  stage = FailReason::kResolution;
  auto resolved = ConvertVariable(deadline, apiClient, document, std::move(*settings), evaluate);
  if (!resolved) return errors::Fail(Wrap("变量替换错误: {}", resolved.error()));
  if (debug) logger::Debugf("处理后的数据: {}", json::Marshal(*resolved));

  stage = FailReason::kHandler;
  auto result = CallHandler(handler, projectId, *resolved);
  if (!result) return errors::Fail(Wrap("处理结果错误: {}", result.error()));
  // The result is stored under the element id and replaces a variable of that name. With element
  // id "step1" and result {"a":1}, the payload gains "step1":{"a":1}; a null, an empty object or a
  // non-object leaves the variables as they were.
  if (result->is_object() && !result->empty()) (*variables)[job.ElementId] = std::move(*result);

  std::string payload;
  try {
    // The payload holds the full set of variables, not just the new entry. A throw here still
    // finds the stage at kHandler, so without a note it is counted against the handler.
    payload = json::Marshal(*variables);
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("创建请求错误: {}", e.what()));
  }
  // Set only once the payload exists, so kGateway covers the sending and not the preparation.
  stage = FailReason::kGateway;
  if (auto sent = client.CompleteJob(deadline, key, payload); !sent)
    return errors::Fail(Wrap("发请求错误: {}", sent.error()));
  return {};
}

errors::Result<void> GuardedSteps(context::Deadline deadline, zeebe::JobClient& client,
                                  const zeebe::Job& job, api::Client& apiClient,
                                  const Handler& handler, FailReason& stage,
                                  const Evaluator& evaluate) {
  // Bad data can make a library throw anywhere on the way; it fails this job only.
  try {
    return RunSteps(deadline, client, job, apiClient, handler, stage, evaluate);
  } catch (const std::exception& e) {
    return errors::Fail(fmt::format("任务执行异常: {}", e.what()));
  } catch (...) {
    return errors::Fail("任务执行异常: 未知错误");
  }
}

}  // namespace

// A later note overwrites an earlier one. The note is thread-local, so it must be made on the
// thread that runs Flow; one made on another thread is not seen.
void NoteFailure(FailReason reason) { noted_failure = reason; }

errors::Result<void> flowHandler(context::Deadline deadline, zeebe::JobClient& client,
                                 const zeebe::Job& job, api::Client& apiClient,
                                 const Handler& handler, const Evaluator& evaluate) {
  // Required by GuardedSteps but dropped afterwards: this entry point returns the error and leaves
  // reporting and counting to its caller.
  FailReason stage = FailReason::kSettings;
  return GuardedSteps(deadline, client, job, apiClient, handler, stage, evaluate);
}

errors::Result<void> FailJob(context::Deadline deadline, zeebe::JobClient& client,
                             const zeebe::Job& job, const std::string& message) {
  // The engine is told the number of retries left, so a job that arrives with 3 is sent back with
  // 2. At 0 Zeebe raises an incident instead of offering the job again.
  if (auto sent = client.FailJob(deadline, job.Key, job.Retries - 1, message); !sent)
    return errors::Fail(fmt::format("fail job {}: {}", job.Key, sent.error().Message()));
  return {};
}

void Flow(context::Deadline deadline, zeebe::JobClient& client, const zeebe::Job& job,
          api::Client& apiClient, const Handler& handler) {
  // A steady clock keeps the measured duration right even if the system time is changed while the
  // job runs.
  const auto started = std::chrono::steady_clock::now();
  noted_failure.reset();
  FailReason stage = FailReason::kSettings;
  auto done = GuardedSteps(deadline, client, job, apiClient, handler, stage, DefaultEvaluator());
  if (done) {
    metrics::JobCompleted(metrics::Since(started));
    logger::Debugf("执行任务 [{}] 成功", job.BpmnProcessId);
    return;
  }
  // A note outranks the stage: if a step leaves one while the settings are being resolved, the
  // failure is counted under the noted reason instead of kResolution.
  const FailReason reason = noted_failure.value_or(stage);
  noted_failure.reset();
  // Refers into `done`, which stays alive until the function ends.
  const std::string& message = done.error().Message();
  logger::Errorf("流程 [{}] {}", job.BpmnProcessId, message);
  if (auto failed = FailJob(deadline, client, job, message); !failed)
    logger::Errorf("流程 [{}] 失败请求错误: {}", job.BpmnProcessId, failed.error().Message());
  // Counted even if the fail command did not get through, and the duration includes the time spent
  // sending it.
  metrics::JobFailed(reason, metrics::Since(started));
}

}  // namespace service::flow
