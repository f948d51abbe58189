// A Redis reply as the protocol delivers it: nil, status, text, integer, error or an array of
// replies. Pipelines hand back one Reply per queued command; the typed readers turn a reply into
// the value an operation returns, or into its error.
//
// A Reply is a plain value: copy it, move it, share it read-only between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"

namespace service::redisdb {

// The text of the nil-reply error.
inline constexpr std::string_view kNil = "redis: nil";
// True when `err` says that the key or field does not exist.
inline bool IsNil(const errors::Error& err) { return err.Message() == kNil; }

struct Reply {
  enum class Kind { Nil, Status, Text, Integer, Error, Array };

  Kind kind = Kind::Nil;
  std::string text;  // Status, Text and Error (an error's message, or a failed call's error text)
  int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply MakeError(std::string message) { return {Kind::Error, std::move(message), 0, {}}; }
  static Reply MakeStatus(std::string status) { return {Kind::Status, std::move(status), 0, {}}; }

  bool IsError() const { return kind == Kind::Error; }
  // The error this reply carries ("redis: nil" for a nil reply), or nullopt.
  std::optional<errors::Error> Err() const;

  // Text or status; "redis: nil" when nil; the reply's error; a type error otherwise.
  errors::Result<std::string> String() const;
  errors::Result<int64_t> Int() const;
  // A flag: a non-zero integer or "OK" is true; nil (SET … NX not applied) and 0 are false.
  errors::Result<bool> Flag() const;
  // An array of texts where nil elements stay absent (HMGET).
  errors::Result<std::vector<std::optional<std::string>>> OptionalStrings() const;
  // A flat array of field, value, field, value … (HGETALL).
  errors::Result<std::map<std::string, std::string>> StringMap() const;
};

}  // namespace service::redisdb
