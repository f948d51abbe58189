// Request URLs of the platform's backend services.
//
// A `URL` keeps its path unencoded; `String()` writes the path percent-encoded as a URL path and
// appends the query text as given. `Params` are URL query parameters; `EncodeQuery` writes them
// form-encoded in ascending order of name. Plain values: safe to copy and share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace service::api {

struct URL {
  std::string Scheme;    // "http"
  std::string Host;      // host, optionally ":port"
  std::string Path;      // without the leading "/", unencoded
  std::string RawQuery;  // already encoded, without "?"

  // Scheme "://" Host "/" encoded Path, then "?" RawQuery when the query is not empty.
  std::string String() const;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// `path` percent-encoded as a URL path: letters, digits, "-_.~", "/", "$&+,:;=" and "@" stay,
// every other byte becomes "%XX" with upper-case hex digits.
std::string EscapePath(std::string_view path);

// The form-encoded query text of `params`, sorted by name (stable for equal names); a space
// becomes "+", bytes other than letters, digits and "-_.~" become "%XX".
std::string EncodeQuery(Params params);

}  // namespace service::api
