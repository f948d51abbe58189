// The platform API client: HTTP/JSON requests to the platform's backend services, each carrying
// the service token of the project it acts for (read from the cache hash "authToken" and kept in
// a token table until 5 s before expiry).
//
// `Client` is the interface the rest of the service holds; `NewClient` makes its one
// implementation, and `WithDeadline` a view of it that shares its token table and bounds every
// request by a job's deadline. A client is safe for concurrent use: the token table is guarded by
// its own mutex, which is never held across the network (one cache read per project is in flight
// at a time; other projects' lookups go on meanwhile); everything else is fixed at construction. A
// caller's header map is completed in place
// ("x-request-project", the default headers, "Authorization") and must not be shared between two
// calls running at the same time.
//
// Every request operation returns an error for: a missing token ("redis: nil"), a failed token
// read ("token查询错误: …") or decoding ("token解析错误: …"), a failed exchange, a JSON answer
// that does not decode, an answer body larger than `MaxBodySize` MB, a deadline that has passed
// ("context deadline exceeded"), an id that is empty, "." or "..", and any status outside
// 200..204 (the trimmed answer body as its text). Every id and table name goes into the path as
// one percent-encoded segment ("/" is sent as "%2F"), and paths are sent as built: dot segments
// are never removed.
// A JSON answer (Content-Type of the JSON family) with a 2xx status other than 204 is decoded
// into `result`; other answers leave `result` untouched.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "service/api/resources.h"
#include "service/api/transport.h"
#include "service/api/url.h"
#include "service/config/sections.h"
#include "service/context/context.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::api {

template <class T>
using Result = errors::Result<T>;
using Config = config::API;

// A service token as the cache holds it (JSON keys "tokenType", "expiresAt", "accessToken",
// matched without regard to letter case). Never changed once decoded, so handed out shared.
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};

// The body of a request: absent, or a JSON value sent as its JSON text. A string value is sent
// unchanged (it already is the text to send), and so is a binary value's bytes.
class Body {
 public:
  Body() = default;
  Body(const json::Value& value) : value_(&value) {}  // NOLINT: a value is a body
  const json::Value* value() const { return value_; }

 private:
  const json::Value* value_ = nullptr;  // not owned; lives for the call
};

// What a "Resp" operation hands back: the answer when one arrived, and the error of the call
// (exchange or decoding); the status is not judged.
struct ResponseResult {
  std::optional<Response> response;
  std::optional<errors::Error> error;
};

// An outcome that reports the HTTP status beside the error.
struct StatusResult {
  int status = 0;
  std::optional<errors::Error> error;
};

class Client {
 public:
  virtual ~Client() = default;

  // A client that shares this one's token table and settings and ends every request, the token
  // read included, by `deadline` (the earlier one when this client already has a deadline): each
  // exchange is limited to the shorter of `Timeout` and the time left, whatever `Timeout` says.
  // Once the deadline has passed, requests fail with "… context deadline exceeded", unsent.
  virtual std::shared_ptr<Client> WithDeadline(context::Deadline deadline) const = 0;

  // The token of `project` (a project id or "baseToken"), read under the client's deadline and
  // `Timeout`. Errors: "redis: nil" when the cache has none, "token查询错误: …" (a read past the
  // deadline: "token查询错误: context deadline exceeded"), "token解析错误: …".
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // The generic requests; `url` carries an unencoded path (or its encoded form in RawPath) and an
  // encoded query.
  virtual Result<void> Get(const URL& url, Headers& headers, json::Value& result) = 0;
  virtual Result<void> Post(const URL& url, Headers& headers, Body data, json::Value& result) = 0;
  virtual Result<void> Put(const URL& url, Headers& headers, Body data, json::Value& result) = 0;
  virtual Result<void> Patch(const URL& url, Headers& headers, Body data, json::Value& result) = 0;
  virtual Result<void> Delete(const URL& url, Headers& headers, json::Value& result) = 0;
  // As above, handing back the answer instead of judging its status.
  virtual ResponseResult GetResp(const URL& url, Headers& headers, json::Value& result) = 0;
  virtual ResponseResult PostResp(const URL& url, Headers& headers, Body data,
                                  json::Value& result) = 0;
  virtual ResponseResult PutResp(const URL& url, Headers& headers, Body data,
                                 json::Value& result) = 0;
  virtual ResponseResult PatchResp(const URL& url, Headers& headers, Body data,
                                   json::Value& result) = 0;
  virtual ResponseResult DeleteResp(const URL& url, Headers& headers, json::Value& result) = 0;

