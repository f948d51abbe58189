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

// The significant digits of a decimal number and the power of ten of the first one: "0.0150"
// and "1.5e-2" both give ("15", -2). Zero gives ("", 0).
struct Significant {
  std::string digits;
  int exponent = 0;
  bool operator==(const Significant&) const = default;
};

// `mantissa` is digits with at most one ".", `exponent` the power of ten written after it.
Significant SignificantOf(std::string_view mantissa, long exponent) {
  Significant out;
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  long first = 0;  // power of ten of the first significant digit
  bool seen = false;
  for (size_t i = 0; i < mantissa.size(); ++i) {
    if (mantissa[i] == '.') continue;
    if (!seen && mantissa[i] == '0') continue;
    if (!seen) {
      seen = true;
      first = i < point ? static_cast<long>(point - i - 1) : -static_cast<long>(i - point);
    }
    out.digits += mantissa[i];
  }
  while (!out.digits.empty() && out.digits.back() == '0') out.digits.pop_back();
  if (out.digits.empty()) return out;
  out.exponent = static_cast<int>(first + exponent);
  return out;
}

// True when the double read from `number` (no sign) writes back as the same digits: its
// shortest exact form has the same significant digits at the same power of ten.
bool ReadsBackExactly(std::string_view number, double value) {
  size_t e = number.find_first_of("eE");
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = number.substr(e + 1);
    if (!power.empty() && power[0] == '+') power.remove_prefix(1);
    auto [end, ec] = std::from_chars(power.data(), power.data() + power.size(), exponent);
    if (ec != std::errc()) return false;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view shortest(buf, static_cast<size_t>(end - buf));
  size_t se = shortest.find('e');
  return SignificantOf(number.substr(0, e), exponent) ==
         SignificantOf(shortest.substr(0, se), std::stol(std::string(shortest.substr(se + 1))));
}

// An integer written with a leading zero ("0123", "-08"): the engine would read it as a legacy
// octal (or decimal) literal and lose the form of an id.
bool LeadingZeroInteger(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  if (text.size() < 2 || text[0] != '0') return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// A decimal number: -?(0|[1-9][0-9]*)(.[0-9]*)?([eE][+-]?[0-9]+)? or -?.[0-9]+(exponent)?.
// Hexadecimal, separated or signed-exponent-only forms are left to the engine. A number whose
// double cannot write its digits back exactly (a 24-digit id) stays text, as `source` reads.
std::optional<json::Value> NumberLiteral(std::string_view text, std::string_view source) {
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
  if (!ReadsBackExactly(number, value)) return json::Value(std::string(source));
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
  std::string_view text = source;
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text == "true") return json::Value(true);
  if (text == "false") return json::Value(false);
  if (text == "null") return json::Value(nullptr);
  if (text.front() == '\'' || text.front() == '"') return StringLiteral(text);
  if (LeadingZeroInteger(text)) return json::Value(std::string(source));
  return NumberLiteral(text, source);
}

}  // namespace service::flow::js::internal
