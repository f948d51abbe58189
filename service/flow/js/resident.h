// The resident memory of this process, read from /proc/self/statm through a descriptor opened once
// (a read costs a few microseconds). Memory a script's objects own outside V8's heap (ICU
// formatters behind Intl objects, for one) shows only here.
//
// Safe for concurrent use: each read is one pread at offset 0.
#pragma once

#include <cstddef>

namespace service::flow::js {

class ProcessResident {
 public:
  ProcessResident();
  ~ProcessResident();
  ProcessResident(const ProcessResident&) = delete;
  ProcessResident& operator=(const ProcessResident&) = delete;

  // Resident bytes now; 0 when /proc cannot be read.
  size_t Bytes() const;

 private:
  int fd_ = -1;
};

}  // namespace service::flow::js
