// Fuzz target: configuration decoding. The first byte chooses the format (json, yaml, toml,
// dotenv, by its value modulo 4), the rest is the file's text. Parsing gives a tree or an error;
// the environment overrides walk the tree; decoding it into Config gives a record and a list of
// problems; the printed form of any record must print, read back and print the same again.
// Nothing may fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/app/config/config.h"
#include "internal/app/config/fields.h"
#include "internal/app/config/source.h"

namespace {

namespace config = app::config;

constexpr std::string_view kFormats[] = {"json", "yaml", "toml", "dotenv"};

config::Config Decode(const config::source::Tree& tree, config::codec::Problems& problems) {
  config::Config decoded;
  config::fields::Decode(tree, decoded, "", problems);
  return decoded;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view format = kFormats[data[0] % 4];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto tree = config::source::Parse(text, format);
  if (!tree) return 0;
  config::source::ApplyEnvironment(*tree);
  config::codec::Problems problems;
  config::Config decoded = Decode(*tree, problems);

  auto printed = config::MarshalConfig(decoded);
  Check(printed.has_value());
  auto reread = config::source::Parse(*printed, "json");
  Check(reread.has_value());
  config::codec::Problems none;
  auto again = config::MarshalConfig(Decode(*reread, none));
  Check(none.empty() && again.has_value() && *again == *printed);
  return 0;
}
