// The special template variables whose path the variables document lacks: the current time
// ("#$time", "#$time,date"), the project's system variables ("#$systemVariable.NAME") and fields
// of platform records referred to by a record reference ("REF.#$X.FIELD…", the reference being an
// object with "id" and "_tableName").
//
// Records and system variables are read through the shared API client with the header
// {"x-request-project": project id}, each request ending by the job's deadline; nothing is
// cached. Safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/flow/path.h"
#include "service/util/json/json.h"

namespace service::flow {

// The value of the special variable `param`; `variables` is the variables document. A null
// value stands for a value that is absent (its text form is empty). Errors are the kinds'
// messages ("系统时间变量格式不正确", "配置格式不正确", "项目ID变量为空", "变量不存在", …).
errors::Result<json::Value> FindExtra(context::Deadline deadline, api::Client& apiClient,
                                      std::string_view param, std::string_view variables);

// FindExtra over an already parsed variables document.
errors::Result<json::Value> FindExtra(context::Deadline deadline, api::Client& apiClient,
                                      std::string_view param, const Document& variables);

}  // namespace service::flow
