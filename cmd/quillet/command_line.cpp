/*
 * Reads the command line in two passes and then runs the action with the conf value. Normalize
 * first applies the flag rules and rewrites what it accepts into long "--name" flags; CLI11 then
 * parses that list, checks that conf is there and supplies the help text. Help and version leave
 * through CLI11's exceptions and count as success, while a failure in either pass is printed and
 * returned without calling the action.
 */
#include "cmd/quillet/command_line.h"

#include <cstdio>
#include <map>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace quillet {
namespace {

using service::errors::Error;

// Each flag's long name by every name it answers to.
const std::map<std::string, std::string, std::less<>> kFlagNames = {
    {"conf", "conf"}, {"c", "conf"},          {"help", "help"},
    {"h", "help"},    {"version", "version"}, {"v", "version"}};

// The command line rewritten into CLI11's "--name[=value]" form, positional arguments after "--";
// or the reason why it cannot be read.
service::errors::Result<std::vector<std::string>> Normalize(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    // A lone "-" is too short to be a flag, so it ends the flags like a plain argument.
    if (arg.size() < 2 || arg[0] != '-') break;
    // At most two dashes are dropped: "---x" leaves "-x", which the next check refuses, as it does
    // "-=x".
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return service::errors::Fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = kFlagNames.find(name);
    if (flag == kFlagNames.end()) {
      return service::errors::Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->second == "conf") {
      if (!value) {
        if (i + 1 >= args.size()) {
          return service::errors::Fail(fmt::format("flag needs an argument: -{}", name));
        }
        // The next argument is taken whatever it looks like: "-c -v" makes "-v" the conf value and
        // does not ask for the version.
        value = args[++i];
      }
      // Joined by "=" so that CLI11 cannot take a value with a leading dash for another flag.
      out.push_back("--conf=" + *value);
      continue;
    }
    // Help and version are switches; "=false" turns one off again.
    static const std::map<std::string, bool, std::less<>> kBool = {
        {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
        {"true", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
    bool on = true;
    if (value) {
      auto parsed = kBool.find(*value);
      if (parsed == kBool.end()) {
        return service::errors::Fail(
            fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      on = parsed->second;
    }
    if (on) out.push_back("--" + flag->second);
  }
  // "-c a b" becomes "--conf=a", "--", "b". A "--" given by the caller was stepped over above, so
  // it is not doubled here.
  if (i < args.size()) {
    out.push_back("--");
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return out;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::optional<Error> RunCommandLine(const std::vector<std::string>& args,
                                    const std::string& version, const Action& action) {
  CLI::App app("历史数据服务", "quillet");
  std::string conf;
  // An empty value is a value: the configuration search then reports what it did not find.
  app.add_option("-c,--conf", conf, "配置文件(.json,.yaml,.toml)")->required()->expected(0, 1);
  app.set_version_flag("-v,--version", fmt::format("quillet version {}", version),
                       "print the version");
  app.set_help_flag("-h,--help", "show help");
  // Arguments after the flags are accepted and left unread; the action gets conf alone.
  app.allow_extras();
  app.footer(fmt::format("VERSION: {}", version));

  auto normalized = Normalize(args);
  if (!normalized) {
    Print(fmt::format("Incorrect Usage. {}\n\n{}", normalized.error().Message(), app.help()));
    return normalized.error();
  }
  std::vector<const char*> argv = {"quillet"};
  // These pointers refer to the strings in normalized, which must stay unchanged until the parse
  // is over.
  for (const auto& arg : *normalized) argv.push_back(arg.c_str());
  // The exceptions for help, version and a missing conf all derive from ParseError, so their
  // handlers must come before its own.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    Print(app.help());
    return std::nullopt;
  } catch (const CLI::CallForVersion&) {
    Print(fmt::format("quillet version {}\n", version));
    return std::nullopt;
  } catch (const CLI::RequiredError&) {
    Print(app.help());
    return Error("Required flag \"conf\" not set");
  } catch (const CLI::ParseError& e) {
    Print(fmt::format("Incorrect Usage. {}\n\n{}", e.what(), app.help()));
    return Error(e.what());
  }
  return action(conf);
}

}  // namespace quillet
