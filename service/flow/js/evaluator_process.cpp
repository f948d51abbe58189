/*
 * Finds the evaluator program, starts it as a child on one end of a socket pair, and exchanges
 * framed requests and answers with it over the other. Launch builds the object, AwaitReady must
 * then see the ready frame, and after that Evaluate may run repeatedly, one batch at a time. A
 * failed write or read ends in Kill, which also reaps the child and sets `killed_`, so that Alive
 * and the destructor know the pid is no longer theirs. While Evaluate waits, a periodic tick rings
 * its alarms and compares the child's resident memory with the bound.
 */
#include "service/flow/js/evaluator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/flow/js/wire.h"

extern char** environ;

namespace service::flow::js {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child's end of the socket pair, as the evaluator program expects it.
constexpr int kChildFd = 3;
// How often a waiting parent looks at the child's resident memory.
constexpr auto kMemoryTick = 50ms;
// How long a closing child may take to leave on its own before it is killed.
constexpr auto kLeaveWait = 500ms;

// Directories can pass the X_OK check too, hence the regular file test.
bool Executable(const fs::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0 && fs::is_regular_file(path);
}

// Polls every 2 ms for the child to exit, then kills it. `pid` must be a child that has not been
// reaped yet: a reaped pid may already belong to another process.
void ReapWithin(pid_t pid, std::chrono::milliseconds wait) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(pid, SIGKILL);
  // A signal can interrupt the blocking wait; giving up then would leave a zombie.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

errors::Result<fs::path> EvaluatorProgram() {
  if (const char* named = std::getenv("QUILLET_EVALUATOR"); named != nullptr && *named != '\0') {
    // A program named explicitly is final: if it cannot run, that is an error, with no fallback to
    // the installed locations.
    if (Executable(named)) return fs::path(named);
    return errors::Fail(fmt::format("脚本执行程序不可用: {}", named));
  }
  std::error_code ec;
  const fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return errors::Fail(fmt::format("脚本执行程序不可用: /proc/self/exe: {}", ec.message()));
  // Beside the program (a build tree, an unpacked archive), else where an installation keeps it.
  for (const fs::path& candidate :
       {dir / "quillet-evaluator", dir / "../libexec/quillet/quillet-evaluator"}) {
    // Normalizing drops the `..`: from /opt/q/bin the second candidate becomes
    // /opt/q/libexec/quillet/quillet-evaluator.
    if (Executable(candidate)) return candidate.lexically_normal();
  }
  return errors::Fail(fmt::format("脚本执行程序不可用: quillet-evaluator 不在 {} 或 {}",
                                  dir.string(),
                                  (dir / "../libexec/quillet").lexically_normal().string()));
}

errors::Result<std::unique_ptr<EvaluatorProcess>> EvaluatorProcess::Launch(const fs::path& program,
                                                                           const Limits& limits) {
  // The parent keeps fds[0], the child gets fds[1]. Close-on-exec keeps both ends out of other
  // programs the service starts; a stray copy there would hide the end of stream that each side
  // relies on.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::Fail(fmt::format("脚本执行进程启动失败: socketpair: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // V8's fatal reports would break the service's log lines; QUILLET_EVALUATOR_STDERR=inherit keeps
  // them (and sanitizer reports) for debugging.
  const char* keep = std::getenv("QUILLET_EVALUATOR_STDERR");
  if (keep == nullptr || std::string_view(keep) != "inherit") {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so the socket must be copied to descriptor 3
  // before everything from 4 up is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildFd);
  // Nothing else of the service (connections, files) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, kChildFd + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling instead of the calling thread's settings. Process group 0 means a new group named
  // after the child's own pid.
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = {program.string(),
                                   "--timeout-ms",
                                   std::to_string(limits.timeout_ms),
                                   "--memory-mb",
                                   std::to_string(limits.memory_mb),
                                   "--modules-dir",
                                   limits.modules_dir.string(),
                                   "--kept-contexts",
                                   std::to_string(limits.kept_contexts)};
  // These pointers refer to the strings in `args`, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  // Needed whether or not the spawn worked. The parent's copy of the child's end must go as well,
  // or the parent would never see end of stream when the child dies.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number rather than setting errno.
    return errors::Fail(
        fmt::format("脚本执行进程启动失败: {}: {}", program.string(), std::strerror(spawned)));
  }
  // An answer never exceeds the conversion budget (the memory limit); a little room for framing.
  size_t max_answer = (static_cast<size_t>(limits.memory_mb) << 20) + (1 << 20);
  // The object now owns the pid and fds[0]. With a 64 MB limit, `max_answer` is 67108864 + 1048576
  // = 68157440 bytes.
  return std::unique_ptr<EvaluatorProcess>(new EvaluatorProcess(pid, fds[0], max_answer));
}

EvaluatorProcess::EvaluatorProcess(pid_t pid, int fd, size_t max_answer_bytes)
    : pid_(pid), fd_(fd), max_answer_bytes_(max_answer_bytes) {}

EvaluatorProcess::~EvaluatorProcess() {
  // The closed socket tells the child to leave.
  ::close(fd_);
  // Kill has already reaped the child, so its pid must not be waited for or signalled again.
  if (killed_) return;
  ReapWithin(pid_, std::chrono::duration_cast<std::chrono::milliseconds>(kLeaveWait));
}

void EvaluatorProcess::Kill() {
  if (killed_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  killed_ = true;
}

errors::Result<void> EvaluatorProcess::AwaitReady(Clock::time_point deadline) {
  wire::Frame frame;
  auto status = wire::ReadAnswer(fd_, frame, max_answer_bytes_, deadline, 1s, [] { return true; });
  if (status == wire::ReadStatus::kOk && frame.kind == wire::Kind::kReady) return {};
  // Any other outcome is final for this child; `frame` still holds the reason it sent, if it sent
  // one.
  Kill();
  if (status == wire::ReadStatus::kOk && frame.kind == wire::Kind::kStartFailed) {
    return errors::Fail("脚本执行进程启动失败: " + frame.payload);
  }
  return errors::Fail(status == wire::ReadStatus::kTimedOut ? "脚本执行进程启动失败: 未在时限内就绪"
                                                            : "脚本执行进程启动失败: 进程已退出");
}

EvaluatorProcess::Reply EvaluatorProcess::Evaluate(std::string_view tenant,
                                                   const std::vector<std::string_view>& scripts,
                                                   const Watch& watch) {
  Reply reply;
  if (!wire::WriteAll(fd_, wire::EncodeRequest(tenant, scripts))) {
    Kill();
    return reply;
  }
  bool too_big = false;
  auto since = Clock::now();  // of the request, then of the latest answer
  clockid_t cpu_clock{};
  // `cpu_now` returns duration::min() when the child's CPU clock cannot be read.
  const bool cpu_readable = ::clock_getcpuclockid(pid_, &cpu_clock) == 0;
  auto cpu_now = [&] {
    timespec spent{};
    if (!cpu_readable || ::clock_gettime(cpu_clock, &spent) != 0) return Clock::duration::min();
    return Clock::duration(std::chrono::seconds(spent.tv_sec) +
                           std::chrono::nanoseconds(spent.tv_nsec));
  };
  auto cpu_since = cpu_now();
  std::vector<bool> rung(watch.alarms.size(), false);
  auto on_tick = [&] {
    const auto waited = Clock::now() - since;
    const auto cpu = cpu_now();
    // With 80 ms waited and the CPU clock going from 500 to 512 ms, `spent` is 12 ms: a 50 ms
    // alarm rings by waited time but not with `on_cpu`.
    const auto spent = cpu == Clock::duration::min() || cpu_since == Clock::duration::min()
                           ? waited
                           : cpu - cpu_since;
    for (size_t i = 0; i < watch.alarms.size(); ++i) {
      if (!rung[i] && (watch.alarms[i].on_cpu ? spent : waited) >= watch.alarms[i].after) {
        rung[i] = true;
        watch.alarms[i].run();
      }
    }
    // Returning false ends the wait; `too_big` records why, so the result is kDied and not
    // kOverran. An unreadable size counts as 0 and never trips the bound.
    too_big = ResidentBytes(pid_) > watch.max_rss_bytes;
    return !too_big;
  };
  // Alarms ring on time, not at the next memory reading.
  Clock::duration tick = kMemoryTick;
  // A 10 ms alarm shortens the tick from 50 to 10 ms.
  for (const auto& alarm : watch.alarms) tick = std::min<Clock::duration>(tick, alarm.after);
  wire::Frame frame;
  while (reply.answers.size() < scripts.size()) {
    // The deadline is renewed for each answer, so a batch of three may take nearly three times
    // `answer_within`.
    auto status = wire::ReadAnswer(fd_, frame, max_answer_bytes_,
                                   Clock::now() + watch.answer_within, tick, on_tick);
    if (status != wire::ReadStatus::kOk) {
      Kill();
      reply.status =
          status == wire::ReadStatus::kTimedOut && !too_big ? Status::kOverran : Status::kDied;
      return reply;
    }
    reply.answers.push_back({wire::DecodeOutcome(frame), frame.path, frame.cost.made,
                             std::chrono::microseconds(frame.cost.micros)});
    // 3 MB at rest is stored as 3145728 bytes.
    resting_bytes_ = size_t{frame.cost.resting.mb} << 20;
    reply.spent = frame.cost.resting.leaving;
    reply.leaving = frame.kind == wire::Kind::kFinalLimitError || reply.spent;
    // The batch may stop here with fewer answers than scripts and still count as kAnswered.
    if (reply.leaving || wire::EndsBatch(frame.kind)) break;
    if (reply.answers.size() == scripts.size()) break;
    since = Clock::now();
    cpu_since = cpu_now();
    // Both baselines restart first; otherwise a re-armed alarm would count the previous script's
    // time and ring too early.
    for (size_t i = 0; i < watch.alarms.size(); ++i) rung[i] = rung[i] && !watch.alarms[i].again;
    if (watch.answered) watch.answered();
  }
  reply.status = Status::kAnswered;
  return reply;
}

bool EvaluatorProcess::Alive() const {
  if (killed_) return false;
  pollfd p{fd_, POLLIN, 0};
  // An idle child never writes: anything readable is its end of stream.
  return ::poll(&p, 1, 0) == 0;
}

// statm counts pages: 25600 resident pages of 4096 bytes give 104857600.
size_t ResidentBytes(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int read = std::fscanf(file, "%lu %lu", &size, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace service::flow::js
