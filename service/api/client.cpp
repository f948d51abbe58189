/*
 * Authorises, sends and judges HTTP requests to the backend services. CallAt turns a path into a
 * URL with Endpoint and hands it to Do, which judges the status of what DoResp returns; the Resp
 * operations stop at DoResp and leave the status to their caller. DoResp runs Prepare first, which
 * finds the project's token and completes the headers, then Exchange, which encodes the body,
 * applies the time limits, sends and decodes. Clients made by WithDeadline share one token table
 * and differ in their deadline.
 */
#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/metrics/metrics.h"

namespace service::api {
namespace {

// Every backend service listens on this port at its default address.
constexpr std::string_view kServicePort = "9000";
// The answer-body limit when the section gives none.
constexpr int64_t kDefaultMaxBodyMB = 64;
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

// An absent deadline means no limit, so the other one wins; two absent ones give an absent result.
std::optional<context::Deadline> Earlier(std::optional<context::Deadline> a,
                                         std::optional<context::Deadline> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// For other methods Exchange drops the body before encoding it, so a value that cannot be encoded
// does not fail a GET.
bool HasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The first non-finite number in `value`, as the platform's writer names it, or empty.
std::string UnsupportedNumber(const json::Value& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
    return {};
  }
  // Searches depth first and stops at the first hit: {"a":[1,Inf]} gives "+Inf".
  if (value.is_structured()) {
    for (const auto& member : value) {
      if (auto found = UnsupportedNumber(member); !found.empty()) return found;
    }
  }
  return {};
}

// An absent result means no body. A JSON null is still a body, because only a missing pointer
// counts as none. A string such as abc goes out without quotes.
Result<std::optional<std::string>> EncodeBody(Body data) {
  const json::Value* value = data.value();
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_binary()) {
    const auto& bytes = value->get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  auto text = EncodeJSON(*value);
  if (!text) return errors::Fail(text.error());
  return std::move(*text);
}

}  // namespace

Result<std::string> EncodeJSON(const json::Value& value) {
  // JSON has no form for these numbers, so the whole value is refused before any text is made.
  if (auto bad = UnsupportedNumber(value); !bad.empty()) {
    return errors::Fail("json: unsupported value: " + bad);
  }
  return json::Marshal(value);
}

Headers::iterator FindHeader(Headers& headers, std::string_view name) {
  return std::find_if(headers.begin(), headers.end(), [name](const auto& entry) {
    // The sizes are compared first so that a prefix does not match and strncasecmp stays inside
    // the view, which need not end in a null byte.
    return entry.first.size() == name.size() &&
           strncasecmp(entry.first.data(), name.data(), name.size()) == 0;
  });
}

void ReplaceHeader(Headers& headers, const std::string& name, std::string value) {
  // The map may hold one name in several spellings, such as "authorization" and "AUTHORIZATION";
  // all go, so that one value is sent. The search starts again after each erase because the erased
  // iterator is no longer valid.
  for (auto it = FindHeader(headers, name); it != headers.end(); it = FindHeader(headers, name)) {
    headers.erase(it);
  }
  headers[name] = std::move(value);
}

bool IsJSONContentType(std::string_view content_type) {
  // Parameters are cut off first; without a ';' the whole text is kept. "Application/Problem+JSON;
  // charset=utf-8" becomes "application/problem+json", which the suffix test below accepts.
  std::string type = TrimSpace(content_type.substr(0, content_type.find(';')));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto slash = type.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view main = std::string_view(type).substr(0, slash);
  const std::string_view sub = std::string_view(type).substr(slash + 1);
  if (main != "application" && main != "text") return false;
  return sub == "json" || sub.ends_with("+json") || sub.starts_with("json-");
}

std::string TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClientWithOptions(std::move(cli), std::move(cfg), ClientOptions{});
}

std::shared_ptr<Client> NewClientWithOptions(std::shared_ptr<redisdb::Client> cli, Config cfg,
                                             ClientOptions options) {
  return std::make_shared<ClientImpl>(std::move(cli), std::move(cfg), options);
}

namespace {
Config WithDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  // Only an exact 0 gets the default: a negative value is kept, and RequestTimeout reads it as no
  // limit.
  if (cfg.Timeout == 0) cfg.Timeout = 60;
  if (cfg.MaxBodySize <= 0) cfg.MaxBodySize = kDefaultMaxBodyMB;
  return cfg;
}
}  // namespace

ClientImpl::ClientImpl(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options)
    : cli_(std::move(cli)),
      headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(WithDefaults(std::move(cfg))),
      options_(options),
      tokens_(std::make_shared<TokenTable>()) {}

// Copies the settings but shares the token table, so a token found through one client serves the
// others. A deadline can only be tightened: with 5 s left on the base, asking for 10 s keeps the 5
// s.
ClientImpl::ClientImpl(const ClientImpl& base, context::Deadline deadline)
    : cli_(base.cli_),
      headers_(base.headers_),
      cfg_(base.cfg_),
      options_(base.options_),
      tokens_(base.tokens_),
      deadline_(Earlier(base.deadline_, deadline)) {}

