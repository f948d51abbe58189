#include <chrono>

#include <fmt/format.h>

#include "service/api/client_impl.h"
#include "service/metrics/metrics.h"

namespace service::api {
namespace {

// The hash of service tokens, one field per project id plus "baseToken".
constexpr std::string_view kTokenHash = "authToken";
// A token is reused until this many seconds before its expiry.
constexpr int64_t kExpiryMarginSeconds = 5;
constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

Result<AuthToken> DecodeToken(std::string_view text) {
  auto value = json::Unmarshal(text);
  if (!value) return errors::Fail(value.error());
  if (!value->is_object()) {
    return errors::Fail(fmt::format("cannot decode {} into AuthToken", value->type_name()));
  }
  AuthToken token;
  auto text_field = [&](std::string_view key, std::string& out) -> Result<void> {
    const json::Value* member = json::FindMemberFold(*value, key);
    if (member == nullptr || member->is_null()) return {};
    if (!member->is_string()) {
      return errors::Fail(fmt::format("cannot decode {} into AuthToken.{} of type string",
                                      member->type_name(), key));
    }
    out = member->get<std::string>();
    return {};
  };
  if (auto ok = text_field("tokenType", token.TokenType); !ok) return errors::Fail(ok.error());
  if (auto ok = text_field("accessToken", token.AccessToken); !ok) {
    return errors::Fail(ok.error());
  }
  if (const json::Value* expires = json::FindMemberFold(*value, "expiresAt");
      expires != nullptr && !expires->is_null()) {
    if (!expires->is_number_integer() ||
        (expires->is_number_unsigned() &&
         expires->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
      return errors::Fail(fmt::format("cannot decode {} into AuthToken.expiresAt of type int64",
                                      json::TextForm(*expires)));
    }
    token.ExpiresAt = expires->get<int64_t>();
  }
  return token;
}

}  // namespace

Result<std::shared_ptr<const AuthToken>> ClientImpl::FindToken(const std::string& project) {
  return LookupToken(project, TokenDeadline(RequestTimeout()));
}

Result<std::shared_ptr<const AuthToken>> ClientImpl::LookupToken(
    const std::string& project, std::optional<context::Deadline> limit) {
  TokenTable& table = *tokens_;
  auto fresh = [&]() -> std::shared_ptr<const AuthToken> {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto cached = table.tokens.find(project);
    if (cached != table.tokens.end() && now <= cached->second->ExpiresAt - kExpiryMarginSeconds) {
      metrics::TokenRead(metrics::TokenSource::kTable);
      return cached->second;
    }
    return nullptr;
  };
  std::shared_ptr<std::timed_mutex> read;
  {
    std::lock_guard lock(table.mu);
    if (auto token = fresh()) return token;
    auto& slot = table.reads[project];
    if (!slot) slot = std::make_shared<std::timed_mutex>();
    read = slot;
  }
  if (cli_ == nullptr) return errors::Fail("token查询错误: no cache client");
  // One read per project at a time: a lookup that waits takes what the read before it stored.
  std::unique_lock reading(*read, std::defer_lock);
  if (!limit) {
    reading.lock();
  } else if (!reading.try_lock_until(*limit)) {
    return errors::Fail(fmt::format("token查询错误: {}", kDeadlineExceeded));
  }
  {
    std::lock_guard lock(table.mu);
    if (auto token = fresh()) return token;
  }
  metrics::TokenRead(metrics::TokenSource::kRedis);
  auto ctx = context::Context::Background();
  if (limit) ctx = ctx.WithDeadline(*limit);
  auto text = cli_->HGet(ctx, std::string(kTokenHash), project);
  if (!text) {
    if (redisdb::IsNil(text.error())) return errors::Fail(text.error());
    return errors::Fail(fmt::format("token查询错误: {}", text.error().Message()));
  }
  auto token = DecodeToken(*text);
  if (!token) return errors::Fail(fmt::format("token解析错误: {}", token.error().Message()));
  // Used for this request even when already expired; the next lookup reads the cache again.
  auto shared = std::make_shared<const AuthToken>(std::move(*token));
  std::lock_guard lock(table.mu);
  table.tokens[project] = shared;
  return shared;
}

}  // namespace service::api
