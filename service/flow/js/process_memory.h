// The memory of this process, read from /proc/self/statm through a descriptor opened once (a read
// costs a few microseconds). Memory a script's objects own outside V8's heap (ICU formatters behind
// Intl objects, for one) shows only here: as resident memory, and as data memory (which the
// evaluator's RLIMIT_DATA counts) where malloc's heap cannot shrink below what stays on its top.
//
// Safe for concurrent use: each read is one pread at offset 0.
#pragma once

#include <cstddef>

namespace service::flow::js {

class ProcessMemory {
 public:
  struct Reading {
    size_t resident = 0;  // bytes
    size_t data = 0;      // bytes of data and stack mappings
  };

  ProcessMemory();
  ~ProcessMemory();
  ProcessMemory(const ProcessMemory&) = delete;
  ProcessMemory& operator=(const ProcessMemory&) = delete;

  // The figures now; zeros when /proc cannot be read.
  Reading Read() const;

 private:
  int fd_ = -1;
};

}  // namespace service::flow::js
