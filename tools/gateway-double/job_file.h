// The gateway double's job files and record lines.
//
// A job file is a JSON array of jobs (or an object whose "jobs" member is one). A job is an object
// with the members "key" (0 or absent: assigned), "type" (default "historyData"),
// "bpmnProcessId", "elementId", "processInstanceKey", "retries" (default 3), "customHeaders" and
// "variables". "customHeaders" and "variables" may be given as JSON text or as an object; a header
// whose value is not a text (a step's "config" written as an object) is sent as its JSON text.
#pragma once

#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "tools/gateway-double/gateway_double.h"

namespace tools::gateway_double {

service::errors::Result<Job> JobFromJson(const service::json::Value& value);
service::errors::Result<std::vector<Job>> LoadJobs(const std::string& path);

// A record as one JSON object: "kind" ("completed" or "failed"), "key", and "variables" (decoded)
// or "retries" and "message".
service::json::Value RecordToJson(const Record& record);

}  // namespace tools::gateway_double
