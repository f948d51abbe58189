/*
 * Turns a configuration file into a Config in fixed steps: find the file, read it, parse it into a
 * tree, lay the environment overrides on the tree and decode that into typed fields. Load returns
 * the finished record or an error text and leaves the shared instance alone. MustLoad stores
 * Load's result in that instance or ends the process, so it has to run before anything relies on
 * C. Printing goes the other way, from the typed fields to JSON.
 */
#include "internal/app/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "internal/app/config/fields.h"
#include "internal/app/config/source.h"

namespace app::config {
namespace {

using service::errors::Fail;
using service::errors::Result;

constexpr std::string_view kReadFailure = "Fatal error config file: ";
constexpr std::string_view kDecodeFailure = "unable to decode into struct: ";

// Written once by MustLoad on the main thread during start-up; read-only afterwards.
Config loaded;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

Result<source::Tree> ReadTree(const std::vector<std::string>& paths) {
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  source::Search search = source::Plan(paths, cwd);
  auto file = source::Find(search);
  if (!file) return Fail(file.error());
  auto text = ReadFile(*file);
  if (!text) return Fail(text.error());
  return source::Parse(*text, search.format);
}

// The time prefix of the process's plain log lines: "2006/01/02 15:04:05 ".
std::string PlainLogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

// Bound to the object itself, so the assignment MustLoad makes later shows through C.
const Config& C = loaded;

Result<Config> Load(const std::vector<std::string>& paths) {
  auto tree = ReadTree(paths);
  // The prefix ends in a space and the format adds another, which gives the two spaces after the
  // colon.
  if (!tree) return Fail(fmt::format("{} {}", kReadFailure, tree.error().Message()));
  // Overrides go in before decoding, so a text from the environment passes through the same
  // conversions as one from the file.
  source::ApplyEnvironment(*tree);
  Config config;
  codec::Problems problems;
  fields::Decode(*tree, config, "", problems);
  if (!problems.empty()) {
    std::string text = fmt::format("{} error(s) decoding:\n", problems.size());
    for (const auto& problem : problems) text += fmt::format("\n* {}", problem);
    return Fail(fmt::format("{} {}", kDecodeFailure, text));
  }
  return config;
}

void MustLoad(const std::vector<std::string>& paths) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto config = Load(paths);
    if (!config) {
      std::string line = PlainLogPrefix() + config.error().Message() + "\n";
      // _Exit runs no exit handlers or static destructors and need not flush stdio, so both
      // streams are flushed by hand.
      std::fflush(stdout);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
      std::_Exit(1);
    }
    loaded = std::move(*config);
  });
}

Result<std::string> MarshalConfig(const Config& config) {
  try {
    return service::json::MarshalIndent(fields::Encode(config), "", " ");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

void PrintWithJSON() {
  if (!C.PrintConfig) return;
  auto text = MarshalConfig(C);
  if (text) {
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
  } else {
    std::fputs(("[CONFIG] JSON marshal error: " + text.error().Message()).c_str(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace app::config
