// The flow-step runner: runs one activated job through the generic step protocol — read the
// step's settings from the custom header "config" and the project id from the variable
// "#project", resolve the settings' template variables, hand both to the step's handler, and
// complete the job with the handler's result stored under the job's element id, or fail it with
// the error text and one retry fewer.
//
// The runner keeps no state: every call owns its headers, variables and settings. The deadline
// bounds only the complete and fail commands. Safe to call from several threads at once as long
// as the handler is.
#pragma once

#include <functional>
#include <string>

#include <fmt/format.h>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/template.h"
#include "service/init/zeebe/job.h"
#include "service/init/zeebe/job_client.h"
#include "service/metrics/metrics.h"
#include "service/util/json/json.h"

namespace service::flow {

// A step handler: (project id, resolved settings) → a JSON object to store under the step's
// element id (null or an empty object stores nothing), or an error.
using Handler = std::function<errors::Result<json::Value>(const std::string& projectId,
                                                          const json::Value& settings)>;

// Runs `job` to completion or failure; failures are logged and reported to the engine. A fault
// inside the handler fails the job, never the process. The job is counted in the service's metrics
// as completed or failed (with the reason), with its duration.
void Flow(context::Deadline deadline, zeebe::JobClient& client, const zeebe::Job& job,
          api::Client& apiClient, const Handler& handler);

// The steps up to and including the completion, settings scripts through `evaluate`; the first
// failing step's error.
errors::Result<void> flowHandler(context::Deadline deadline, zeebe::JobClient& client,
                                 const zeebe::Job& job, api::Client& apiClient,
                                 const Handler& handler,
                                 const Evaluator& evaluate = DefaultEvaluator());

// Names the cause should the job running on this thread fail: called by a step that knows more
// than the runner (a script that hit its limit, a platform request that failed). Without a note
// a failure is counted by the step that failed.
void NoteFailure(metrics::FailReason reason);

// Fails `job` with `message` as it stands and the job's retries minus one. Error:
// "fail job <key>: <cause>".
errors::Result<void> FailJob(context::Deadline deadline, zeebe::JobClient& client,
                             const zeebe::Job& job, const std::string& message);

// FailJob with the message made from `format` and `args`.
template <class... Args>
errors::Result<void> FailJob(context::Deadline deadline, zeebe::JobClient& client,
                             const zeebe::Job& job, fmt::format_string<Args...> format,
                             Args&&... args) {
  return FailJob(deadline, client, job, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace service::flow
