// A watchdog thread that runs an action once a deadline passes, unless it is disarmed first.
//
// The engine arms it around each evaluation with an action that terminates the isolate's
// script. Owned by the engine; Arm and Disarm are safe from any thread (one mutex guards the
// armed entries); the destructor stops the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace service::flow::js {

// The watchdog thread's name: the parent leaves it at its priority when it lowers an evaluator
// that runs a slow script, so that the time limit still ends the script on time.
inline constexpr const char* kWatchdogThreadName = "qe-watchdog";

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // `idle_wait`: the longest the thread sleeps; arming a deadline at least that far away does
  // not need to wake it.
  explicit Watchdog(Clock::duration idle_wait);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Arms `action` for `deadline`; returns the ticket for Disarm.
  uint64_t Arm(Clock::time_point deadline, std::function<void()> action);

  // Disarms the ticket; returns true when its action has already run (or is running, in which
  // case Disarm waits for it to finish).
  bool Disarm(uint64_t ticket);

 private:
  struct Entry {
    Clock::time_point deadline;
    std::function<void()> action;
    bool fired = false;
  };
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ticket_ = 1;
  bool stop_ = false;
  const Clock::duration idle_wait_;
  Clock::time_point wake_;  // when the thread wakes next
  std::thread thread_;
};

}  // namespace service::flow::js
