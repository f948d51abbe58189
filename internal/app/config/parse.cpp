#include "internal/app/config/source.h"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

#include "internal/app/config/keys.h"

namespace app::config::source {
namespace {

using service::errors::Fail;
using service::errors::Result;

// Trees are refused past this many levels of maps and lists, in every format, before the level
// is built, so that no walk over a tree (the environment overrides, printing) can exhaust the
// stack.
constexpr int kMaxDepth = service::json::kMaxDepth;

std::unexpected<service::errors::Error> TooDeep() {
  return Fail(fmt::format("nested deeper than {} levels", kMaxDepth));
}

// Sets `value` under the lower-cased `key`; a later spelling of the same key wins.
void Put(Tree& object, std::string_view key, Tree value) { object[Lower(key)] = std::move(value); }

// `depth` counts the maps and lists around `node`.
Result<Tree> FromYaml(const YAML::Node& node, int depth) {
  if ((node.IsMap() || node.IsSequence()) && depth >= kMaxDepth) return TooDeep();
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Tree object = Tree::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return Fail("a map key is not a scalar");
        auto value = FromYaml(entry.second, depth + 1);
        if (!value) return value;
        Put(object, entry.first.Scalar(), std::move(*value));
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      Tree array = Tree::array();
      for (const auto& element : node) {
        auto value = FromYaml(element, depth + 1);
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return array;
    }
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // A quoted scalar ("!" tag) is always a text; plain ones may spell null.
      bool plain = node.Tag() != "!";
      if (plain && (text == "~" || text == "null" || text == "Null" || text == "NULL")) {
        return Tree();
      }
      return Tree(text);
    }
    default:
      return Tree();
  }
}

Result<Tree> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsDefined() || root.IsNull()) return Tree::object();
    if (!root.IsMap()) return Fail("the document is not a map of keys");
    return FromYaml(root, 0);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

// `depth` counts the tables and arrays around `node`.
Result<Tree> FromToml(const toml::node& node, int depth) {
  if ((node.is_table() || node.is_array()) && depth >= kMaxDepth) return TooDeep();
  if (auto table = node.as_table()) {
    Tree object = Tree::object();
    for (const auto& [key, value] : *table) {
      auto converted = FromToml(value, depth + 1);
      if (!converted) return converted;
      Put(object, key.str(), std::move(*converted));
    }
    return object;
  }
  if (auto array = node.as_array()) {
    Tree list = Tree::array();
    for (const auto& element : *array) {
      auto converted = FromToml(element, depth + 1);
      if (!converted) return converted;
      list.push_back(std::move(*converted));
    }
    return list;
  }
  if (auto v = node.as_string()) return Tree(v->get());
  if (auto v = node.as_integer()) return Tree(v->get());
  if (auto v = node.as_floating_point()) return Tree(v->get());
  if (auto v = node.as_boolean()) return Tree(v->get());
  // Dates and times are kept in their TOML spelling.
  std::ostringstream out;
  node.visit([&](const auto& value) { out << value; });
  return Tree(out.str());
}

// The TOML reader nests one table per component of a dotted key ("a.b.c = 1", "[a.b.c]") and
// exhausts the stack on a key of some ten thousand components, so such keys are refused before
// it reads them: the text before a line's first "=" (or its whole table header) may hold at most
// kMaxDepth - 1 dots. A quoted key with that many dots is refused too.
Result<void> KeysFit(std::string_view text) {
  for (size_t number = 1; !text.empty(); ++number) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view key = line.substr(0, line.find('='));
    if (std::count(key.begin(), key.end(), '.') >= kMaxDepth) {
      return Fail(fmt::format("line {}: key nested deeper than {} levels", number, kMaxDepth));
    }
  }
  return {};
}

Result<Tree> ParseToml(std::string_view text) {
  if (auto fits = KeysFit(text); !fits) return Fail(fits.error());
  try {
    return FromToml(toml::parse(text), 0);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
  }
}

Tree Lowered(const Tree& node) {
  if (node.is_object()) {
    Tree object = Tree::object();
    for (const auto& [key, value] : node.items()) Put(object, key, Lowered(value));
    return object;
  }
  if (node.is_array()) {
    Tree array = Tree::array();
    for (const auto& element : node) array.push_back(Lowered(element));
    return array;
  }
  return node;
}

Result<Tree> ParseJson(std::string_view text) {
  auto tree = service::json::Unmarshal(text);
  if (!tree) return tree;
  if (!tree->is_object()) return Fail("the document is not an object");
  return Lowered(*tree);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

// A dotenv value: "double quoted" with \n, \t, \" and \\ escapes, 'single quoted' literally, or
// bare up to an inline " #" comment.
Result<std::string> DotenvValue(std::string_view raw, size_t line) {
  raw = Trim(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    char quote = raw.front();
    size_t end = raw.find(quote, 1);
    while (quote == '"' && end != std::string_view::npos && raw[end - 1] == '\\') {
      end = raw.find(quote, end + 1);
    }
    if (end == std::string_view::npos)
      return Fail(fmt::format("line {}: unterminated quote", line));
    std::string_view inner = raw.substr(1, end - 1);
    if (quote == '\'') return std::string(inner);
    std::string value;
    for (size_t i = 0; i < inner.size(); ++i) {
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        char next = inner[++i];
        value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
      } else {
        value += inner[i];
      }
    }
    return value;
  }
  if (size_t comment = raw.find(" #"); comment != std::string_view::npos)
    raw = raw.substr(0, comment);
  return std::string(Trim(raw));
}

// KEY=VALUE lines; "export " may lead, "#" starts a comment line. A dotted key (LOG.LEVEL) names a
// key inside a section.
Result<Tree> ParseDotenv(std::string_view text) {
  Tree tree = Tree::object();
  size_t number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    size_t eq = line.find('=');
    std::string_view key = Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || key.empty()) {
      return Fail(fmt::format("line {}: expected KEY=VALUE", number));
    }
    auto value = DotenvValue(line.substr(eq + 1), number);
    if (!value) return Fail(value.error());
    if (std::count(key.begin(), key.end(), '.') >= kMaxDepth) {
      return Fail(fmt::format("line {}: key nested deeper than {} levels", number, kMaxDepth));
    }
    Tree* node = &tree;
    for (size_t start = 0;;) {
      size_t dot = key.find('.', start);
      std::string part = Lower(key.substr(start, dot - start));
      if (dot == std::string_view::npos) {
        (*node)[part] = *value;
        break;
      }
      if (!(*node)[part].is_object()) (*node)[part] = Tree::object();
      node = &(*node)[part];
      start = dot + 1;
    }
  }
  return tree;
}

}  // namespace

Result<Tree> Parse(std::string_view text, std::string_view format) {
  Result<Tree> tree = Fail(fmt::format("Unsupported Config Type {}", Quote(format)));
  if (format == "json") {
    tree = ParseJson(text);
  } else if (format == "yaml" || format == "yml") {
    tree = ParseYaml(text);
  } else if (format == "toml") {
    tree = ParseToml(text);
  } else if (format == "dotenv" || format == "env") {
    tree = ParseDotenv(text);
  } else {
    return tree;
  }
  if (!tree) return Fail(fmt::format("While parsing config: {}", tree.error().Message()));
  return tree;
}

}  // namespace app::config::source
