/*
 * Reads and writes JSON text around nlohmann's tree types. Reading goes through Parse: Prepare
 * first scans the raw text to bound the nesting and patch lone surrogates, then the library parses
 * it and its exceptions become error results. Writing goes through Writer, which walks the tree
 * itself to control layout and number format, leaves strings and other scalars to nlohmann's
 * serializer, and has EscapeHtml pass over the finished text. No state is kept between calls.
 */
#include "service/util/json/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace service::json {
namespace {

// nlohmann escapes control characters already; "<", ">" and "&" are added here. They never occur
// inside an escape sequence nlohmann writes, so a plain pass over the text is exact.
std::string EscapeHtml(std::string text) {
  if (text.find_first_of("<>&") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Compares byte by byte, so multi-byte UTF-8 letters are not folded in the "C" locale. The cast
// matters: std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Without a precision, std::to_chars gives the shortest digits that read back to the same double.
// The buffer amply holds the scientific form; a fixed form of 1e300 would not fit, which is why
// Fixed builds its text from the scientific one.
std::string Chars(double number, std::chars_format format) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number, format);
  return ec == std::errc() ? std::string(buf, end) : std::string("null");
}

// The shortest digits that read back exactly, written without an exponent: the scientific
// form's digits moved around the decimal point ("1.5e+20" becomes "150000000000000000000").
std::string Fixed(double number) {
  std::string sci = Chars(number, std::chars_format::scientific);
  const size_t e = sci.find('e');
  // Text without an exponent, such as "inf" or "null", has no digits to move and is returned as it
  // is.
  if (e == std::string::npos) return sci;
  const bool negative = sci[0] == '-';
  std::string digits;
  for (size_t i = negative ? 1 : 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  // Three cases follow. "1.5e-07" has whole = -6: "0.", six zeros and "15" give "0.00000015".
  // "1e+20" has whole = 21 and one digit, so 20 zeros are appended. "2.5e+00" has whole = 1, and
  // the point goes after the first digit, giving "2.5".
  const int whole = exponent + 1;  // digits before the point
  if (whole <= 0) {
    out += "0." + std::string(static_cast<size_t>(-whole), '0') + digits;
  } else if (static_cast<size_t>(whole) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(whole) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(whole)) + "." +
           digits.substr(static_cast<size_t>(whole));
  }
  return out;
}

// A double as the platform's JSON writes it.
std::string JsonNumber(double number) {
  if (!std::isfinite(number)) return "null";
  const double magnitude = std::fabs(number);
  // Zero is let in explicitly because it lies below the lower bound. Fixed keeps its sign, so
  // negative zero is written "-0".
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    return Fixed(number);
  }
  std::string text = Chars(number, std::chars_format::scientific);
  // "1e-07" is written "1e-7".
  const size_t n = text.size();
  // std::to_chars pads the exponent to two digits. Only a negative one can need trimming, since
  // positive exponents start at 21 here; "1e-10" has no zero in that place and stays whole.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  return text;
}

// Writes a tree compactly or indented; strings go through nlohmann's escaping, numbers through
// JsonNumber. Callers bound the depth (kMaxDepth on input; trees built in code stay shallow).
template <class Tree>
class Writer {
 public:
  // The serializer appends to the same string as the writer, so their output interleaves in call
  // order. With the `replace` handler, invalid UTF-8 in a string becomes U+FFFD instead of raising
  // an exception.
  Writer(std::string& out, bool pretty, std::string_view prefix, std::string_view indent)
      : out_(out),
        serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                    Tree::error_handler_t::replace),
        pretty_(pretty),
        prefix_(prefix),
        indent_(indent) {}

  void Write(const Tree& value, int depth) {
    // Empty objects and arrays fail both container tests and reach the serializer at the end,
    // which writes "{}" or "[]" on one line even in indented output.
    if (value.is_object() && !value.empty()) {
      out_ += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out_ += ',';
        first = false;
        Newline(depth + 1);
        // The key is wrapped in a tree node so that it gets the same quoting and escaping as a
        // string value.
        serializer_.dump(Tree(key), false, false, 0);
        out_ += pretty_ ? ": " : ":";
        Write(member, depth + 1);
      }
      Newline(depth);
      out_ += '}';
    } else if (value.is_array() && !value.empty()) {
      out_ += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out_ += ',';
        first = false;
        Newline(depth + 1);
        Write(element, depth + 1);
      }
      Newline(depth);
      out_ += ']';
    } else if (value.is_number_float()) {
      out_ += JsonNumber(value.template get<double>());
    } else {
      serializer_.dump(value, false, false, 0);
    }
  }

 private:
  // Does nothing in compact mode, so Write can call it without asking which layout is in use.
  void Newline(int level) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += prefix_;
    for (int i = 0; i < level; ++i) out_ += indent_;
  }

  std::string& out_;
  nlohmann::detail::serializer<Tree> serializer_;
  bool pretty_;
  std::string_view prefix_, indent_;
};