  // POST core/data/query: the history query of the history handler.
  virtual Result<void> PostQuery(Headers& headers, const json::Value& query,
                                 json::Value& result) = 0;
  // GET core/data/query?query=<JSON>.
  virtual Result<void> GetQuery(Headers& headers, const json::Value& query,
                                json::Value& result) = 0;
  // POST core/data/latest.
  virtual Result<void> PostLatest(Headers& headers, const json::Value& query,
                                  json::Value& result) = 0;
  // GET core/data/latest?query=<JSON>.
  virtual Result<void> GetLatest(Headers& headers, const json::Value& query,
                                 json::Value& result) = 0;
  // POST driver/driver/<id>/command.
  virtual Result<void> ChangeCommand(Headers& headers, const std::string& id,
                                     const json::Value& data, json::Value& result) = 0;
  // GET core/node/tag/<id>.
  virtual Result<void> FindTagsById(Headers& headers, const std::string& id,
                                    json::Value& result) = 0;
  // GET gateway/gateway/type/<typeName>.
  virtual Result<void> FindGatewayByType(Headers& headers, const std::string& typeName,
                                         json::Value& result) = 0;
  // GET flow/flowTask/<id>; status 400 for a token or exchange failure, otherwise the answer's.
  virtual StatusResult FindFlowTaskById(Headers& headers, const std::string& id,
                                        json::Value& result) = 0;
  // GET driver/driver/<driverId>/<serviceId>/config: the body bytes of a 200 answer; any other
  // status gives "请求状态:<status>,响应:<trimmed body>". The default headers replace the caller's.
  virtual Result<std::string> DriverConfig(Headers& headers, const std::string& driverId,
                                           const std::string& serviceId) = 0;
  // GET spm/project?query=<JSON> with the platform-level token ("baseToken") and only the
  // caller's headers; `timeout` zero means no limit (a deadline from WithDeadline still ends it).
  // No "baseToken": (200, no error), nothing sent. 400 for an encoding or token failure, 500 for a
  // failed exchange, else the answer's status (an error unless 200).
  virtual StatusResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                        const json::Value& query, json::Value& result) = 0;

  // The resource operations (see resources.h for the pattern and the table).
  QUILLET_API_RESOURCES(QUILLET_API_DECLARE_RESOURCE)

  // Warnings: every request carries "archive" ("true"/"false") in its URL query.
  virtual Result<void> FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                                     json::Value& result) = 0;
  virtual Result<void> FindWarnById(Headers& headers, const std::string& id, bool archive,
                                    json::Value& result) = 0;
  virtual Result<void> SaveWarn(Headers& headers, const json::Value& data, bool archive,
                                json::Value& result) = 0;
  virtual Result<void> DelWarnById(Headers& headers, const std::string& id, bool archive,
                                   json::Value& result) = 0;
  virtual Result<void> UpdateWarnById(Headers& headers, const std::string& id, bool archive,
                                      const json::Value& data, json::Value& result) = 0;
  virtual Result<void> ReplaceWarnById(Headers& headers, const std::string& id, bool archive,
                                       const json::Value& data, json::Value& result) = 0;

  // Records of the ext table `tableName` (ext/ext/<tableName>…).
  virtual Result<void> FindExtQuery(Headers& headers, const std::string& tableName,
                                    const json::Value& query, json::Value& result) = 0;
  virtual Result<void> FindExtById(Headers& headers, const std::string& tableName,
                                   const std::string& id, json::Value& result) = 0;
  virtual Result<void> SaveExt(Headers& headers, const std::string& tableName,
                               const json::Value& data, json::Value& result) = 0;
  // POST ext/ext/<tableName>/many.
  virtual Result<void> SaveManyExt(Headers& headers, const std::string& tableName,
                                   const json::Value& data, json::Value& result) = 0;
  virtual Result<void> DelExtById(Headers& headers, const std::string& tableName,
                                  const std::string& id, json::Value& result) = 0;
  // DELETE ext/ext/<tableName>; any value's text form names the table.
  virtual Result<void> DelExtAll(Headers& headers, const json::Value& tableName,
                                 json::Value& result) = 0;
  // DELETE ext/ext/many/<tableName>?query=<JSON>.
  virtual Result<void> DelManyExt(Headers& headers, const std::string& tableName,
                                  const json::Value& query, json::Value& result) = 0;
  virtual Result<void> UpdateExtById(Headers& headers, const std::string& tableName,
                                     const std::string& id, const json::Value& data,
                                     json::Value& result) = 0;
  // PATCH ext/ext/many/<tableName>?query=<JSON>.
  virtual Result<void> UpdateManyExt(Headers& headers, const std::string& tableName,
                                     const json::Value& query, const json::Value& data,
                                     json::Value& result) = 0;
  virtual Result<void> ReplaceExtById(Headers& headers, const std::string& tableName,
                                      const std::string& id, const json::Value& data,
                                      json::Value& result) = 0;
};

// A client over the cache client `cli` (shared, not owned) and the API section, with "http" for
// an empty Schema, 60 s for a Timeout of 0 (a negative Timeout means no limit unless a deadline
// is set with WithDeadline) and 64 MB for a MaxBodySize of 0 or less. With an empty
// Host every request goes to its service's default address: ServiceHosts[service] (the service's
// own name when absent) on port 9000, the service being the path's first segment.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace service::api
