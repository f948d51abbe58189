// The answers of a batch on their way to the service. They wait to go together (one write, one
// wake-up of the service per job), but none is held once a script has run for `most_held`, nor
// when the next script starts after answers were held that long: the service then has every
// earlier answer whatever becomes of the running script (killed for its time or memory, or V8
// giving up), and judges each script by the time since the answer before it.
//
// Thread-safety: Add, Started, Ended and Send are called by the evaluating thread (Send also from
// V8's out-of-memory handler on it); a thread of its own sends what is held once a script has run
// long, woken by a timer that runs only while answers are held (a batch of quick scripts wakes
// nobody). One mutex guards the held answers, the timer's setting and the socket's writes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace quillet_evaluator {

class HeldAnswers {
 public:
  using Clock = std::chrono::steady_clock;

  HeldAnswers(int fd, Clock::duration most_held);
  ~HeldAnswers();
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;

  // A script starts: what was held too long goes now. False when the service is gone.
  bool Started();
  // The running script ended with `frame` as its answer.
  void Ended(std::string frame);
  // Sends what is held (the end of a batch), then `last` when given. False when the service is
  // gone.
  bool Send(std::string_view last = {});

 private:
  // A timer file descriptor, closed with its owner.
  struct Timer {
    int fd;
    explicit Timer(int fd) : fd(fd) {}
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
  };

  void Watch();
  bool SendLocked(std::string_view last);
  // Sets the timer to fire at `due`; the epoch stops it.
  void SetTimerLocked(Clock::time_point due);

  const int fd_;
  const Clock::duration most_held_;
  const Timer timer_;
  std::mutex mu_;  // guards everything below, the timer's setting and the socket's writes
  std::string held_;
  Clock::time_point held_since_;
  Clock::time_point script_since_;
  bool running_ = false;  // a script is running
  bool armed_ = false;    // the timer is set
  bool stop_ = false;
  std::thread watcher_;  // last: started once the rest is set
};

}  // namespace quillet_evaluator
