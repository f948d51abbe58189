#include "service/flow/js/evaluator_pool.h"

#include <sched.h>

#include <algorithm>

namespace service::flow::js {
namespace {

int UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

PoolSize Resolved(PoolSize size) {
  size.most = std::max(1, size.most);
  size.warm = std::clamp(size.warm > 0 ? size.warm : UsableCpus(), 1, size.most);
  return size;
}

}  // namespace

EvaluatorPool::EvaluatorPool(PoolSize size) : size_(Resolved(size)) {}

EvaluatorPool::~EvaluatorPool() { Close(); }

void EvaluatorPool::Fill(std::vector<std::unique_ptr<EvaluatorProcess>> warm) {
  std::lock_guard lock(mu_);
  for (auto& process : warm) idle_.push_back({std::move(process), Clock::now()});
  changed_.notify_all();
}

errors::Result<EvaluatorPool::Turn> EvaluatorPool::Take() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return errors::Fail("脚本引擎已关闭");
    auto now = Clock::now();
    if (!idle_.empty()) {
      Turn turn{std::move(idle_.back().process), now};
      idle_.pop_back();
      busy_.insert(now);
      return turn;
    }
    // Every evaluator is busy. The newest turn tells whether all of them have been busy for long.
    int running = static_cast<int>(busy_.size());
    auto all_stuck_at = busy_.empty() ? now : *busy_.rbegin() + Clock::duration(size_.stuck_after);
    if (running < size_.warm || (running < size_.most && now >= all_stuck_at)) {
      busy_.insert(now);
      return Turn{nullptr, now};
    }
    if (running < size_.most) {
      changed_.wait_until(lock, all_stuck_at);
    } else {
      changed_.wait(lock);
    }
  }
}

void EvaluatorPool::Give(Turn turn) {
  std::vector<std::unique_ptr<EvaluatorProcess>> ended;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (auto it = busy_.find(turn.since); it != busy_.end()) busy_.erase(it);
    if (turn.process && !closed_) {
      idle_.push_back({std::move(turn.process), now});
    } else {
      ended.push_back(std::move(turn.process));
    }
    auto running = [&] { return static_cast<int>(idle_.size() + busy_.size()); };
    while (running() > size_.warm && !idle_.empty() &&
           now - idle_.front().since >= size_.retire_after) {
      ended.push_back(std::move(idle_.front().process));
      idle_.erase(idle_.begin());
    }
  }
  changed_.notify_all();
  // Destroying them closes their sockets and reaps them, outside the lock.
  ended.clear();
}

void EvaluatorPool::Close() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle = std::move(idle_);
    idle_.clear();
  }
  changed_.notify_all();
  idle.clear();
}

int EvaluatorPool::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size() + busy_.size());
}

}  // namespace service::flow::js
