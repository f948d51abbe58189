// The process-wide structured logger.
//
// One logger per process: a level (0 panic … 6 trace; a line is written when its level is not
// above the logger's), a line form (text key=value pairs or one JSON object per line) and an
// output (standard output, standard error or a log file). Before start-up configures it the
// logger writes text lines at info level to standard error.
//
// Any thread may log at any time: the level is atomic; the form, the output and the writing of
// each line are guarded by the logger's own mutex, so lines never interleave. A failed write
// prints "Failed to write to log, <error>" to standard error and the line is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "service/context/context.h"
#include "service/errors/errors.h"

namespace service::logger {

enum Level : uint32_t {
  PanicLevel = 0,
  FatalLevel = 1,
  ErrorLevel = 2,
  WarnLevel = 3,
  InfoLevel = 4,
  DebugLevel = 5,
  TraceLevel = 6,
};

// Where lines go. Implementations need not be thread-safe: the logger serialises writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Result<void> Write(std::string_view line) = 0;
};

std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// The level is stored as given, without a range check: above 6 lets every line through.
void SetLevel(uint32_t level);
uint32_t GetLevel();
// "json" (exactly) selects JSON lines; any other text selects text lines.
void SetFormatter(std::string_view format);
void SetOutput(std::shared_ptr<Writer> output);
// The text carried as the field "version" by every context entry.
void SetVersion(std::string version);

// Context values read by WithContext. Only the tag is set by this service.
context::Context NewTagContext(const context::Context& ctx, std::string tag);
context::Context NewTraceIDContext(const context::Context& ctx, std::string trace_id);
context::Context NewUserIDContext(const context::Context& ctx, std::string user_id);
context::Context NewStackContext(const context::Context& ctx, errors::Error err);
std::string FromTraceIDContext(const context::Context& ctx);
std::string FromUserIDContext(const context::Context& ctx);
std::string FromTagContext(const context::Context& ctx);
std::optional<errors::Error> FromStackContext(const context::Context& ctx);

using Fields = std::vector<std::pair<std::string, std::string>>;

// Writes one line with `fields` at `level` when the level admits it. The line also carries the
// fields of the calling thread's ScopedFields.
void Log(Level level, std::string_view message, const Fields& fields = {});

// Fields that every line the making thread writes carries while the scope lives (a job's
// identifiers while a handler thread runs it, so that one job can be followed across lines).
// Scopes nest; ending one removes exactly its own fields. Belongs to the thread that made it.
class ScopedFields {
 public:
  explicit ScopedFields(const Fields& fields);
  ~ScopedFields();
  ScopedFields(const ScopedFields&) = delete;
  ScopedFields& operator=(const ScopedFields&) = delete;

 private:
  size_t outer_size_;
};

// A log entry bound to a context: its fields are fixed when it is made.
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  const Fields& GetFields() const { return fields_; }

  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(InfoLevel, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(ErrorLevel, fmt::format(format, std::forward<Args>(args)...));
  }
  void Logf(Level level, std::string_view message) const { Log(level, message, fields_); }

 private:
  Fields fields_;
};

// An entry carrying "version" always and "trace_id", "user_id", "tag", "stack" when present.
Entry WithContext(const context::Context& ctx);

// Lines without fields. Fatalf ends the process with status 1 after writing (or not writing).
template <class... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() >= DebugLevel) Log(DebugLevel, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() >= WarnLevel) Log(WarnLevel, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() >= ErrorLevel) Log(ErrorLevel, fmt::format(format, std::forward<Args>(args)...));
}
[[noreturn]] void ExitFatal();
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Log(FatalLevel, fmt::format(format, std::forward<Args>(args)...));
  ExitFatal();
}

}  // namespace service::logger
