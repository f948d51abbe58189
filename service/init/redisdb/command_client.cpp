/*
 * Turns each typed cache operation into one round trip: cmd:: builds the command line, the backend
 * carries it, and a Reply member function reads the answer as the operation's result type. Run is
 * the shared path, so an operation here is just a choice of builder and reader, and the two must
 * match the shape of the server's answer. Pipelines skip Run and get the shared backend directly.
 */
#include "service/init/redisdb/command_client.h"

namespace service::redisdb {
namespace {

// Runs `args` and reads the reply with `read` (a Reply member such as &Reply::String).
template <class Read>
auto Run(Backend& backend, const context::Context& ctx, const Args& args, Read read)
    -> decltype((std::declval<const Reply&>().*read)()) {
  // Failure can come from two layers: an error of Do itself is passed on and nothing is read,
  // while a reply that did arrive, error replies included, goes to the reader, whose verdict
  // becomes the result.
  auto reply = backend.Do(ctx, args);
  if (!reply) return std::unexpected(reply.error());
  return ((*reply).*read)();
}

}  // namespace

Result<std::string> CommandClient::Get(const context::Context& ctx, const std::string& key) {
  return Run(*backend_, ctx, cmd::Get(key), &Reply::String);
}
Result<std::string> CommandClient::HGet(const context::Context& ctx, const std::string& key,
                                        const std::string& field) {
  return Run(*backend_, ctx, cmd::HGet(key, field), &Reply::String);
}
// Optional elements keep the answer aligned with `fields`: HMGET replies with one element per
// requested field, nil where the hash lacks it.
Result<std::vector<std::optional<std::string>>> CommandClient::HMGet(
    const context::Context& ctx, const std::string& key, const std::vector<std::string>& fields) {
  return Run(*backend_, ctx, cmd::HMGet(key, fields), &Reply::OptionalStrings);
}
Result<int64_t> CommandClient::Del(const context::Context& ctx,
                                   const std::vector<std::string>& keys) {
  return Run(*backend_, ctx, cmd::Del(keys), &Reply::Int);
}
Result<int64_t> CommandClient::HDel(const context::Context& ctx, const std::string& key,
                                    const std::vector<std::string>& fields) {
  return Run(*backend_, ctx, cmd::HDel(key, fields), &Reply::Int);
}
Result<std::string> CommandClient::Set(const context::Context& ctx, const std::string& key,
                                       const std::string& value,
                                       std::chrono::milliseconds expiration) {
  return Run(*backend_, ctx, cmd::Set(key, value, expiration), &Reply::String);
}
Result<int64_t> CommandClient::HSet(const context::Context& ctx, const std::string& key,
                                    const FieldValues& values) {
  return Run(*backend_, ctx, cmd::HSet(key, values), &Reply::Int);
}
// HMSET answers with a status and not with a count as HSET does, hence the different reader for
// the same arguments.
Result<bool> CommandClient::HMSet(const context::Context& ctx, const std::string& key,
                                  const FieldValues& values) {
  return Run(*backend_, ctx, cmd::HMSet(key, values), &Reply::Flag);
}
Result<bool> CommandClient::HSetNX(const context::Context& ctx, const std::string& key,
                                   const std::string& field, const std::string& value) {
  return Run(*backend_, ctx, cmd::HSetNX(key, field, value), &Reply::Flag);
}
// The reader has to take two reply shapes: an expiration of 0 sends SETNX, answered by integer 1
// or 0, while 1500 ms sends SET with PX 1500 NX, answered by OK or nil.
Result<bool> CommandClient::SetNX(const context::Context& ctx, const std::string& key,
                                  const std::string& value, std::chrono::milliseconds expiration) {
  return Run(*backend_, ctx, cmd::SetNX(key, value, expiration), &Reply::Flag);
}
Result<std::map<std::string, std::string>> CommandClient::HGetAll(const context::Context& ctx,
                                                                  const std::string& key) {
  return Run(*backend_, ctx, cmd::HGetAll(key), &Reply::StringMap);
}
// Redis counts a key once for each time it is named, so the result can exceed the number of
// distinct keys.
Result<int64_t> CommandClient::Exists(const context::Context& ctx,
                                      const std::vector<std::string>& keys) {
  return Run(*backend_, ctx, cmd::Exists(keys), &Reply::Int);
}
std::unique_ptr<Pipeliner> CommandClient::TxPipeline() {
  return std::make_unique<Pipeliner>(backend_, true);
}
std::unique_ptr<Pipeliner> CommandClient::Pipeline() {
  return std::make_unique<Pipeliner>(backend_, false);
}
Result<std::string> CommandClient::Ping(const context::Context& ctx) {
  // The only command line here not built by cmd::, as PING has no key.
  return Run(*backend_, ctx, {"PING"}, &Reply::String);
}

}  // namespace service::redisdb
