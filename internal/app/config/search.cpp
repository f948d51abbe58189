/*
 * Works out where a configuration file may lie and returns the first match on disk. Plan reduces
 * the given paths to directories, a name and a format without touching the disk; its Search then
 * goes to Find, which probes the directories in order. Find does not read the format, so the file
 * it returns may have another extension. Quote makes names printable for error messages.
 */
#include "internal/app/config/source.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

namespace app::config::source {
namespace {

namespace fs = std::filesystem;
using service::errors::Fail;
using service::errors::Result;

// Order is priority: in one directory app.json wins over app.yaml.
constexpr std::string_view kSearchExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

}  // namespace

// Directories add up over the paths, while a later name or format replaces an earlier one. With
// cwd /srv, "etc/app.yaml" gives directory /srv/etc, name app and format yaml.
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
      // ".env" sets only the format and "app." only the name.
      if (dot != 0) search.name = file.substr(0, dot);
      if (dot + 1 < file.size()) search.format = file.substr(dot + 1);
    }
    if (dir.empty()) continue;
    fs::path absolute = fs::path(dir).is_absolute() ? fs::path(dir) : fs::path(cwd) / dir;
    std::string clean = absolute.lexically_normal().string();
    if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
    // Comparing normalised paths keeps each directory once, at its first position.
    if (std::find(search.dirs.begin(), search.dirs.end(), clean) == search.dirs.end()) {
      search.dirs.push_back(clean);
    }
  }
  return search;
}

// Directory order outranks extension order; the bare name comes last in each directory.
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
      // With the error code overloads, an unreadable path counts as absent instead of throwing.
      if (fs::exists(file, ec) && !fs::is_directory(file, ec)) return file.string();
    }
  }
  std::string dirs = "[";
  for (size_t i = 0; i < search.dirs.size(); ++i) dirs += (i ? " " : "") + search.dirs[i];
  dirs += "]";
  return Fail(fmt::format("Config File {} Not Found in {}", Quote(search.name), Quote(dirs)));
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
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
    // A lead byte cut off by the end of the text fails here, before the loop could read past it.
    bool valid = length > 0 && c < 0xf5 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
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
