#include "service/util/json/json.h"

#include <cctype>

#include <fmt/format.h>

namespace service::json {
namespace {

// nlohmann escapes control characters already; "<", ">" and "&" are added here. They never occur
// inside an escape sequence nlohmann writes, so a plain pass over the text is exact.
std::string EscapeHtml(std::string text) {
  std::string out;
  out.reserve(text.size());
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

template <class Tree>
void WriteIndented(const Tree& value, std::string_view prefix, std::string_view indent, int depth,
                   std::string& out) {
  auto newline = [&](int level) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      out += EscapeHtml(Tree(key).dump(-1, ' ', false, Tree::error_handler_t::replace));
      out += ": ";
      WriteIndented(member, prefix, indent, depth + 1, out);
    }
    newline(depth);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      WriteIndented(element, prefix, indent, depth + 1, out);
    }
    newline(depth);
    out += ']';
  } else {
    out += EscapeHtml(value.dump(-1, ' ', false, Tree::error_handler_t::replace));
  }
}

}  // namespace

std::string Marshal(const Value& value) {
  return EscapeHtml(value.dump(-1, ' ', false, Value::error_handler_t::replace));
}

std::string MarshalIndent(const Value& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  WriteIndented(value, prefix, indent, 0, out);
  return out;
}

std::string MarshalIndent(const OrderedValue& value, std::string_view prefix,
                          std::string_view indent) {
  std::string out;
  WriteIndented(value, prefix, indent, 0, out);
  return out;
}

errors::Result<Value> Unmarshal(std::string_view text) {
  try {
    return Value::parse(text);
  } catch (const Value::exception& e) {
    return errors::Fail(e.what());
  }
}

const Value* FindMemberFold(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(name); it != object.end()) return &*it;
  for (const auto& [key, member] : object.items()) {
    if (EqualFold(key, name)) return &member;
  }
  return nullptr;
}

std::string TextForm(const Value& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_null()) return "";
  return Marshal(value);
}

}  // namespace service::json
