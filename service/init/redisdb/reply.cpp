/*
 * Turns a server reply into the C++ value a caller wants. Each typed reader accepts the kinds that
 * fit and hands other kinds to one helper, which puts the reply's own error ahead of a mismatch
 * message. Nil therefore reads as the kNil error, except where a reader gives it a meaning.
 */
#include "service/init/redisdb/reply.h"

#include <fmt/format.h>

namespace service::redisdb {
namespace {

std::string_view KindName(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Nil:
      return "nil";
    case Reply::Kind::Status:
      return "status";
    case Reply::Kind::Text:
      return "string";
    case Reply::Kind::Integer:
      return "integer";
    case Reply::Kind::Error:
      return "error";
    case Reply::Kind::Array:
      return "array";
  }
  return "unknown";
}

// The failure of a typed reader: the reply's own error, or a reply of an unexpected kind.
std::unexpected<errors::Error> Unexpected(const Reply& reply, std::string_view wanted) {
  // Err() covers nil too, so only a real mismatch gets past this line: Int() on a status reply
  // gives "redis: unexpected status reply, want integer".
  if (auto err = reply.Err()) return errors::Fail(*err);
  return errors::Fail(
      fmt::format("redis: unexpected {} reply, want {}", KindName(reply.kind), wanted));
}

}  // namespace

std::optional<errors::Error> Reply::Err() const {
  if (kind == Kind::Error) return errors::Error(text);
  if (kind == Kind::Nil) return errors::Error(std::string(kNil));
  return std::nullopt;
}

errors::Result<std::string> Reply::String() const {
  if (kind == Kind::Text || kind == Kind::Status) return text;
  return Unexpected(*this, "string");
}

errors::Result<int64_t> Reply::Int() const {
  if (kind == Kind::Integer) return integer;
  return Unexpected(*this, "integer");
}

// Covers commands that answer in different ways: 1 or 0 from SETNX, "OK" or nil from SET with NX.
// Nil means "not done" here, not an error.
errors::Result<bool> Reply::Flag() const {
  if (kind == Kind::Integer) return integer != 0;
  if (kind == Kind::Status) return text == "OK";
  if (kind == Kind::Nil) return false;
  return Unexpected(*this, "integer or status");
}

// A nil element keeps its place as nullopt, so results line up with the requested fields: "a",
// nil, "c" gives three entries. One element of another kind fails the whole call.
errors::Result<std::vector<std::optional<std::string>>> Reply::OptionalStrings() const {
  if (kind != Kind::Array) return Unexpected(*this, "array");
  std::vector<std::optional<std::string>> values;
  values.reserve(elements.size());
  for (const Reply& element : elements) {
    if (element.kind == Kind::Nil) {
      values.emplace_back(std::nullopt);
    } else if (element.kind == Kind::Text || element.kind == Kind::Status) {
      values.emplace_back(element.text);
    } else {
      return Unexpected(element, "string or nil");
    }
  }
  return values;
}

errors::Result<std::map<std::string, std::string>> Reply::StringMap() const {
  if (kind != Kind::Array) return Unexpected(*this, "array");
  // Fields and values alternate in a flat array; the even count keeps elements[i + 1] in range. An
  // empty array gives an empty map.
  if (elements.size() % 2 != 0) return errors::Fail("redis: odd number of elements in a map reply");
  std::map<std::string, std::string> values;
  for (size_t i = 0; i < elements.size(); i += 2) {
    auto field = elements[i].String();
    if (!field) return std::unexpected(field.error());
    auto value = elements[i + 1].String();
    if (!value) return std::unexpected(value.error());
    // If a field appears twice, the later value wins.
    values.insert_or_assign(std::move(*field), std::move(*value));
  }
  return values;
}

}  // namespace service::redisdb