std::shared_ptr<Client> ClientImpl::WithDeadline(context::Deadline deadline) const {
  return std::make_shared<ClientImpl>(*this, deadline);
}

URL ClientImpl::Endpoint(const SegmentPath& path, Params params) const {
  URL url{.Scheme = cfg_.Schema,
          .Host = cfg_.Host,
          .Path = path.Path,
          .RawQuery = EncodeQuery(std::move(params)),
          .RawPath = path.RawPath};
  // A configured Host is used as it stands. Otherwise the path "core/data/query" gives the service
  // "core" and the host "core:9000", or the ServiceHosts entry for "core" followed by ":9000";
  // such an entry must therefore not carry a port itself.
  if (url.Host.empty()) {
    const std::string service = url.Path.substr(0, url.Path.find('/'));
    const auto configured = cfg_.ServiceHosts.find(service);
    url.Host = configured != cfg_.ServiceHosts.end() && !configured->second.empty()
                   ? configured->second
                   : service;
    url.Host += ':';
    url.Host += kServicePort;
  }
  return url;
}

// Zero stands for no limit, here and in the callers: a Timeout of 60 gives 60000 ms, -1 gives 0.
std::chrono::milliseconds ClientImpl::RequestTimeout() const {
  // Beyond this a duration in milliseconds overflows; such a limit is no limit.
  constexpr int64_t kMaxSeconds = int64_t{1} << 40;
  return cfg_.Timeout > 0 && cfg_.Timeout < kMaxSeconds
             ? std::chrono::milliseconds(std::chrono::seconds(cfg_.Timeout))
             : std::chrono::milliseconds(0);
}

// Turns the relative limit into a point in time counted from this call, and takes the client's own
// deadline when that comes first.
std::optional<context::Deadline> ClientImpl::TokenDeadline(
    std::chrono::milliseconds timeout) const {
  std::optional<context::Deadline> limit;
  if (timeout.count() > 0) limit = context::Clock::now() + timeout;
  return Earlier(limit, deadline_);
}

Result<void> ClientImpl::Prepare(Headers& headers, std::optional<context::Deadline> limit) {
  auto project_header = FindHeader(headers, "x-request-project");
  if (project_header == headers.end()) {
    project_header = headers.emplace("x-request-project", "default").first;
  }
  // The lookup comes before the defaults are added, so when it fails the caller's map has gained
  // at most the project header.
  auto token = LookupToken(project_header->second, limit);
  if (!token) return errors::Fail(token.error());
  for (const auto& [name, value] : headers_) {
    // A default only fills a gap, so the caller's own Content-Type stays; Authorization below is
    // replaced whatever the caller set.
    if (FindHeader(headers, name) == headers.end()) headers.emplace(name, value);
  }
  ReplaceHeader(headers, "Authorization", (*token)->TokenType + " " + (*token)->AccessToken);
  return {};
}

