// Letter-case helpers for configuration keys: the tree holds keys in lower case, the
// environment names them in upper case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace app::config {

inline std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

inline std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace app::config
