/*
 * Locates a configuration file, turns its text into a tree and overlays environment variables.
 * Plan turns paths into a Search, Find returns the file's path from it, and Parse picks a reader
 * by format. The readers return a map with lower-case keys, so later lookups don't depend on the
 * spelling in the file. ApplyEnvironment has to follow Parse, because it replaces leaves that
 * exist and adds none. Failures in finding and parsing are returned as Result values, and the
 * steps share no state beyond what the caller passes on.
 */
#include "internal/app/config/source.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

namespace app::config::source {
namespace {

namespace fs = std::filesystem;
using service::errors::Fail;
using service::errors::Result;

// Listed by priority for Find, not by what Parse can read: Parse accepts only some of these names
// as formats.
constexpr std::string_view kSearchExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

std::string Lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7f can have as char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Sets `value` under the lower-cased `key`; a later spelling of the same key wins.
void Put(Tree& object, std::string_view key, Tree value) { object[Lower(key)] = std::move(value); }

// Converts depth first and stops at the first error, which is passed up unchanged. Scalars stay
// text, so "port: 8080" yields "8080" and turning it into a number is left to decoding.
Result<Tree> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Tree object = Tree::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return Fail("a map key is not a scalar");
        auto value = FromYaml(entry.second);
        if (!value) return value;
        Put(object, entry.first.Scalar(), std::move(*value));
      }
      return object;
    }
    case YAML::NodeType::Sequence: {
      Tree array = Tree::array();
      for (const auto& element : node) {
        auto value = FromYaml(element);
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
    // Covers a key with no value, such as "port:", which becomes null.
    default:
      return Tree();
  }
}

Result<Tree> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document counts as a map with no keys, not as an error.
    if (!root.IsDefined() || root.IsNull()) return Tree::object();
    if (!root.IsMap()) return Fail("the document is not a map of keys");
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

// Unlike the YAML reader, this one keeps integers, floats and booleans typed. It has no failure of
// its own, so it returns a plain Tree.
Tree FromToml(const toml::node& node) {
  if (auto table = node.as_table()) {
    Tree object = Tree::object();
    for (const auto& [key, value] : *table) Put(object, key.str(), FromToml(value));
    return object;
  }
  if (auto array = node.as_array()) {
    Tree list = Tree::array();
    for (const auto& element : *array) list.push_back(FromToml(element));
    return list;
  }
  if (auto v = node.as_string()) return Tree(v->get());
  if (auto v = node.as_integer()) return Tree(v->get());
  if (auto v = node.as_floating_point()) return Tree(v->get());
  if (auto v = node.as_boolean()) return Tree(v->get());
  // Dates and times are kept in their TOML spelling.
  std::ostringstream out;
  // Only values that matched none of the types above get here; visit passes the concrete date or
  // time type to the stream operator.
  node.visit([&](const auto& value) { out << value; });
  return Tree(out.str());
}

Result<Tree> ParseToml(std::string_view text) {
  try {
    return FromToml(toml::parse(text));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Fail(fmt::format("{} (line {}, column {})", e.description(), where.line, where.column));
  }
}

// Rebuilds the tree because keys can't be renamed in place. Lists are walked too, since they may
// hold maps; other values are copied unchanged.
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
  // The root must be a map, as in the other formats; a bare list or number is valid JSON but is
  // refused.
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
  // Trimming first lets the test for an opening quote look at the first character alone.
  raw = Trim(raw);
  if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
    char quote = raw.front();
    size_t end = raw.find(quote, 1);
    // A double quote right after a backslash does not close the value. In "a\"b" the quote at
    // index 3 is skipped and the one at 5 ends it. Single quotes have no escapes, so their first
    // match counts.
    while (quote == '"' && end != std::string_view::npos && raw[end - 1] == '\\') {
      end = raw.find(quote, end + 1);
    }
    if (end == std::string_view::npos)
      return Fail(fmt::format("line {}: unterminated quote", line));
    // The closing quote ends the value, and whatever follows it on the line is dropped.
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
  // The space is required: "a#b" stays whole, while "a #b" becomes "a".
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
    // Trimming also removes the carriage return of a CRLF line end.
    std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank and comment lines are skipped, so error messages give the line's place
    // in the text.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = Trim(line.substr(7));
    size_t eq = line.find('=');
    std::string_view key = Trim(line.substr(0, eq));
    // Must come before the value is cut out: without "=", eq + 1 would wrap to 0 and take the
    // whole line as the value.
    if (eq == std::string_view::npos || key.empty()) {
      return Fail(fmt::format("line {}: expected KEY=VALUE", number));
    }
    auto value = DotenvValue(line.substr(eq + 1), number);
    if (!value) return Fail(value.error());
    Tree* node = &tree;
    // Walks down one section per dot. LOG.LEVEL=debug first makes or enters "log" with start 0 and
    // dot 3, then from start 4 finds no dot and stores "debug" under "level".
    for (size_t start = 0;;) {
      size_t dot = key.find('.', start);
      // With no dot left, the length is huge and substr clamps it to the end of the key.
      std::string part = Lower(key.substr(start, dot - start));
      if (dot == std::string_view::npos) {
        (*node)[part] = *value;
        break;
      }
      // A plain value under a section's name gives way to the section: after LOG=x,
      // LOG.LEVEL=debug discards x.
      if (!(*node)[part].is_object()) (*node)[part] = Tree::object();
      node = &(*node)[part];
      start = dot + 1;
    }
  }
  return tree;
}

