#include "service/flow/js/literal.h"

#include <charconv>
#include <cmath>
#include <string>

namespace service::flow::js::internal {
namespace {

constexpr double kMaxExact = 9007199254740992.0;  // 2^53
// Longer texts are left to the engine, which applies the memory limit to them.
constexpr size_t kMaxLiteral = 1 << 20;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` is valid UTF-8 without encoded surrogates (what the engine would keep as is).
bool ValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > text.size()) return false;
    uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next >> 6) != 0x2) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// A quoted string without escapes or line breaks (those are left to the engine).
std::optional<json::Value> StringLiteral(std::string_view text) {
  if (text.size() < 2 || text.back() != text.front()) return std::nullopt;
  std::string_view body = text.substr(1, text.size() - 2);
  for (char c : body) {
    if (c == text.front() || c == '\\' || c == '\n' || c == '\r') return std::nullopt;
  }
  if (!ValidUtf8(body)) return std::nullopt;
  return json::Value(std::string(body));
}

// A decimal number: -?(0|[1-9][0-9]*)(.[0-9]*)?([eE][+-]?[0-9]+)? or -?.[0-9]+(exponent)?.
// Octal-like, hexadecimal, separated or signed-exponent-only forms are left to the engine.
std::optional<json::Value> NumberLiteral(std::string_view text) {
  size_t i = 0;
  bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  size_t digits_start = i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    while (i < text.size() && IsDigit(text[i])) ++i;
  }
  size_t int_digits = i - digits_start;
  size_t frac_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  std::string_view number = text.substr(digits_start);
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (end != number.data() + number.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;  // the engine rounds these
  return JsonNumber(negative ? -value : value);
}

}  // namespace

json::Value JsonNumber(double n) {
  if (!std::isfinite(n)) return nullptr;
  if (n == std::trunc(n) && std::fabs(n) <= kMaxExact) return static_cast<int64_t>(n);
  return n;
}

std::optional<json::Value> EvaluateLiteral(std::string_view source) {
  if (source.size() > kMaxLiteral) return std::nullopt;
  while (!source.empty() && IsSpace(source.front())) source.remove_prefix(1);
  while (!source.empty() && IsSpace(source.back())) source.remove_suffix(1);
  if (source.empty()) return std::nullopt;
  if (source == "true") return json::Value(true);
  if (source == "false") return json::Value(false);
  if (source == "null") return json::Value(nullptr);
  if (source.front() == '\'' || source.front() == '"') return StringLiteral(source);
  return NumberLiteral(source);
}

}  // namespace service::flow::js::internal
