/*
 * Gathers the answer frames of a batch in one string and writes them to the socket together, or
 * sooner when a script runs on. Started and Ended bracket each script on the evaluating thread,
 * while the watcher thread blocks on the timer and takes the same mutex before it looks at any
 * state. Each send empties the string, so no frame goes out twice.
 */
#include "cmd/quillet-evaluator/held_answers.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "service/flow/js/wire.h"

namespace quillet_evaluator {

namespace wire = service::flow::js::wire;

HeldAnswers::Timer::~Timer() {
  if (fd >= 0) ::close(fd);
}

HeldAnswers::HeldAnswers(int fd, Clock::duration most_held)
    : fd_(fd),
      most_held_(most_held),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)),
      watcher_([this] { Watch(); }) {}

HeldAnswers::~HeldAnswers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    // A timer due now wakes the watcher from its blocking read; it finds stop_ set and returns, so
    // the join can finish.
    SetTimerLocked(Clock::now());
  }
  watcher_.join();
}

void HeldAnswers::SetTimerLocked(Clock::time_point due) {
  const auto since_epoch = due.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // it_interval stays zero, so each setting fires once. A due time of 12.5 s gives tv_sec 12 and
  // tv_nsec 500000000.
  itimerspec setting{};
  setting.it_value.tv_sec = seconds.count();
  setting.it_value.tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();
  // The steady clock is CLOCK_MONOTONIC; a due time already past fires at once.
  if (due != Clock::time_point{} && setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0)
    setting.it_value.tv_nsec = 1;
  ::timerfd_settime(timer_.fd, TFD_TIMER_ABSTIME, &setting, nullptr);
  armed_ = due != Clock::time_point{};
}

bool HeldAnswers::Started() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  bool sent = true;
  if (!held_.empty() && now - held_since_ >= most_held_) sent = SendLocked({});
  running_ = true;
  script_since_ = now;
  if (!held_.empty()) SetTimerLocked(now + most_held_);
  return sent;
}

void HeldAnswers::Ended(std::string frame) {
  std::lock_guard lock(mu_);
  running_ = false;
  if (held_.empty()) {
    // The age counts from the start of the script that gave the first held answer. With 10 ms
    // allowed and scripts starting at 0, 4 and 11 ms, the start at 4 keeps that answer and the one
    // at 11 sends it.
    held_since_ = script_since_;
    held_ = std::move(frame);
  } else {
    held_ += frame;
  }
}

bool HeldAnswers::Send(std::string_view last) {
  std::lock_guard lock(mu_);
  return SendLocked(last);
}

bool HeldAnswers::SendLocked(std::string_view last) {
  bool sent = held_.empty() || wire::WriteAll(fd_, held_);
  if (!last.empty()) sent = wire::WriteAll(fd_, last) && sent;
  // A large answer's buffer would count as memory held at rest.
  if (held_.capacity() > (size_t{1} << 20)) {
    std::string().swap(held_);
  } else {
    held_.clear();
  }
  if (armed_ && !stop_) SetTimerLocked({});
  return sent;
}

void HeldAnswers::Watch() {
  for (;;) {
    uint64_t expirations = 0;
    if (::read(timer_.fd, &expirations, sizeof expirations) < 0 && errno != EINTR) {
      return;  // no timer: the answers go at the end of their batch
    }
    std::lock_guard lock(mu_);
    if (stop_) return;
    armed_ = false;
    if (!running_ || held_.empty()) continue;
    // Started may have begun another script between the expiry and the lock, so the due time is
    // worked out afresh.
    const auto due = script_since_ + most_held_;
    if (Clock::now() < due) {
      SetTimerLocked(due);
    } else {
      // The script runs long: the service gets the answers before it now.
      SendLocked({});
    }
  }
}

}  // namespace quillet_evaluator
