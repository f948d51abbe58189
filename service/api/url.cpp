#include "service/api/url.h"

#include <algorithm>

#include <fmt/format.h>

namespace service::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsPathChar(unsigned char c) {
  return IsUnreserved(c) ||
         std::string_view("/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string EscapeForm(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EscapeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (c != '/' && IsPathChar(c)) {
      out += static_cast<char>(c);
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

errors::Result<SegmentPath> JoinSegments(std::string_view base,
                                         std::initializer_list<std::string_view> segments,
                                         std::string_view suffix) {
  SegmentPath path{std::string(base), EscapePath(base)};
  for (std::string_view segment : segments) {
    // Percent-encoding cannot protect these: "%2E%2E" is "..", equivalent by RFC 3986 2.3.
    if (segment.empty() || segment == "." || segment == "..") {
      return errors::Fail(
          fmt::format("invalid path segment {:?} after {}: ids and table names "
                      "must not be empty, \".\" or \"..\"",
                      segment, path.Path));
    }
    path.Path += '/';
    path.Path += segment;
    path.RawPath += '/';
    path.RawPath += EscapeSegment(segment);
  }
  if (!suffix.empty()) {
    path.Path += '/';
    path.Path += suffix;
    path.RawPath += '/';
    path.RawPath += EscapePath(suffix);
  }
  return path;
}

std::string EncodeQuery(Params params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += EscapeForm(name);
    out += '=';
    out += EscapeForm(value);
  }
  return out;
}

std::string URL::String() const {
  std::string out = Scheme + "://" + Host + "/" + (RawPath.empty() ? EscapePath(Path) : RawPath);
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

}  // namespace service::api
