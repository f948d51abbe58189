// Fuzz target: any text through Unmarshal and back. A text that decodes must encode to a text
// that decodes to an equal tree (compact and indented, sorted and in written order), and encoding
// must be stable from the second round on (the first may turn "-0" into 0); the text forms and
// the folded member lookup must not fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/util/json/json.h"

namespace {

namespace json = service::json;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = json::Unmarshal(text);
  auto ordered = json::UnmarshalOrdered(text);
  Check(value.has_value() == ordered.has_value());
  if (!value) return 0;

  auto again = json::Unmarshal(json::Marshal(*value));
  Check(again.has_value() && *again == *value);
  const std::string stable = json::Marshal(*again);
  auto third = json::Unmarshal(stable);
  Check(third.has_value() && json::Marshal(*third) == stable);

  auto indented = json::Unmarshal(json::MarshalIndent(*value, " ", "\t"));
  Check(indented.has_value() && *indented == *value);
  auto in_order = json::UnmarshalOrdered(json::MarshalIndent(*ordered, "", " "));
  Check(in_order.has_value() && *in_order == *ordered);

  (void)json::TextForm(*value);
  if (value->is_object()) {
    for (const auto& [key, member] : value->items()) Check(json::FindMemberFold(*value, key));
  }
  return 0;
}
