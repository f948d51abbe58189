// Settings strings that look like an id or a number but change form on evaluation ("0x1F"
// becomes 31, "5e10" becomes 50000000000, "1.0" becomes 1): a process designer sees them before
// deploying and can quote the text. Pure functions over their arguments.
#pragma once

#include <string>
#include <vector>

#include "service/util/json/json.h"

namespace tools::quillet_try {

namespace json = service::json;

// One warning per settings string without template variables that looks like an id or a number
// and whose resolved value does not read as the same text, naming its path ("config.query.0.id").
std::vector<std::string> FormChanges(const json::Value& settings, const json::Value& resolved);

}  // namespace tools::quillet_try
