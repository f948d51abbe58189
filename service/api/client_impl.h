// The one implementation of `Client` (see client.h for the contract), visible to this package's
// own files, tests and benchmarks.
//
// Guarding: the token table (shared with every view made by WithDeadline) has its own mutex,
// held only to look at or change the table, never across the cache read; a per-project read
// lock lets one cache read per project be in flight, and lookups of that project wait for it
// (until their deadline) and take what it stored. `cli_`, `headers_`, `cfg_`, `options_` and
// `deadline_` are fixed at construction and read without locking. Requests run in parallel.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/api/client.h"

namespace service::api {

struct ClientOptions {
  // False opens a fresh connection for every request (measures what keep-alive saves).
  bool ReuseConnections = true;
};

// A client as NewClient makes it, with transport options.
std::shared_ptr<Client> NewClientWithOptions(std::shared_ptr<redisdb::Client> cli, Config cfg,
                                             ClientOptions options);

// The JSON text of `value`; fails as the platform's writer does on a number that is not finite.
Result<std::string> EncodeJSON(const json::Value& value);

// The paths of one resource of the family: its base and where FindById reads.
struct ResourcePaths {
  std::string_view base;
  std::string_view read;
};
namespace resource {
#define QUILLET_API_RESOURCE_PATHS(Name, base_path, read_path, shape) \
  inline constexpr ResourcePaths Name{base_path, read_path};
QUILLET_API_RESOURCES(QUILLET_API_RESOURCE_PATHS)
#undef QUILLET_API_RESOURCE_PATHS
}  // namespace resource

// Bodies of the resource operations by kind (argument names as in the signatures).
#define QUILLET_API_BODY_Query(Name) \
  { return CallWithQuery("GET", resource::Name.base, {}, query, headers, {}, result); }
#define QUILLET_API_BODY_ById(Name) \
  { return CallAt("GET", JoinSegments(resource::Name.read, {id}), {}, headers, {}, result); }
#define QUILLET_API_BODY_Save(Name) \
  { return Call("POST", resource::Name.base, {}, headers, data, result); }
#define QUILLET_API_BODY_Del(Name) \
  { return CallAt("DELETE", JoinSegments(resource::Name.base, {id}), {}, headers, {}, result); }
#define QUILLET_API_BODY_Update(Name) \
  { return CallAt("PATCH", JoinSegments(resource::Name.base, {id}), {}, headers, data, result); }
#define QUILLET_API_BODY_Replace(Name) \
  { return CallAt("PUT", JoinSegments(resource::Name.base, {id}), {}, headers, data, result); }
#define QUILLET_API_BODY_UpdateAll(Name) \
  { return Call("PATCH", resource::Name.base, {}, headers, data, result); }
#define QUILLET_API_BODY_ReplaceAll(Name) \
  { return Call("PUT", resource::Name.base, {}, headers, data, result); }
#define QUILLET_API_IMPL(kind, Name) override QUILLET_API_BODY_##kind(Name)
#define QUILLET_API_DEFINE_RESOURCE(Name, base_path, read_path, shape) \
  QUILLET_API_SHAPE_##shape(QUILLET_API_SIG, Name, QUILLET_API_IMPL)

class ClientImpl final : public Client {
 public:
  ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options);
  // A view of `base` that shares its token table, bounded by `deadline`.
  ClientImpl(const ClientImpl& base, context::Deadline deadline);

  std::shared_ptr<Client> WithDeadline(context::Deadline deadline) const override;
  Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  Result<void> Get(const URL& url, Headers& headers, json::Value& result) override;
  Result<void> Post(const URL& url, Headers& headers, Body data, json::Value& result) override;
  Result<void> Put(const URL& url, Headers& headers, Body data, json::Value& result) override;
  Result<void> Patch(const URL& url, Headers& headers, Body data, json::Value& result) override;
  Result<void> Delete(const URL& url, Headers& headers, json::Value& result) override;
  ResponseResult GetResp(const URL& url, Headers& headers, json::Value& result) override;
  ResponseResult PostResp(const URL& url, Headers& headers, Body data,
                          json::Value& result) override;
  ResponseResult PutResp(const URL& url, Headers& headers, Body data, json::Value& result) override;
  ResponseResult PatchResp(const URL& url, Headers& headers, Body data,
                           json::Value& result) override;
  ResponseResult DeleteResp(const URL& url, Headers& headers, json::Value& result) override;

