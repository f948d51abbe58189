#include "cmd/quillet-evaluator/held_answers.h"

#include "service/flow/js/wire.h"

namespace quillet_evaluator {

namespace wire = service::flow::js::wire;

HeldAnswers::HeldAnswers(int fd, Clock::duration most_held)
    : fd_(fd), most_held_(most_held), watcher_([this] { Watch(); }) {}

HeldAnswers::~HeldAnswers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  watcher_.join();
}

bool HeldAnswers::Started() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  bool sent = true;
  if (!held_.empty() && now - held_since_ >= most_held_) sent = SendLocked({});
  running_ = true;
  script_since_ = now;
  // Woken only to start watching: one that watches already looks again when its wait ends.
  if (!held_.empty() && !armed_) {
    armed_ = true;
    changed_.notify_all();
  }
  return sent;
}

void HeldAnswers::Ended(std::string frame) {
  std::lock_guard lock(mu_);
  running_ = false;
  if (held_.empty()) {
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
  return sent;
}

void HeldAnswers::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (!running_ || held_.empty()) {
      armed_ = false;
      changed_.wait(lock);
      continue;
    }
    const auto due = script_since_ + most_held_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    // The script runs long: the service gets the answers before it now.
    SendLocked({});
  }
}

}  // namespace quillet_evaluator