template <class Tree>
std::string Write(const Tree& value, bool pretty, std::string_view prefix,
                  std::string_view indent) {
  std::string out;
  Writer<Tree>(out, pretty, prefix, indent).Write(value, 0);
  return EscapeHtml(std::move(out));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `at`, if there is one.
std::optional<int> EscapedUnit(std::string_view text, size_t at) {
  // The bounds test comes first, so `at` may lie past the end of the text; Prepare relies on this
  // when it looks for a second escape.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = HexDigit(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

// UTF-16 writes a character above U+FFFF as a high unit followed directly by a low one; either
// alone is a lone surrogate.
bool IsHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// One linear pass before parsing: refuses nesting deeper than kMaxDepth, and returns the text
// with every escaped lone surrogate replaced by "\ufffd" (nullopt when there is none). Anything
// malformed is left for the parser to report.
errors::Result<std::optional<std::string>> Prepare(std::string_view text) {
  std::vector<size_t> lone;
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        auto unit = EscapedUnit(text, i);
        if (!unit) {
          ++i;  // a two-character escape
          continue;
        }
        if (IsHigh(*unit)) {
          auto next = EscapedUnit(text, i + 6);
          if (next && IsLow(*next)) {
            // With the loop's own step this passes the 12 characters of a valid pair.
            i += 11;
            continue;
          }
          // Only this unit is recorded; the escape after it is examined on its own, as it may
          // begin a valid pair.
          lone.push_back(i);
        } else if (IsLow(*unit)) {
          lone.push_back(i);
        }
        i += 5;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Depth 1000 passes and 1001 is refused, before the recursive walks over a tree could meet
      // it.
      if (++depth > kMaxDepth) return errors::Fail(TooDeep());
    } else if (c == '}' || c == ']') {
      // May go below zero on unbalanced text; the parser stops at the unmatched bracket, so the
      // lowered count lets nothing deeper be built.
      --depth;
    }
  }
  if (lone.empty()) return std::nullopt;
  std::string fixed;
  fixed.reserve(text.size());
  size_t from = 0;
  // Offsets were recorded in ascending order, so each stretch between them is copied once. The
  // replacement is six characters like the escape it replaces, so the reserved size is exact.
  for (size_t at : lone) {
    fixed.append(text.substr(from, at - from));
    fixed += "\\ufffd";
    from = at + 6;
  }
  fixed.append(text.substr(from));
  return fixed;
}

template <class Tree>
errors::Result<Tree> Parse(std::string_view text) {
  auto prepared = Prepare(text);
  if (!prepared) return errors::Fail(prepared.error());
  try {
    // The original text is parsed directly unless Prepare had to make a patched copy. The handler
    // also receives numbers too large for a double, such as 1e999.
    return *prepared ? Tree::parse(**prepared) : Tree::parse(text);
  } catch (const typename Tree::exception& e) {
    return errors::Fail(e.what());
  }
}

}  // namespace

errors::Error TooDeep() {
  return errors::Error(fmt::format("JSON nested deeper than {} levels", kMaxDepth));
}

std::string Marshal(const Value& value) { return Write(value, false, "", ""); }

std::string MarshalIndent(const Value& value, std::string_view prefix, std::string_view indent) {
  return Write(value, true, prefix, indent);
}

std::string MarshalIndent(const OrderedValue& value, std::string_view prefix,
                          std::string_view indent) {
  return Write(value, true, prefix, indent);
}

errors::Result<Value> Unmarshal(std::string_view text) { return Parse<Value>(text); }

errors::Result<OrderedValue> UnmarshalOrdered(std::string_view text) {
  return Parse<OrderedValue>(text);
}

const Value* FindMemberFold(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  // If several names match apart from case, the first in ascending key order wins: "NAME" before
  // "Name" when asked for "name". The pointer refers into `object` and is valid only while that
  // member exists.
  for (const auto& [key, member] : object.items()) {
    if (EqualFold(key, name)) return &member;
  }
  return nullptr;
}

std::string NumberText(double number) {
  if (!std::isfinite(number)) return "null";
  // Handled before Fixed, which would write negative zero as "-0".
  if (number == 0) return "0";
  return Fixed(number);
}

std::string TextForm(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return "";
  // Only floating-point values take the decimal route; integers go on to Marshal, so large ones
  // are not rounded through a double.
  if (value.is_number_float()) return NumberText(value.get<double>());
  return Marshal(value);
}

}  // namespace service::json
