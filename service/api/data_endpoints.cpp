/*
 * Implements the client calls whose paths or results do not fit the one-pattern resource
 * operations: data queries, driver commands and configuration, and a few special lookups. The
 * short methods only pick a verb and path and hand over to Call, CallWithQuery or CallAt.
 * FindFlowTaskById goes through DoResp so that it can report the HTTP status beside the error.
 * DriverConfig and FindProjectQuery look up a token themselves, write it into the caller's headers
 * and then call Exchange, so those header changes outlast the call.
 */
#include <fmt/format.h>

#include "service/api/client_impl.h"

namespace service::api {
namespace {
// Statuses reported when no answer decides them.
constexpr int kStatusLocalFailure = 400;
// Reported by FindProjectQuery when Exchange fails. FindFlowTaskById reports kStatusLocalFailure
// for an error from DoResp.
constexpr int kStatusExchangeFailure = 500;
}  // namespace

Result<void> ClientImpl::PostQuery(Headers& headers, const json::Value& query,
                                   json::Value& result) {
  return Call("POST", "core/data/query", {}, headers, query, result);
}

Result<void> ClientImpl::GetQuery(Headers& headers, const json::Value& query, json::Value& result) {
  // The GET variant sends the filter through the query argument and leaves the body empty, while
  // PostQuery sends the same filter as the body.
  return CallWithQuery("GET", "core/data/query", {}, query, headers, {}, result);
}

Result<void> ClientImpl::PostLatest(Headers& headers, const json::Value& query,
                                    json::Value& result) {
  return Call("POST", "core/data/latest", {}, headers, query, result);
}

Result<void> ClientImpl::GetLatest(Headers& headers, const json::Value& query,
                                   json::Value& result) {
  return CallWithQuery("GET", "core/data/latest", {}, query, headers, {}, result);
}

Result<void> ClientImpl::ChangeCommand(Headers& headers, const std::string& id,
                                       const json::Value& data, json::Value& result) {
  // The joined path is handed over unopened, so a failed join is left to CallAt instead of being
  // checked here as in FindFlowTaskById.
  return CallAt("POST", JoinSegments("driver/driver", {id}, "command"), {}, headers, data, result);
}

Result<void> ClientImpl::FindTagsById(Headers& headers, const std::string& id,
                                      json::Value& result) {
  return CallAt("GET", JoinSegments("core/node/tag", {id}), {}, headers, {}, result);
}

Result<void> ClientImpl::FindGatewayByType(Headers& headers, const std::string& typeName,
                                           json::Value& result) {
  return CallAt("GET", JoinSegments("gateway/gateway/type", {typeName}), {}, headers, {}, result);
}

StatusResult ClientImpl::FindFlowTaskById(Headers& headers, const std::string& id,
                                          json::Value& result) {
  auto path = JoinSegments("flow/flowTask", {id});
  // A path that cannot be built ends the call before any request, with 400 as the status.
  if (!path) return {.status = kStatusLocalFailure, .error = path.error()};
  auto outcome = DoResp("GET", Endpoint(*path, {}), headers, {}, result);
  if (outcome.error) return {.status = kStatusLocalFailure, .error = outcome.error};
  const int status = outcome.response->StatusCode;
  // Both ends count as success: 204 returns no error, while 205 returns its status with the
  // trimmed body as the error.
  if (status >= 200 && status <= 204) return {.status = status, .error = std::nullopt};
  return {.status = status, .error = errors::New(TrimSpace(outcome.response->Body))};
}

Result<std::string> ClientImpl::DriverConfig(Headers& headers, const std::string& driverId,
                                             const std::string& serviceId) {
  auto path = JoinSegments("driver/driver", {driverId, serviceId}, "config");
  if (!path) return errors::Fail(path.error());
  auto project_header = FindHeader(headers, "x-request-project");
  if (project_header == headers.end()) {
    // The default stays in the caller's headers, and its value also selects the token below.
    project_header = headers.emplace("x-request-project", "default").first;
  }
  auto token = LookupToken(project_header->second, TokenDeadline(RequestTimeout()));
  if (!token) return errors::Fail(token.error());
  // This endpoint always gets the service's own content type and request type.
  for (const auto& [name, value] : headers_) ReplaceHeader(headers, name, value);
  // Set after the loop, so the looked-up token wins over an Authorization entry in headers_.
  ReplaceHeader(headers, "Authorization", (*token)->TokenType + " " + (*token)->AccessToken);
  // The null result pointer means no JSON value is filled; the caller gets the body as text.
  auto outcome = Exchange("GET", Endpoint(*path, {}), headers, {}, nullptr, RequestTimeout());
  if (outcome.error) return errors::Fail(*outcome.error);
  // Stricter than FindFlowTaskById: even 201 or 204 is an error here.
  if (outcome.response->StatusCode != 200) {
    return errors::Fail(errors::New(fmt::format("请求状态:{},响应:{}", outcome.response->StatusCode,
                                                TrimSpace(outcome.response->Body))));
  }
  // The body is a member of the response, so without the explicit move it would be copied.
  return std::move(outcome.response->Body);
}

StatusResult ClientImpl::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                          const json::Value& query, json::Value& result) {
  // Encoding comes first, so a query that cannot be encoded fails before the token lookup and
  // leaves the headers untouched.
  auto text = EncodeJSON(query);
  if (!text) return {.status = kStatusLocalFailure, .error = text.error()};
  // The token is looked up under a fixed key, not under the x-request-project header as in
  // DriverConfig.
  auto token = LookupToken("baseToken", TokenDeadline(timeout));
  if (!token) {
    // Without a platform-level token there is nothing to ask; the caller sees an empty answer.
    if (redisdb::IsNil(token.error())) return {.status = 200, .error = std::nullopt};
    return {.status = kStatusLocalFailure, .error = token.error()};
  }
  ReplaceHeader(headers, "Authorization", (*token)->TokenType + " " + (*token)->AccessToken);
  // Exchange receives the full timeout again, whatever the token lookup has used.
  auto outcome = Exchange("GET", Endpoint(Fixed("spm/project"), {{"query", std::move(*text)}}),
                          headers, {}, &result, timeout);
  if (outcome.error) return {.status = kStatusExchangeFailure, .error = outcome.error};
  const int status = outcome.response->StatusCode;
  if (status == 200) return {.status = 200, .error = std::nullopt};
  return {.status = status, .error = errors::New(TrimSpace(outcome.response->Body))};
}

}  // namespace service::api
