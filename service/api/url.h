// Request URLs of the platform's backend services.
//
// A `URL` keeps its path unencoded, and optionally its already encoded form; `String()` writes
// the encoded form (or the path percent-encoded as a URL path) and appends the query text as
// given. Endpoint paths are built with `JoinSegments`, which makes each id exactly one segment.
// `Params` are URL query parameters; `EncodeQuery` writes them form-encoded in ascending order of
// name. Plain values: safe to copy and share between threads.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/errors/errors.h"

namespace service::api {

struct URL {
  std::string Scheme;        // "http"
  std::string Host;          // host, optionally ":port"
  std::string Path;          // without the leading "/", unencoded
  std::string RawQuery;      // already encoded, without "?"
  std::string RawPath = {};  // Path already encoded; empty: encode Path with EscapePath

  // Scheme "://" Host "/" RawPath (or encoded Path), then "?" RawQuery when the query is not
  // empty.
  std::string String() const;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// `path` percent-encoded as a URL path: letters, digits, "-_.~", "/", "$&+,:;=" and "@" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string EscapePath(std::string_view path);

// `segment` percent-encoded as one path segment: as EscapePath, and "/" becomes "%2F" too.
std::string EscapeSegment(std::string_view segment);

// A path made of a fixed base (already a valid path, written as is) and segments taken from
// callers (ids, table names), each encoded as exactly one segment. Errors: a segment that is
// empty, "." or "..", which would name the parent or the base itself rather than a record.
struct SegmentPath {
  std::string Path;     // unencoded, for messages
  std::string RawPath;  // encoded, as sent
};
errors::Result<SegmentPath> JoinSegments(std::string_view base,
                                         std::initializer_list<std::string_view> segments,
                                         std::string_view suffix = {});

// The form-encoded query text of `params`, sorted by name (stable for equal names); a space
// becomes "+", bytes other than letters, digits and "-_.~" become "%XX".
std::string EncodeQuery(Params params);

}  // namespace service::api
