#include "service/flow/js/wire.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace service::flow::js::wire {
namespace {

// An answer's kind, path, cost and payload length.
constexpr size_t kAnswerHead = 16;

void PutU32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
}

uint32_t GetU32(const char* p) {
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return n;
}

// Reads exactly `n` bytes. `wait` is called before each read that would block and says whether to
// go on waiting.
template <typename Wait>
ReadStatus ReadExact(int fd, char* out, size_t n, Wait&& wait) {
  while (n > 0) {
    ssize_t got = ::recv(fd, out, n, MSG_DONTWAIT);
    if (got > 0) {
      out += got;
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return ReadStatus::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadStatus::kClosed;
    if (ReadStatus status = wait(); status != ReadStatus::kOk) return status;
  }
  return ReadStatus::kOk;
}

// A job's scripts in kept contexts are answered within tens of microseconds. Blocking at once lets
// the CPU go idle, and waking an idle CPU costs more than such an evaluation itself on virtual
// machines (a median of 0.08 ms per evaluation instead of 0.015 ms measured here), so a reader of
// answers first polls for this long. It yields between polls: other threads that have work get
// the CPU.
constexpr auto kSpin = std::chrono::microseconds(100);

// True when `fd` became readable (or its peer left) within kSpin.
bool SpinUntilReadable(int fd) {
  auto until = Clock::now() + kSpin;
  pollfd p{fd, POLLIN, 0};
  do {
    if (::poll(&p, 1, 0) != 0) return true;
    ::sched_yield();
  } while (Clock::now() < until);
  return false;
}

// Waits for `fd` to become readable with no time limit.
ReadStatus WaitForever(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return ReadStatus::kClosed;
  }
  return ReadStatus::kOk;
}

// Reads a u32 length and then that many bytes into `out`; kTooLarge past `max_bytes`.
template <typename Wait>
ReadStatus ReadText(int fd, std::string& out, size_t max_bytes, Wait&& wait) {
  char head[4];
  if (ReadStatus s = ReadExact(fd, head, 4, wait); s != ReadStatus::kOk) return s;
  uint32_t length = GetU32(head);
  if (length > max_bytes) return ReadStatus::kTooLarge;
  out.resize(length);
  return ReadExact(fd, out.data(), length, wait);
}

}  // namespace

std::string EncodeRequest(std::string_view tenant, const std::vector<std::string_view>& scripts) {
  size_t size = 8 + tenant.size();
  for (std::string_view script : scripts) size += 4 + script.size();
  std::string out;
  out.reserve(size);
  PutU32(out, static_cast<uint32_t>(tenant.size()));
  out.append(tenant);
  PutU32(out, static_cast<uint32_t>(scripts.size()));
  for (std::string_view script : scripts) {
    PutU32(out, static_cast<uint32_t>(script.size()));
    out.append(script);
  }
  return out;
}

std::string EncodeAnswer(Kind kind, std::string_view payload, Path path, Cost cost) {
  std::string out;
  out.reserve(kAnswerHead + payload.size());
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(path));
  out.push_back(static_cast<char>(cost.made.kept));
  out.push_back(static_cast<char>(cost.made.fresh));
  out.push_back(static_cast<char>(cost.resting.mb & 0xff));
  out.push_back(static_cast<char>(cost.resting.mb >> 8));
  out.push_back(static_cast<char>(cost.resting.leaving ? 1 : 0));
  out.push_back(0);
  PutU32(out, cost.micros);
  PutU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

std::string EncodeAnswer(const Outcome& outcome, Path path, Cost cost) {
  if (auto* value = std::get_if<json::Value>(&outcome)) {
    return EncodeAnswer(Kind::kValue, json::Marshal(*value), path, cost);
  }
  if (auto* failed = std::get_if<ScriptError>(&outcome)) {
    return EncodeAnswer(Kind::kScriptError, failed->message, path, cost);
  }
  return EncodeAnswer(Kind::kLimitError, std::get<errors::Error>(outcome).Message(), path, cost);
}

Outcome DecodeOutcome(const Frame& frame) {
  switch (frame.kind) {
    case Kind::kValue: {
      auto value = json::Unmarshal(frame.payload);
      if (!value) return errors::New("脚本结果无法读取: " + value.error().Message());
      return std::move(*value);
    }
    case Kind::kScriptError:
      return ScriptError{frame.payload};
    default:
      return errors::New(frame.payload);
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

ReadStatus ReadRequest(int fd, std::string& tenant, std::vector<std::string>& scripts,
                       size_t max_bytes, size_t max_scripts) {
  auto wait = [fd] { return WaitForever(fd); };
  if (ReadStatus s = ReadText(fd, tenant, max_bytes, wait); s != ReadStatus::kOk) return s;
  char head[4];
  if (ReadStatus s = ReadExact(fd, head, 4, wait); s != ReadStatus::kOk) return s;
  const uint32_t count = GetU32(head);
  if (count > max_scripts) return ReadStatus::kTooLarge;
  scripts.resize(count);
  for (std::string& script : scripts) {
    if (ReadStatus s = ReadText(fd, script, max_bytes, wait); s != ReadStatus::kOk) return s;
  }
  return ReadStatus::kOk;
}

ReadStatus ReadAnswerWith(int fd, Frame& frame, size_t max_bytes, Clock::time_point deadline,
                          Clock::duration tick, bool (*on_tick)(void*), void* tick_state) {
  auto wait = [&]() -> ReadStatus {
    if (SpinUntilReadable(fd)) return ReadStatus::kOk;
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) return ReadStatus::kTimedOut;
      auto slice = std::min<Clock::duration>(deadline - now, tick);
      int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, ms);
      if (ready > 0) return ReadStatus::kOk;
      if (ready < 0 && errno != EINTR) return ReadStatus::kClosed;
      if (ready == 0 && !on_tick(tick_state)) return ReadStatus::kTimedOut;
    }
  };
  char head[kAnswerHead];
  if (ReadStatus s = ReadExact(fd, head, kAnswerHead, wait); s != ReadStatus::kOk) return s;
  frame.kind = static_cast<Kind>(head[0]);
  frame.path = static_cast<unsigned char>(head[1]) == static_cast<unsigned char>(Path::kReused)
                   ? Path::kReused
                   : Path::kFresh;
  frame.cost.made = {static_cast<uint8_t>(head[2]), static_cast<uint8_t>(head[3])};
  frame.cost.resting = {static_cast<uint16_t>(static_cast<unsigned char>(head[4]) |
                                              static_cast<unsigned char>(head[5]) << 8),
                        head[6] != 0};
  frame.cost.micros = GetU32(head + 8);
  uint32_t length = GetU32(head + 12);
  if (length > max_bytes) return ReadStatus::kTooLarge;
  frame.payload.resize(length);
  return ReadExact(fd, frame.payload.data(), length, wait);
}

}  // namespace service::flow::js::wire