  Result<void> PostQuery(Headers& headers, const json::Value& query, json::Value& result) override;
  Result<void> GetQuery(Headers& headers, const json::Value& query, json::Value& result) override;
  Result<void> PostLatest(Headers& headers, const json::Value& query, json::Value& result) override;
  Result<void> GetLatest(Headers& headers, const json::Value& query, json::Value& result) override;
  Result<void> ChangeCommand(Headers& headers, const std::string& id, const json::Value& data,
                             json::Value& result) override;
  Result<void> FindTagsById(Headers& headers, const std::string& id, json::Value& result) override;
  Result<void> FindGatewayByType(Headers& headers, const std::string& typeName,
                                 json::Value& result) override;
  StatusResult FindFlowTaskById(Headers& headers, const std::string& id,
                                json::Value& result) override;
  Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                   const std::string& serviceId) override;
  StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                const json::Value& query, json::Value& result) override;

  QUILLET_API_RESOURCES(QUILLET_API_DEFINE_RESOURCE)

  Result<void> FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                             json::Value& result) override {
    return CallWithQuery("GET", kWarn, Archive(archive), query, headers, {}, result);
  }
  Result<void> FindWarnById(Headers& headers, const std::string& id, bool archive,
                            json::Value& result) override {
    return CallAt("GET", JoinSegments(kWarn, {id}), Archive(archive), headers, {}, result);
  }
  Result<void> SaveWarn(Headers& headers, const json::Value& data, bool archive,
                        json::Value& result) override {
    return Call("POST", kWarn, Archive(archive), headers, data, result);
  }
  Result<void> DelWarnById(Headers& headers, const std::string& id, bool archive,
                           json::Value& result) override {
    return CallAt("DELETE", JoinSegments(kWarn, {id}), Archive(archive), headers, {}, result);
  }
  Result<void> UpdateWarnById(Headers& headers, const std::string& id, bool archive,
                              const json::Value& data, json::Value& result) override {
    return CallAt("PATCH", JoinSegments(kWarn, {id}), Archive(archive), headers, data, result);
  }
  Result<void> ReplaceWarnById(Headers& headers, const std::string& id, bool archive,
                               const json::Value& data, json::Value& result) override {
    return CallAt("PUT", JoinSegments(kWarn, {id}), Archive(archive), headers, data, result);
  }

  Result<void> FindExtQuery(Headers& headers, const std::string& tableName,
                            const json::Value& query, json::Value& result) override {
    return CallWithQueryAt("GET", JoinSegments(kExt, {tableName}), {}, query, headers, {}, result);
  }
  Result<void> FindExtById(Headers& headers, const std::string& tableName, const std::string& id,
                           json::Value& result) override {
    return CallAt("GET", JoinSegments(kExt, {tableName, id}), {}, headers, {}, result);
  }
  Result<void> SaveExt(Headers& headers, const std::string& tableName, const json::Value& data,
                       json::Value& result) override {
    return CallAt("POST", JoinSegments(kExt, {tableName}), {}, headers, data, result);
  }
  Result<void> SaveManyExt(Headers& headers, const std::string& tableName, const json::Value& data,
                           json::Value& result) override {
    return CallAt("POST", JoinSegments(kExt, {tableName}, "many"), {}, headers, data, result);
  }
  Result<void> DelExtById(Headers& headers, const std::string& tableName, const std::string& id,
                          json::Value& result) override {
    return CallAt("DELETE", JoinSegments(kExt, {tableName, id}), {}, headers, {}, result);
  }
  Result<void> DelExtAll(Headers& headers, const json::Value& tableName,
                         json::Value& result) override {
    return CallAt("DELETE", JoinSegments(kExt, {json::TextForm(tableName)}), {}, headers, {},
                  result);
  }
  Result<void> DelManyExt(Headers& headers, const std::string& tableName, const json::Value& query,
                          json::Value& result) override {
    return CallWithQueryAt("DELETE", JoinSegments(kExtMany, {tableName}), {}, query, headers, {},
                           result);
  }
  Result<void> UpdateExtById(Headers& headers, const std::string& tableName, const std::string& id,
                             const json::Value& data, json::Value& result) override {
    return CallAt("PATCH", JoinSegments(kExt, {tableName, id}), {}, headers, data, result);
  }
  Result<void> UpdateManyExt(Headers& headers, const std::string& tableName,
                             const json::Value& query, const json::Value& data,
                             json::Value& result) override {
    return CallWithQueryAt("PATCH", JoinSegments(kExtMany, {tableName}), {}, query, headers, data,
                           result);
  }
  Result<void> ReplaceExtById(Headers& headers, const std::string& tableName, const std::string& id,
                              const json::Value& data, json::Value& result) override {
    return CallAt("PUT", JoinSegments(kExt, {tableName, id}), {}, headers, data, result);
  }

 private:
  static constexpr std::string_view kWarn = "warning/warning";
  // "many" follows the table name when saving but precedes it for deleting and updating.
  static constexpr std::string_view kExt = "ext/ext";
  static constexpr std::string_view kExtMany = "ext/ext/many";
  static Params Archive(bool archive) { return {{"archive", archive ? "true" : "false"}}; }
  // A fixed path of the client's own, written as is.
  static SegmentPath Fixed(std::string_view path) { return *JoinSegments(path, {}); }

  // The URL of `path` at its service's address with `params` as the query.
  URL Endpoint(const SegmentPath& path, Params params) const;
  // Sends through the generic operation of `method`; a body only with POST, PUT and PATCH. A
  // path that could not be built is the call's error; nothing is looked up or sent.
  Result<void> CallAt(std::string_view method, const Result<SegmentPath>& path, Params params,
                      Headers& headers, Body data, json::Value& result);
  Result<void> Call(std::string_view method, std::string_view path, Params params, Headers& headers,
                    Body data, json::Value& result) {
    return CallAt(method, Fixed(path), std::move(params), headers, data, result);
  }
  // As Call with the JSON text of `query` as the parameter "query"; an encoding failure is
  // returned before anything else happens.
  Result<void> CallWithQueryAt(std::string_view method, const Result<SegmentPath>& path,
                               Params params, const json::Value& query, Headers& headers, Body data,
                               json::Value& result);
  Result<void> CallWithQuery(std::string_view method, std::string_view path, Params params,
                             const json::Value& query, Headers& headers, Body data,
                             json::Value& result) {
    return CallWithQueryAt(method, Fixed(path), std::move(params), query, headers, data, result);
  }

  // The token of `project`, read from the cache under `limit` when the table has none fresh.
  Result<std::shared_ptr<const AuthToken>> LookupToken(const std::string& project,
                                                       std::optional<context::Deadline> limit);
  // Project header, token (read under `limit`), default headers and "Authorization" written into
  // `headers`.
  Result<void> Prepare(Headers& headers, std::optional<context::Deadline> limit);
  // Sends a prepared request, limited to `timeout` (zero or less: none) and the client's
  // deadline, and decodes a JSON answer into `result` (when given).
  ResponseResult Exchange(std::string_view method, const URL& url, const Headers& headers,
                          Body data, json::Value* result, std::chrono::milliseconds timeout);
  ResponseResult DoResp(std::string_view method, const URL& url, Headers& headers, Body data,
                        json::Value& result);
  Result<void> Do(std::string_view method, const URL& url, Headers& headers, Body data,
                  json::Value& result);
  // The configured time limit of one exchange (zero: none).
  std::chrono::milliseconds RequestTimeout() const;
  // The instant by which a token read for a request must end: `Timeout` from now, or the
  // client's deadline when that is earlier; none when neither applies.
  std::optional<context::Deadline> TokenDeadline(std::chrono::milliseconds timeout) const;

  struct TokenTable;
  std::shared_ptr<redisdb::Client> cli_;
  const Headers headers_;
  const Config cfg_;
  const ClientOptions options_;
  const std::shared_ptr<TokenTable> tokens_;
  const std::optional<context::Deadline> deadline_;
};

// Tokens by project id, shared by a client and its deadline-bound views. Entries are added or
// replaced, never removed.
struct ClientImpl::TokenTable {
  std::mutex mu;  // guards tokens and reads; never held across the network
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens;
  // Held by the one lookup that reads a project's token from the cache; the others wait on it.
  std::map<std::string, std::shared_ptr<std::timed_mutex>> reads;
};

// Header-map helpers: names compare without regard to letter case, as HTTP does.
Headers::iterator FindHeader(Headers& headers, std::string_view name);
// Sets `name` to `value`, dropping every other spelling of the name.
void ReplaceHeader(Headers& headers, const std::string& name, std::string value);
// True for a Content-Type of the JSON family (application/json, text/json, */x+json, */json-x).
bool IsJSONContentType(std::string_view content_type);
// `text` without leading and trailing white space.
std::string TrimSpace(std::string_view text);

}  // namespace service::api
