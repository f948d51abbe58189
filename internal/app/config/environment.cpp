/*
 * Overrides the leaves of a configuration tree from environment variables named by the upper-cased
 * dotted path, LOG.LEVEL for log.level; it adds no missing keys and ignores empty variables.
 */
#include "internal/app/config/source.h"

#include <cstdlib>

#include "internal/app/config/keys.h"

namespace app::config::source {
namespace {

void ApplyEnvironment(Tree& node, const std::string& path) {
  if (node.is_object()) {
    for (auto& [key, value] : node.items()) {
      ApplyEnvironment(value, path.empty() ? key : path + "." + key);
    }
    return;
  }
  const char* value = std::getenv(Upper(path).c_str());
  if (value != nullptr && *value != '\0') node = std::string(value);
}

}  // namespace

void ApplyEnvironment(Tree& tree) { ApplyEnvironment(tree, ""); }

}  // namespace app::config::source
