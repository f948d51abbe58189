#include "service/flow/js/watchdog.h"

#include <pthread.h>

#include <algorithm>

namespace service::flow::js {

Watchdog::Watchdog(Clock::duration idle_wait)
    : idle_wait_(idle_wait), wake_(Clock::now()), thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

uint64_t Watchdog::Arm(Clock::time_point deadline, std::function<void()> action) {
  uint64_t ticket;
  bool earlier;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
    entries_.emplace(ticket, Entry{deadline, std::move(action)});
    earlier = deadline < wake_;
  }
  // The thread wakes by itself before any deadline at least `idle_wait_` away, so waking it is
  // only needed for a deadline earlier than its next wake-up (rare: timeouts are all equal).
  if (earlier) cv_.notify_all();
  return ticket;
}

bool Watchdog::Disarm(uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return false;
  bool fired = it->second.fired;
  entries_.erase(it);
  return fired;
}

void Watchdog::Run() {
  ::pthread_setname_np(::pthread_self(), kWatchdogThreadName);
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [ticket, entry] : entries_) {
      if (entry.fired) continue;
      if (entry.deadline <= now) {
        // The action runs under the lock so that Disarm cannot return while it is running.
        entry.fired = true;
        entry.action();
      } else if (entry.deadline < next) {
        next = entry.deadline;
      }
    }
    wake_ = std::min(next, now + idle_wait_);
    cv_.wait_until(lock, wake_);
  }
}

}  // namespace service::flow::js
