/*
 * Collects commands for one runner; a command's index is the queue size before its push,
 * restarting at 0 after each Exec.
 */
#include "service/init/redisdb/pipeliner.h"

namespace service::redisdb {

size_t Pipeliner::Do(Args args) {
  commands_.push_back(std::move(args));
  return commands_.size() - 1;
}

std::vector<Reply> Pipeliner::Exec(const context::Context& ctx) {
  std::vector<Args> commands;
  commands.swap(commands_);
  if (commands.empty()) return {};
  return runner_->RunPipeline(ctx, commands, transactional_);
}

}  // namespace service::redisdb
