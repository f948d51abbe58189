/*
 * Exercises NewLogger against the real process-wide logger, reading back what reaches a log file,
 * standard output or standard error. The fixture gives a test its own directory and puts level,
 * line form and output back afterwards, because these settings outlive a test. Capture redirects a
 * descriptor into a temporary file, and its text must be taken only after the lines of interest
 * are logged. Tests that read the log file first run the clean-up action that closes it.
 */
#include "service/init/logger/new_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/logger/logger.h"
#include "service/util/json/json.h"

namespace service::logger {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A closing newline adds no empty line at the end, so the size is the number of lines logged.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sends what the process writes to `fd` into a file for the lifetime of the object.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd), path_(fs::temp_directory_path() / fs::path(Name())) {
    ::fflush(nullptr);
    // The duplicate keeps the real target open so that Restore can put it back.
    saved_ = ::dup(fd_);
    int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Capture() {
    Restore();
    fs::remove(path_);
  }
  // Ends the capture before reading, so whatever is written to the descriptor afterwards goes to
  // its real target again.
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  // The process id separates parallel runs; the counter separates two captures alive at once, as
  // in OutputIsComparedExactly.
  static std::string Name() {
    static int n = 0;
    return "init_logger_capture_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
  }
  // Runs from both Text and the destructor; saved_ at -1 marks the work as done, so the second
  // call does nothing.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  fs::path path_;
  int saved_ = -1;
};

config::Log Section(int64_t level, std::string format, std::string output, std::string file) {
  config::Log section;
  section.Level = level;
  section.Format = std::move(format);
  section.Output = std::move(output);
  section.OutputFile = std::move(file);
  return section;
}

class NewLoggerTest : public ::testing::Test {
 protected:
  // Only removes the directory and does not create it, so a file section points into directories
  // that NewLogger has to make.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("init_logger_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Back to the initial state for the next test.
    SetLevel(InfoLevel);
    SetFormatter("");
    SetOutput(Stderr());
    fs::remove_all(dir_);
  }
  config::Log FileSection(int64_t level, std::string format = "") {
    return Section(level, std::move(format), "file", (dir_ / "a" / "b" / "service.log").string());
  }
  static context::Context StartContext() {
    return NewTagContext(context::Context::Background(), "__main__");
  }
  fs::path dir_;
};

TEST_F(NewLoggerTest, LevelDecidesWhichLinesAreWritten) {
  struct Case {
    int64_t level;
    size_t lines;  // out of one line each at error, warning, info, debug
  };
  // Level 2 passes the error line alone and level 4 adds warning and info. -1 turns into the
  // largest unsigned 32-bit number, so all four lines pass.
  for (Case c : {Case{0, 0}, Case{2, 1}, Case{4, 3}, Case{6, 4}, Case{-1, 4}}) {
    auto section = FileSection(c.level);
    // The log file is opened for appending, so without this the lines of earlier cases would be
    // counted too: level 4 would find 1 + 3 = 4 lines instead of 3.
    fs::remove_all(dir_);
    auto cleanup = NewLogger(section);
    ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
    Errorf("e");
    Warnf("w");
    WithContext(StartContext()).Infof("i");
    Debugf("d");
    (*cleanup)();
    EXPECT_EQ(Lines(ReadFile(section.OutputFile)).size(), c.lines) << "level " << c.level;
  }
}

TEST_F(NewLoggerTest, FormatJsonExactlySelectsJsonLines) {
  for (std::string format : {"json", "JSON", "", "text"}) {
    auto section = FileSection(4, format);
    fs::remove_all(dir_);
    auto cleanup = NewLogger(section);
    ASSERT_TRUE(cleanup.has_value());
    SetVersion("v9");
    WithContext(StartContext()).Infof("服务退出 <{}>", 1);
    Errorf("plain");
    (*cleanup)();
    auto lines = Lines(ReadFile(section.OutputFile));
    ASSERT_EQ(lines.size(), 2u);
    if (format == "json") {
      auto first = json::Unmarshal(lines[0]);
      ASSERT_TRUE(first.has_value()) << lines[0];
      EXPECT_EQ((*first)["msg"], "服务退出 <1>");
      EXPECT_EQ((*first)["level"], "info");
      EXPECT_EQ((*first)["tag"], "__main__");
      EXPECT_EQ((*first)["version"], "v9");
      EXPECT_EQ(first->size(), 5u) << "time, level, msg, tag, version only";
      // Looks at the raw line, because parsing has already turned the escapes back into "<1>" in
      // the check of "msg" above.
      EXPECT_NE(lines[0].find("\\u003c1\\u003e"), std::string::npos);
      auto second = json::Unmarshal(lines[1]);
      ASSERT_TRUE(second.has_value());
      EXPECT_EQ(second->size(), 3u) << "Errorf carries no fields: " << lines[1];
    } else {
      EXPECT_EQ(lines[0].rfind("time=", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" level=info msg="), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(" tag=__main__ version=v9"), std::string::npos) << lines[0];
      // Comparing from " level=" onwards skips the changing time and also proves that no tag or
      // version follows the message.
      EXPECT_EQ(lines[1].substr(lines[1].find(" level=")), " level=error msg=plain");
    }
  }
  // The version is process-wide and TearDown does not reset it.
  SetVersion("");
}