// Expects headers already completed by Prepare. `result` may be null, and then the answer is not
// decoded.
ResponseResult ClientImpl::Exchange(std::string_view method, const URL& url, const Headers& headers,
                                    Body data, json::Value* result,
                                    std::chrono::milliseconds timeout) {
  auto body = EncodeBody(HasBody(method) ? data : Body());
  if (!body) return {.response = std::nullopt, .error = body.error()};
  // A JSON request asks for a JSON answer unless the caller chose otherwise.
  Headers sent = headers;
  const auto content_type = FindHeader(sent, "Content-Type");
  if (content_type != sent.end() && IsJSONContentType(content_type->second) &&
      FindHeader(sent, "Accept") == sent.end()) {
    // Added to the copy, so the caller's map does not carry it into a later call.
    sent.emplace("Accept", "application/json");
  }
  const std::string target = url.String();
  // The job's deadline bounds the exchange whatever the configured limit says.
  bool deadline_binds = false;
  if (deadline_) {
    // Rounded up because 0 would mean no limit further on: 0.4 ms left becomes 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - context::Clock::now());
    if (left.count() <= 0) {
      return {
          .response = std::nullopt,
          .error = errors::Error(fmt::format("{} \"{}\": {}", method, target, kDeadlineExceeded))};
    }
    // With no configured limit the time left applies alone. With 60 s configured and 5 s left, the
    // exchange gets 5000 ms and the deadline is the limit that binds.
    if (timeout.count() <= 0 || left < timeout) {
      timeout = left;
      deadline_binds = true;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto response = Send(Request{.Method = std::string(method),
                               .URL = target,
                               .Header = &sent,
                               .Body = std::move(*body),
                               .Timeout = timeout,
                               .ReuseConnection = options_.ReuseConnections,
                               .MaxBodyMB = cfg_.MaxBodySize});
  // Recorded before the failure check so that failed exchanges are measured too, with status 0.
  metrics::PlatformRequest(method, url.Path, response ? response->StatusCode : 0,
                           metrics::Since(started));
  if (!response) {
    // The deadline is blamed only if it was the shorter limit and has really passed; a connection
    // refused with time left keeps its own error.
    if (deadline_binds && context::Clock::now() >= *deadline_) {
      return {
          .response = std::nullopt,
          .error = errors::Error(fmt::format("{} \"{}\": {}", method, target, kDeadlineExceeded))};
    }
    return {.response = std::nullopt, .error = response.error()};
  }
  ResponseResult out{.response = std::move(*response), .error = std::nullopt};
  const int status = out.response->StatusCode;
  const std::string* answer_type = out.response->HeaderValue("Content-Type");
  // An error status is not decoded; its body stays in the response, where Do takes the error text
  // from. A 204 has no body to decode.
  if (result != nullptr && status >= 200 && status <= 299 && status != 204 &&
      answer_type != nullptr && IsJSONContentType(*answer_type)) {
    auto decoded = json::Unmarshal(out.response->Body);
    if (decoded) {
      *result = std::move(*decoded);
    } else {
      // The response is kept beside the error, so a Resp caller can still read the status and the
      // body.
      out.error = decoded.error();
    }
  }
  return out;
}

ResponseResult ClientImpl::DoResp(std::string_view method, const URL& url, Headers& headers,
                                  Body data, json::Value& result) {
  if (auto prepared = Prepare(headers, TokenDeadline(RequestTimeout())); !prepared) {
    return {.response = std::nullopt, .error = prepared.error()};
  }
  // The exchange gets the full limit again after the token read: with 60 s and no deadline, the
  // two together may take up to about 120 s. A deadline bounds both.
  return Exchange(method, url, headers, data, &result, RequestTimeout());
}

Result<void> ClientImpl::Do(std::string_view method, const URL& url, Headers& headers, Body data,
                            json::Value& result) {
  auto outcome = DoResp(method, url, headers, data, result);
  // Must come before the status is read: the response is absent only when an error is set.
  if (outcome.error) return errors::Fail(*outcome.error);
  const int status = outcome.response->StatusCode;
  // A 206 is an error here, although Exchange may already have decoded its JSON body into
  // `result`.
  if (status < 200 || status > 204) {
    return errors::Fail(errors::New(TrimSpace(outcome.response->Body)));
  }
  return {};
}

Result<void> ClientImpl::CallAt(std::string_view method, const Result<SegmentPath>& path,
                                Params params, Headers& headers, Body data, json::Value& result) {
  // The path arrives as a result so that a rejected id ends the call here, before the token lookup
  // and with the headers untouched.
  if (!path) return errors::Fail(path.error());
  return Do(method, Endpoint(*path, std::move(params)), headers, data, result);
}

Result<void> ClientImpl::CallWithQueryAt(std::string_view method, const Result<SegmentPath>& path,
                                         Params params, const json::Value& query, Headers& headers,
                                         Body data, json::Value& result) {
  // The query is encoded before the path is checked, so if both are bad the query's error is the
  // one reported. It joins `params` as plain JSON text, after the parameters already there.
  auto text = EncodeJSON(query);
  if (!text) return errors::Fail(text.error());
  params.emplace_back("query", std::move(*text));
  return CallAt(method, path, std::move(params), headers, data, result);
}

Result<void> ClientImpl::Get(const URL& url, Headers& headers, json::Value& result) {
  return Do("GET", url, headers, {}, result);
}
Result<void> ClientImpl::Post(const URL& url, Headers& headers, Body data, json::Value& result) {
  return Do("POST", url, headers, data, result);
}
Result<void> ClientImpl::Put(const URL& url, Headers& headers, Body data, json::Value& result) {
  return Do("PUT", url, headers, data, result);
}
Result<void> ClientImpl::Patch(const URL& url, Headers& headers, Body data, json::Value& result) {
  return Do("PATCH", url, headers, data, result);
}
Result<void> ClientImpl::Delete(const URL& url, Headers& headers, json::Value& result) {
  return Do("DELETE", url, headers, {}, result);
}
// In this and the other Resp operations an error does not mean that no answer came: after a failed
// decoding both fields are set. A 404 comes back with no error, so the caller has to check the
// status.
ResponseResult ClientImpl::GetResp(const URL& url, Headers& headers, json::Value& result) {
  return DoResp("GET", url, headers, {}, result);
}
ResponseResult ClientImpl::PostResp(const URL& url, Headers& headers, Body data,
                                    json::Value& result) {
  return DoResp("POST", url, headers, data, result);
}
ResponseResult ClientImpl::PutResp(const URL& url, Headers& headers, Body data,
                                   json::Value& result) {
  return DoResp("PUT", url, headers, data, result);
}
ResponseResult ClientImpl::PatchResp(const URL& url, Headers& headers, Body data,
                                     json::Value& result) {
  return DoResp("PATCH", url, headers, data, result);
}
ResponseResult ClientImpl::DeleteResp(const URL& url, Headers& headers, json::Value& result) {
  return DoResp("DELETE", url, headers, {}, result);
}

}  // namespace service::api