// Recurses through maps only, so a list is a leaf and one variable replaces it whole. Variable
// names keep the dots of the path.
void ApplyEnvironment(Tree& node, const std::string& path) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      ApplyEnvironment(value, path.empty() ? key : path + "." + key);
    }
    return;
  }
  const char* value = std::getenv(Upper(path).c_str());
  // An empty variable counts as unset, so it can't blank a value. The new leaf is text even where
  // a number stood.
  if (value != nullptr && *value != '\0') node = std::string(value);
}

}  // namespace

// Does no disk access. Name and format come from the last path that supplies them, while
// directories are collected from all paths in order.
Search Plan(const std::vector<std::string>& paths, const std::string& cwd) {
  Search search;
  for (const std::string& path : paths) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = file.rfind('.');
    if (dot == std::string::npos) {
      // No extension at all: the whole file name is the name; the format stays as it was.
      if (!file.empty()) search.name = file;
    } else {
      // The last dot splits the name: "app.prod.yaml" gives name "app.prod" and format "yaml". A
      // leading dot alone, as in ".env", leaves the name as it was.
      if (dot != 0) search.name = file.substr(0, dot);
      if (dot + 1 < file.size()) search.format = file.substr(dot + 1);
    }
    // A path without a slash adds no directory, not even cwd; "./app.yaml" does add cwd.
    if (dir.empty()) continue;
    fs::path absolute = fs::path(dir).is_absolute() ? fs::path(dir) : fs::path(cwd) / dir;
    std::string clean = absolute.lexically_normal().string();
    // Normalising keeps the trailing slash, so "/etc" and "/etc/" would count as two directories;
    // the size check spares the root "/".
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    if (std::find(search.dirs.begin(), search.dirs.end(), clean) == search.dirs.end()) {
      search.dirs.push_back(clean);
    }
  }
  return search;
}

// Returns the first candidate that exists and isn't a directory, taking every extension in one
// directory before moving to the next.
Result<std::string> Find(const Search& search) {
  for (const std::string& dir : search.dirs) {
    std::vector<std::string> candidates;
    for (std::string_view ext : kSearchExtensions) {
      candidates.push_back(fmt::format("{}.{}", search.name, ext));
    }
    candidates.push_back(search.name);
    for (const std::string& candidate : candidates) {
      fs::path file = fs::path(dir) / candidate;
      std::error_code ec;
      if (fs::exists(file, ec) && !fs::is_directory(file, ec)) return file.string();
    }
  }
  std::string dirs = "[";
  for (size_t i = 0; i < search.dirs.size(); ++i) dirs += (i ? " " : "") + search.dirs[i];
  dirs += "]";
  return Fail(fmt::format("Config File {} Not Found in {}", Quote(search.name), Quote(dirs)));
}

// Formats match exactly, in lower case and without a dot. An unknown one returns the prepared
// error as it is; reader errors gain a "While parsing config" prefix.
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

void ApplyEnvironment(Tree& tree) { ApplyEnvironment(tree, ""); }

// Returns the text in double quotes with control characters escaped, so a message stays on one
// line: byte 0x1b becomes \x1b.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
    // ASCII test.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8 sequences are kept when well formed; stray bytes are escaped.
    size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    bool valid = length > 0 && c < 0xf5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      // Continuation bytes have the top bits 10. For 0xc3 followed by "(" the test fails, so \xc3
      // is written and "(" is handled on the next round.
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  return out + "\"";
}

}  // namespace app::config::source