TEST_F(NewLoggerTest, OutputIsComparedExactly) {
  struct Case {
    std::string output;
    std::string file;
    bool to_stdout;
  };
  for (const Case& c :
       {Case{"stdout", "", true}, Case{"stderr", "", false}, Case{"FILE", "x.log", false},
        Case{"stdout ", "", false}, Case{"", "", false}, Case{"file", "", false}}) {
    // The "stdout" case leaves the logger on standard output; the later cases change no output, so
    // they would inherit it without this reset.
    SetOutput(Stderr());
    auto section = Section(4, "", c.output, c.file);
    Capture out(STDOUT_FILENO), err(STDERR_FILENO);
    auto cleanup = NewLogger(section);
    ASSERT_TRUE(cleanup.has_value());
    Errorf("marker");
    (*cleanup)();
    // Taking both texts first gives the real streams back, so that failure messages of the checks
    // below are not swallowed by the capture.
    std::string on_stdout = out.Text(), on_stderr = err.Text();
    EXPECT_EQ(on_stdout.find("msg=marker") != std::string::npos, c.to_stdout) << c.output;
    EXPECT_EQ(on_stderr.find("msg=marker") != std::string::npos, !c.to_stdout) << c.output;
  }
  EXPECT_FALSE(fs::exists("x.log"));
}

// Two runs on one path stand for a restart of the process: the second opening must keep the first
// run's line.
TEST_F(NewLoggerTest, FileIsCreatedInMissingDirectoriesAndAppended) {
  auto section = FileSection(4);
  for (std::string run : {"first", "second"}) {
    auto cleanup = NewLogger(section);
    ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
    Errorf("{}", run);
    (*cleanup)();
  }
  auto lines = Lines(ReadFile(section.OutputFile));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("msg=first"));
  EXPECT_TRUE(lines[1].ends_with("msg=second"));
}

// The logger still holds the closed writer after clean-up. Its write is refused, so "after" shows
// up as a failure report on standard error and the file keeps its single line.
TEST_F(NewLoggerTest, ClosedFileTakesNoMoreLines) {
  auto section = FileSection(4);
  auto cleanup = NewLogger(section);
  ASSERT_TRUE(cleanup.has_value());
  Errorf("before");
  (*cleanup)();
  Capture err(STDERR_FILENO);
  Errorf("after");
  EXPECT_EQ(Lines(ReadFile(section.OutputFile)).size(), 1u);
  EXPECT_NE(err.Text().find("Failed to write to log, "), std::string::npos);
}

TEST_F(NewLoggerTest, OpeningFailureKeepsOutputAndReturnsError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "not a directory";
  // A regular file stands where a directory is needed, so the directories cannot be made and the
  // opening fails.
  auto section = Section(5, "json", "file", (dir_ / "plain" / "x.log").string());
  Capture err(STDERR_FILENO);
  auto cleanup = NewLogger(section);
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_NE(cleanup.error().Message().find("x.log"), std::string::npos);
  // Passes only because level 5 and the JSON form were applied before the opening failed, while
  // the output stayed on standard error.
  Debugf("still here");
  EXPECT_EQ(GetLevel(), 5u);
  EXPECT_NE(err.Text().find("\"msg\":\"still here\""), std::string::npos);
}

TEST_F(NewLoggerTest, WriteFailureIsReportedAndLoggingGoesOn) {
  // This Linux device opens normally but refuses each write for lack of space, so the failure
  // comes from logging and not from NewLogger.
  auto section = Section(4, "", "file", "/dev/full");
  auto cleanup = NewLogger(section);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
  Capture err(STDERR_FILENO);
  Errorf("one");
  Errorf("two");
  (*cleanup)();
  auto lines = Lines(err.Text());
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("Failed to write to log, ", 0), 0u) << line;
}

TEST_F(NewLoggerTest, ConcurrentLinesDoNotInterleave) {
  auto section = FileSection(4, "json");
  auto cleanup = NewLogger(section);
  ASSERT_TRUE(cleanup.has_value());
  constexpr int kThreads = 8, kLines = 200;
  // Long lines make a torn write likely to show: a mixed line would fail to parse or lose the end
  // of its payload.
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) Errorf("{} {} {}", t, i, payload);
    });
  }
  // All threads must be done before the clean-up closes the file, or their late lines would be
  // refused and the count of 8 * 200 = 1600 would fall short.
  for (auto& thread : threads) thread.join();
  (*cleanup)();
  auto lines = Lines(ReadFile(section.OutputFile));
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  for (const auto& line : lines) {
    auto value = json::Unmarshal(line);
    ASSERT_TRUE(value.has_value()) << line.substr(0, 80);
    EXPECT_TRUE((*value)["msg"].get<std::string>().ends_with(payload));
  }
}

}  // namespace
}  // namespace service::logger
