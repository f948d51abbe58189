/*
 * Sends single commands and whole pipelines through one connection pool, and turns a failed
 * exchange into the form each caller reads: one error for a single command, one error reply per
 * command for a pipeline.
 */
#include "service/init/redisdb/redis_client.h"

#include "service/init/redisdb/pool.h"

namespace service::redisdb {
namespace {

// One server: every command and every pipeline goes through its pool.
class Server final : public Backend {
 public:
  explicit Server(PoolOptions options) : pool_(std::move(options)) {}

  errors::Result<Reply> Do(const context::Context& ctx, const Args& args) override {
    // One command gives one reply, so front() exists on success. A server error such as WRONGTYPE
    // still counts as success here and travels inside the Reply.
    auto replies = pool_.Run(ctx, {args});
    if (!replies) return errors::Fail(replies.error().error);
    return std::move(replies->front());
  }

  std::vector<Reply> RunPipeline(const context::Context& ctx, const std::vector<Args>& commands,
                                 bool transactional) override {
    auto replies = pool_.Run(ctx, transactional ? WrapInTransaction(commands) : commands);
    if (!replies) {
      // A lost connection or timeout can strike after the server ran some commands, so these error
      // replies don't prove that nothing was executed.
      return std::vector<Reply>(commands.size(), Reply::MakeError(replies.error().error.Message()));
    }
    // MULTI and EXEC bring replies of their own; the caller's count is needed to get back to one
    // per command.
    if (transactional) return UnwrapTransaction(std::move(*replies), commands.size());
    return std::move(*replies);
  }

  errors::Result<void> Close() override { return pool_.Close(); }

 private:
  Pool pool_;
};

}  // namespace

Result<std::shared_ptr<RedisClient>> RedisClient::Make(const Options& options) {
  if (options.addrs.empty()) return errors::Fail("redis: no server address configured");
  PoolOptions pool{.addr = options.addrs.front(),
                   .password = options.password,
                   .size = options.pool_size,
                   .timeouts = options.timeouts};
  return std::shared_ptr<RedisClient>(new RedisClient(std::make_shared<Server>(std::move(pool))));
}

}  // namespace service::redisdb
