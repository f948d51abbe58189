// The command operations of `Client`, written once over a Backend: each builds its command
// line (commands.h), runs it and reads the reply with the operation's typed reader. The two
// clients differ only in their backend.
//
// Thread-safety: holds nothing but the shared backend, which is safe for concurrent use.
#pragma once

#include <memory>

#include "service/init/redisdb/backend.h"
#include "service/init/redisdb/client.h"

namespace service::redisdb {

class CommandClient : public Client {
 public:
  explicit CommandClient(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  Result<std::string> Get(const context::Context& ctx, const std::string& key) override;
  Result<std::string> HGet(const context::Context& ctx, const std::string& key,
                           const std::string& field) override;
  Result<std::vector<std::optional<std::string>>> HMGet(
      const context::Context& ctx, const std::string& key,
      const std::vector<std::string>& fields) override;
  Result<int64_t> Del(const context::Context& ctx, const std::vector<std::string>& keys) override;
  Result<int64_t> HDel(const context::Context& ctx, const std::string& key,
                       const std::vector<std::string>& fields) override;
  Result<std::string> Set(const context::Context& ctx, const std::string& key,
                          const std::string& value, std::chrono::milliseconds expiration) override;
  Result<int64_t> HSet(const context::Context& ctx, const std::string& key,
                       const FieldValues& values) override;
  Result<bool> HMSet(const context::Context& ctx, const std::string& key,
                     const FieldValues& values) override;
  Result<bool> HSetNX(const context::Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value) override;
  Result<bool> SetNX(const context::Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration) override;
  Result<std::map<std::string, std::string>> HGetAll(const context::Context& ctx,
                                                     const std::string& key) override;
  Result<int64_t> Exists(const context::Context& ctx,
                         const std::vector<std::string>& keys) override;
  std::unique_ptr<Pipeliner> TxPipeline() override;
  std::unique_ptr<Pipeliner> Pipeline() override;

  // Any command; the reply as the server gave it (error replies included).
  Result<Reply> Do(const context::Context& ctx, const Args& args) {
    return backend_->Do(ctx, args);
  }
  // PONG, or why the server could not be reached.
  Result<std::string> Ping(const context::Context& ctx);
  // Closes all pooled connections; an error when already closed.
  Result<void> Close() { return backend_->Close(); }

 protected:
  std::shared_ptr<Backend> backend_;
};

}  // namespace service::redisdb
