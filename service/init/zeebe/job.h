// An activated job as the gateway hands it to a worker: the members of the gateway protocol's
// ActivatedJob, as plain values. A Job is a value owned by whoever holds it; safe to copy between
// threads.
#pragma once

#include <cstdint>
#include <string>

namespace service::zeebe {

struct Job {
  int64_t Key = 0;  // the key of the complete and fail commands
  std::string Type;
  int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  int32_t ProcessDefinitionVersion = 0;
  int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON object of texts
  std::string Worker;
  int32_t Retries = 0;
  int64_t Deadline = 0;   // Unix ms at which the activation runs out
  std::string Variables;  // JSON object
  std::string TenantId;
};

}  // namespace service::zeebe
