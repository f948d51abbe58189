// Fuzz target: reading time texts. The input is a time text (read with the layout
// FormatTimeFormat picks for it), or a layout, a NUL byte and a text. Reading in the local zone
// (one with daylight saving) and in UTC must give a time or an error, never fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/util/timex/timex.h"

using namespace service::timex;  // "timex" alone names the C library's clock record

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string layout;
  std::string_view text = input;
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    layout = input.substr(0, nul);
    text = input.substr(nul + 1);
  } else {
    layout = FormatTimeFormat(text);
  }
  for (auto location : {Location::Local, Location::UTC}) {
    if (auto time = ConvertStringToTime(layout, text, location)) {
      (void)UnixMilli(*time);
    }
  }
  return 0;
}
