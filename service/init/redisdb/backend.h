// What the clients run commands on: one server's pool, or the cluster router. Internal to the
// package. Implementations are safe for concurrent use.
#pragma once

#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/pipeliner.h"
#include "service/init/redisdb/reply.h"

namespace service::redisdb {

class Backend : public PipelineRunner {
 public:
  // The server's reply to one command (an error reply included), or why it could not be had.
  virtual errors::Result<Reply> Do(const context::Context& ctx, const Args& args) = 0;
  // Closes every pooled connection; calls made afterwards fail with "redis: client is closed".
  virtual errors::Result<void> Close() = 0;
};

// MULTI, the commands, EXEC.
std::vector<Args> WrapInTransaction(const std::vector<Args>& commands);
// The replies of `count` transaction commands from the replies to WrapInTransaction's commands.
std::vector<Reply> UnwrapTransaction(std::vector<Reply> replies, size_t count);

}  // namespace service::redisdb
