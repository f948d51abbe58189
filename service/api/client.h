// The platform API client: HTTP/JSON requests to the platform's backend services, each carrying
// the service token of the project it acts for (read from the cache hash "authToken" and kept in
// a token table until 5 s before expiry).
//
// `Client` is the interface the rest of the service holds; `NewClient` makes its one
// implementation. A client is safe for concurrent use: the token table is guarded by its own
// mutex, everything else is fixed at construction. A caller's header map is completed in place
// and must not be shared between two calls running at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "service/config/sections.h"
#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/util/json/json.h"

namespace service::api {

template <class T>
using Result = errors::Result<T>;
using Headers = std::map<std::string, std::string>;
using Config = config::API;

// A service token as the cache holds it (JSON keys "tokenType", "expiresAt", "accessToken").
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};

class Client {
 public:
  virtual ~Client() = default;

  // The token of `project` (a project id or "baseToken"). Errors: "redis: nil" when the cache
  // has none, "token查询错误: …", "token解析错误: …".
  virtual Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // Records read by template resolution. `result` receives the decoded JSON answer.
  virtual Result<void> FindNodeById(Headers& headers, const std::string& id,
                                    json::Value& result) = 0;
  virtual Result<void> FindUserById(Headers& headers, const std::string& id,
                                    json::Value& result) = 0;
  virtual Result<void> FindModelById(Headers& headers, const std::string& id,
                                     json::Value& result) = 0;
  virtual Result<void> FindDepartmentById(Headers& headers, const std::string& id,
                                          json::Value& result) = 0;
  virtual Result<void> FindSystemVariableQuery(Headers& headers, const json::Value& query,
                                               json::Value& result) = 0;

  // POST core/data/query: the history query of the history handler.
  virtual Result<void> PostQuery(Headers& headers, const json::Value& query,
                                 json::Value& result) = 0;
};

// A client over the cache client `cli` (shared, not owned) and the API section, with "http" for
// an empty Schema and 60 s for a Timeout of 0.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace service::api
