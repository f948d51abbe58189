// The commands a job handler sends back for its job. The workflow client implements it and hands
// itself to every handler call; implementations are safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::zeebe {

class JobClient {
 public:
  virtual ~JobClient() = default;

  // Completes job `key` with `variables` (a JSON object text), sent under `deadline`; a gateway
  // that cannot be reached is waited for until then. The error carries the gateway's status
  // ("rpc error: code = NotFound desc = …", "rpc error: code = DeadlineExceeded desc = …").
  virtual errors::Result<void> CompleteJob(context::Deadline deadline, int64_t key,
                                           const std::string& variables) = 0;

  // Fails job `key`, leaving it `retries` retries and `message` as its error message, sent under
  // `deadline`. Errors as CompleteJob.
  virtual errors::Result<void> FailJob(context::Deadline deadline, int64_t key, int32_t retries,
                                       const std::string& message) = 0;
};

}  // namespace service::zeebe
