/*
 * Converts loosely typed configuration nodes into typed fields and fields back into printable
 * values. The Decode overloads return nothing: a null node leaves the field's present value, so
 * defaults survive, and a value that does not fit adds a line with its path to the shared problem
 * list, so one pass can report several mistakes. Integer fields of all widths go through
 * ToInteger, which reduces numbers, flags and texts to a sign and a magnitude, and then through
 * DecodeInteger, which checks the target's range.
 */
#include "internal/app/config/codec.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace app::config::codec {
namespace {

using service::json::TextForm;

// The text of a scalar as the problem lines quote it.
std::string Shown(const Tree& node) { return service::json::Marshal(node); }

// For example, 70000 for a uint16 field at path "x" gives "cannot parse 'x' as uint16: 70000 is
// out of range".
void Problem(Problems& problems, const std::string& path, std::string_view type,
             std::string_view why) {
  problems.push_back(fmt::format("cannot parse '{}' as {}: {}", path, type, why));
}

// Decimal integer text, optionally signed; the whole text must be the number.
std::optional<int64_t> ParseInteger(std::string_view text) {
  // from_chars accepts a leading minus for signed types but no plus, so the plus is taken off
  // first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses a number followed by other text: "12s" parses as 12 but stops at the
  // "s". Overflow is reported through `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Kept apart from ParseInteger so that texts above the int64 maximum, up to 18446744073709551615,
// can be read; from_chars refuses a minus sign for this type.
std::optional<uint64_t> ParseUnsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A number field's value as a signed or an unsigned integer; nullopt with a problem otherwise.
struct Integer {
  bool negative;
  // Absolute value; 64 unsigned bits also hold 2^63, the magnitude of the smallest int64.
  uint64_t magnitude;
};

std::optional<Integer> ToInteger(const Tree& node, const std::string& path, std::string_view type,
                                 Problems& problems) {
  // Must come before the next test, since nlohmann's is_number_integer is true for unsigned
  // numbers as well and a large one would turn negative as int64.
  if (node.is_number_unsigned()) return Integer{false, node.get<uint64_t>()};
  if (node.is_number_integer()) {
    int64_t v = node.get<int64_t>();
    // Subtracting in unsigned arithmetic avoids negating the smallest int64, which would overflow.
    return Integer{v < 0, v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v)};
  }
  if (node.is_number_float()) {
    double v = node.get<double>();
    // The bound is 2^64, from which on the cast below would be undefined. 3.0 passes as 3, while
    // 3.5, infinities and NaN are refused.
    if (!std::isfinite(v) || v != std::trunc(v) || std::abs(v) >= 18446744073709551616.0) {
      Problem(problems, path, type, fmt::format("{} is not a whole number in range", Shown(node)));
      return std::nullopt;
    }
    return Integer{v < 0, static_cast<uint64_t>(std::abs(v))};
  }
  if (node.is_boolean()) return Integer{false, node.get<bool>() ? 1u : 0u};
  if (node.is_string()) {
    const auto& text = node.get_ref<const std::string&>();
    // An empty text counts as zero, unlike null, which leaves the field alone.
    if (text.empty()) return Integer{false, 0};
    if (text.front() == '-') {
      if (auto v = ParseInteger(text)) return Integer{true, uint64_t(0) - uint64_t(*v)};
    } else if (auto v = ParseUnsigned(text)) {
      return Integer{false, *v};
    }
    Problem(problems, path, type, fmt::format("{} is not an integer", Shown(node)));
    return std::nullopt;
  }
  Problem(problems, path, type, fmt::format("expected a number, got '{}'", KindName(node)));
  return std::nullopt;
}

// Writes `out` only after the range check has passed, so a refused value leaves the field as it
// was.
template <class T>
void DecodeInteger(const Tree& node, T& out, const std::string& path, std::string_view type,
                   Problems& problems) {
  if (node.is_null()) return;
  auto value = ToInteger(node, path, type, problems);
  if (!value) return;
  constexpr uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further than the positive: for int64 a magnitude of 2^63 is
    // accepted with a minus sign and refused without.
    if (value->negative ? value->magnitude > max + 1 : value->magnitude > max) {
      Problem(problems, path, type, fmt::format("{} is out of range", Shown(node)));
      return;
    }
    out = value->negative ? static_cast<T>(uint64_t(0) - value->magnitude)
                          : static_cast<T>(value->magnitude);
  } else {
    // For uint16, 65535 fits, while 65536 and -1 are refused.
    if (value->negative || value->magnitude > max) {
      Problem(problems, path, type, fmt::format("{} is out of range", Shown(node)));
      return;
    }
    out = static_cast<T>(value->magnitude);
  }
}

}  // namespace

// Names the kind for problem lines; signed and unsigned integers are both "int", and null falls to
// the default.
std::string KindName(const Tree& node) {
  switch (node.type()) {
    case Tree::value_t::object:
      return "map";
    case Tree::value_t::array:
      return "slice";
    case Tree::value_t::string:
      return "string";
    case Tree::value_t::boolean:
      return "bool";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned:
      return "int";
    case Tree::value_t::number_float:
      return "float64";
    default:
      return "nil";
  }
}

