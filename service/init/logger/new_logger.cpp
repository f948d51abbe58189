#include "service/init/logger/new_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "service/logger/logger.h"

namespace service::logger {
namespace {

// An append-mode log file. The clean-up action closes it from the main thread while other threads
// may still log, so the descriptor is guarded by its own mutex: a closed descriptor number may be
// reused by the process and must never be written to again.
class FileWriter final : public Writer {
 public:
  FileWriter(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~FileWriter() override { Close(); }

  errors::Result<void> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return errors::Fail(fmt::format("write {}: file already closed", path_));
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(fmt::format("write {}: {}", path_, std::strerror(errno)));
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::string path_;
  std::mutex mu_;
  int fd_;
};

errors::Result<std::shared_ptr<FileWriter>> OpenLogFile(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    // A failure here shows up as the opening error below.
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errors::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::make_shared<FileWriter>(path, fd);
}

}  // namespace

errors::Result<std::function<void()>> NewLogger(const config::Log& section) {
  // The level is taken as an unsigned 32-bit number: a negative one lets every line through.
  SetLevel(static_cast<uint32_t>(section.Level));
  SetFormatter(section.Format);
  if (section.Output == "stdout") {
    SetOutput(Stdout());
  } else if (section.Output == "stderr") {
    SetOutput(Stderr());
  } else if (section.Output == "file" && !section.OutputFile.empty()) {
    auto file = OpenLogFile(section.OutputFile);
    if (!file) return errors::Fail(file.error());
    SetOutput(*file);
    return [file = *file] { file->Close(); };
  }
  return [] {};
}

}  // namespace service::logger
