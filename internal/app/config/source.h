// Finding and reading the configuration file into one tree.
//
// The path given on the command line names a search, not a file: its directory is where to look,
// its base name is the configuration's name and its extension the format the file is parsed in,
// whatever the extension of the file actually found. Every format (JSON, YAML, TOML, dotenv)
// becomes the same tree: objects with lower-case keys (keys are matched without regard to letter
// case), arrays, and scalars. YAML and dotenv scalars stay texts; the field decoder converts them.
//
// Stateless apart from reading the file system and the environment; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/json.h"

namespace app::config::source {

using Tree = service::json::Value;

// Where and how to look for the configuration file.
struct Search {
  std::string name = "config";    // the configuration's name (file name without extension)
  std::string format = "dotenv";  // the format the file found is parsed in
  std::vector<std::string> dirs;  // absolute search directories, in the order given
};

// The search named by `paths`, relative directories resolved against `cwd`.
Search Plan(const std::vector<std::string>& paths, const std::string& cwd);

// The first existing file "<dir>/<name>.<ext>" over the directories and the extensions json, toml,
// yaml, yml, properties, props, prop, hcl, dotenv, env, ini, then "<dir>/<name>". The error is
// "Config File \"<name>\" Not Found in \"[<dir> <dir>]\"".
service::errors::Result<std::string> Find(const Search& search);

// The tree of `text` in `format`. Errors: "Unsupported Config Type \"<format>\"" for formats that
// are not read, "While parsing config: <reason>" for a text that does not parse.
service::errors::Result<Tree> Parse(std::string_view text, std::string_view format);

// Replaces every leaf of `tree` whose upper-cased dotted path (LOG.LEVEL) names a set, non-empty
// environment variable with that variable's text. Keys absent from the tree are never looked up.
void ApplyEnvironment(Tree& tree);

// `text` in double quotes, escaped as the platform quotes texts in messages (\", \\, \n, \t,
// \xNN for bytes that are not UTF-8 …).
std::string Quote(std::string_view text);

}  // namespace app::config::source