void Decode(const Tree& node, std::string& out, const std::string& path, Problems& problems) {
  if (node.is_null()) return;
  if (node.is_structured()) {
    Problem(problems, path, "string", fmt::format("expected a text, got '{}'", KindName(node)));
    return;
  }
  out = TextForm(node);
}

void Decode(const Tree& node, bool& out, const std::string& path, Problems& problems) {
  if (node.is_null()) return;
  if (node.is_boolean()) {
    out = node.get<bool>();
  } else if (node.is_number()) {
    // A number is true unless it is zero, so 0.5 and -1 are both true.
    out = node.get<double>() != 0;
  } else if (node.is_string()) {
    // Spellings match exactly: "True" is a flag, while "yes" and "tRUE" are reported as problems.
    static const std::map<std::string, bool, std::less<>> kWords = {
        {"", false},      {"1", true},      {"t", true},     {"T", true},  {"TRUE", true},
        {"true", true},   {"True", true},   {"0", false},    {"f", false}, {"F", false},
        {"FALSE", false}, {"false", false}, {"False", false}};
    auto it = kWords.find(node.get_ref<const std::string&>());
    if (it == kWords.end()) {
      Problem(problems, path, "bool", fmt::format("{} is not a flag", Shown(node)));
      return;
    }
    out = it->second;
  } else {
    Problem(problems, path, "bool", fmt::format("expected a flag, got '{}'", KindName(node)));
  }
}

void Decode(const Tree& node, int64_t& out, const std::string& path, Problems& problems) {
  DecodeInteger(node, out, path, "int64", problems);
}
void Decode(const Tree& node, uint64_t& out, const std::string& path, Problems& problems) {
  DecodeInteger(node, out, path, "uint64", problems);
}
void Decode(const Tree& node, uint16_t& out, const std::string& path, Problems& problems) {
  DecodeInteger(node, out, path, "uint16", problems);
}

void Decode(const Tree& node, std::optional<int64_t>& out, const std::string& path,
            Problems& problems) {
  if (node.is_null()) return;
  int64_t value = 0;
  // Decode gives no success value, so an unchanged problem count shows that it worked; otherwise
  // `out` keeps what it had and does not become 0.
  size_t before = problems.size();
  Decode(node, value, path, problems);
  if (problems.size() == before) out = value;
}

void Decode(const Tree& node, std::optional<std::vector<std::string>>& out, const std::string& path,
            Problems& problems) {
  if (node.is_null()) return;
  std::vector<std::string> list;
  if (node.is_string()) {
    // One text stands for its ","-separated elements; an empty text is an empty list.
    const auto& text = node.get_ref<const std::string&>();
    // Pieces are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and "a," gives "a" and
    // "". Without another comma the length wraps to a huge count, which substr cuts at the end of
    // the text.
    for (size_t start = 0; !text.empty();) {
      size_t comma = text.find(',', start);
      list.push_back(text.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      std::string element;
      Decode(node[i], element, fmt::format("{}[{}]", path, i), problems);
      // An element that is null or failed to decode is still added, as an empty text, so later
      // elements keep their index.
      list.push_back(std::move(element));
    }
  } else if (node.is_object()) {
    Problem(problems, path, "[]string", "expected a list, got 'map'");
    return;
  } else {
    // A lone number or flag becomes a list of one.
    list.push_back(TextForm(node));
  }
  out = std::move(list);
}

void Decode(const Tree& node, std::map<std::string, std::string>& out, const std::string& path,
            Problems& problems) {
  if (node.is_null()) return;
  if (!node.is_object()) {
    Problem(problems, path, "map[string]string",
            fmt::format("expected a map, got '{}'", KindName(node)));
    return;
  }
  for (const auto& [key, value] : node.items()) {
    // Entries merge into the map already there. `out[key]` creates the key before decoding, so a
    // null under a new key gives an empty text, while under an existing key it keeps the old one.
    Decode(value, out[key], fmt::format("{}[{}]", path, key), problems);
  }
}

void Decode(const Tree& node, service::config::LogHook& out, const std::string& path,
            Problems& problems) {
  Decode(node, out.value, path, problems);
}

Printed Encode(const std::string& value) { return value; }
Printed Encode(bool value) { return value; }
Printed Encode(int64_t value) { return value; }
Printed Encode(uint64_t value) { return value; }
Printed Encode(uint16_t value) { return value; }
Printed Encode(const std::optional<int64_t>& value) { return value ? Printed(*value) : Printed(); }
// An unset list and an empty one print differently, so the distinction Decode makes between null
// and "" is kept.
Printed Encode(const std::optional<std::vector<std::string>>& value) {
  return value ? Printed(*value) : Printed();
}
Printed Encode(const std::map<std::string, std::string>& value) {
  // Written like a map that was never set when empty.
  if (value.empty()) return Printed();
  Printed object = Printed::object();
  for (const auto& [key, text] : value) object[key] = text;
  return object;
}
Printed Encode(const service::config::LogHook& value) { return value.value; }

// The mask has a fixed length, so it does not reveal how long the value is; an empty value stays
// empty, which shows that nothing is set.
Printed Mask(const std::string& value) { return value.empty() ? "" : "******"; }

}  // namespace app::config::codec
