// The frames spoken between the service and its evaluator processes over a stream socket.
//
// request: a job's settings scripts of one tenant: u32 length (little endian), then the tenant (the
//          job's project, which chooses the kept context), u32 count, then for each script u32
//          length and its text.
// answer:  one frame per script, in order, sent together once the last is known; a limit error
//          ends the batch (the scripts after it are not run: their job fails anyway). A frame:
//          u8 kind, u8 path, u8 kept contexts made, u8 fresh contexts made, u16 MB resting,
//          u8 leaving, u8 0, u32 microseconds taken, u32 length, then the payload: the value as
//          JSON text, the script error's text or the limit error's text. The path says how the
//          evaluator answered (outcome.h: reused or fresh context); the counts, what answering
//          cost it beyond the script; MB resting, what its process holds at rest beyond what it
//          held before its first evaluation; leaving, that it ends after this batch (both as of
//          the frame's script). An evaluator process announces itself with a kReady answer (or
//          kStartFailed and the reason) before it reads its first request.
// Pure functions over file descriptors; a descriptor is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/flow/js/outcome.h"

namespace service::flow::js::wire {

// kFinalLimitError: a limit error after which the evaluator leaves (its heap is spent).
enum class Kind : uint8_t {
  kValue = 0,
  kScriptError = 1,
  kLimitError = 2,
  kReady = 3,
  kStartFailed = 4,
  kFinalLimitError = 5
};

// Contexts an evaluator made to answer one request (a kept one for the tenant, a fresh one to run
// the script in or to answer instead of the kept one).
struct ContextsMade {
  uint8_t kept = 0;
  uint8_t fresh = 0;
};

// What an evaluator's process holds at rest after an answer, and whether it ends after it.
struct Resting {
  uint16_t mb = 0;  // beyond what it held before its first evaluation
  bool leaving = false;
};

// What answering one script cost beyond its value.
struct Cost {
  ContextsMade made;
  Resting resting;
  uint32_t micros = 0;  // the evaluation's time in the evaluator
};

struct Frame {
  Kind kind = Kind::kValue;
  Path path = Path::kFresh;
  Cost cost;
  std::string payload;
};

// A limit error (time or memory): it ends a batch.
inline bool EndsBatch(Kind kind) {
  return kind == Kind::kLimitError || kind == Kind::kFinalLimitError;
}

std::string EncodeRequest(std::string_view tenant, const std::vector<std::string_view>& scripts);
std::string EncodeAnswer(Kind kind, std::string_view payload, Path path = Path::kFresh,
                         Cost cost = {});
std::string EncodeAnswer(const Outcome& outcome, Path path = Path::kFresh, Cost cost = {});

// The outcome an answer frame carries; a value that does not decode becomes a limit-like error.
Outcome DecodeOutcome(const Frame& frame);

// Writes all of `bytes`; false when the peer is gone.
bool WriteAll(int fd, std::string_view bytes);

enum class ReadStatus { kOk, kClosed, kTimedOut, kTooLarge };
using Clock = std::chrono::steady_clock;

// Reads one request (the tenant and at most `max_scripts` scripts, each text at most `max_bytes`)
// with no time limit, blocking at once (requests come a job apart); kClosed at end of stream.
ReadStatus ReadRequest(int fd, std::string& tenant, std::vector<std::string>& scripts,
                       size_t max_bytes, size_t max_scripts);

// Reads one answer frame, waiting until `deadline`. `on_tick` runs about every `tick` while the
// wait lasts and may end it by returning false (the status is then kTimedOut).
template <typename Tick>
ReadStatus ReadAnswer(int fd, Frame& frame, size_t max_bytes, Clock::time_point deadline,
                      Clock::duration tick, Tick&& on_tick);

// Non-template core of ReadAnswer.
ReadStatus ReadAnswerWith(int fd, Frame& frame, size_t max_bytes, Clock::time_point deadline,
                          Clock::duration tick, bool (*on_tick)(void*), void* tick_state);

template <typename Tick>
ReadStatus ReadAnswer(int fd, Frame& frame, size_t max_bytes, Clock::time_point deadline,
                      Clock::duration tick, Tick&& on_tick) {
  return ReadAnswerWith(
      fd, frame, max_bytes, deadline, tick,
      [](void* state) { return (*static_cast<std::remove_reference_t<Tick>*>(state))(); },
      &on_tick);
}

}  // namespace service::flow::js::wire
