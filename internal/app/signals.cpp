/*
 * Turns four process signals into a value the main thread can wait for. A detached thread collects
 * them with sigwait and passes each through a one-place slot under a mutex, so the hand-over runs
 * as ordinary code and not inside a signal handler.
 */
#include "internal/app/signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace app {

// Guarded by `mu`; the collector offers, the main thread waits.
struct SignalQueue::State {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<int> slot;
};

namespace {

sigset_t Subscribed() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

SignalQueue& SignalQueue::Subscribe() {
  // Never destroyed: the collector thread runs until the process ends.
  static SignalQueue* queue = [] {
    auto* q = new SignalQueue();
    q->state_ = new State();
    sigset_t set = Subscribed();
    // Comes before the thread is created, which inherits the mask: sigwait needs its signals
    // blocked.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([q, set] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) == 0) q->Offer(signal);
      }
    }).detach();
    return q;
  }();
  return *queue;
}

int SignalQueue::Wait() {
  std::unique_lock lock(state_->mu);
  // The predicate also catches a signal offered before the wait began.
  state_->ready.wait(lock, [this] { return state_->slot.has_value(); });
  int signal = *state_->slot;
  state_->slot.reset();
  return signal;
}

void SignalQueue::Offer(int signal) {
  {
    std::lock_guard lock(state_->mu);
    // The first signal wins: while SIGTERM is untaken, a SIGINT is lost and Wait returns SIGTERM.
    if (state_->slot) return;
    state_->slot = signal;
  }
  state_->ready.notify_one();
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return fmt::format("signal {}", signal);
  }
}

}  // namespace app
