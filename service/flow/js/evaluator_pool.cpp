#include "service/flow/js/evaluator_pool.h"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "service/util/parking/parking.h"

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

bool EvaluatorPool::ShareTaken(std::string_view tenant, Clock::time_point now) const {
  if (size_.slow_per_tenant <= 0) return false;
  auto seen = slow_seen_.find(tenant);
  const bool suspect = seen != slow_seen_.end() && now - seen->second < size_.suspect_for;
  int held = 0;
  for (const auto& [id, busy] : busy_) held += busy.tenant == tenant && (busy.slow || suspect);
  return held >= size_.slow_per_tenant;
}

bool EvaluatorPool::HoldsTurnBegunBefore(std::string_view tenant, Clock::time_point before) const {
  return std::any_of(busy_.begin(), busy_.end(), [&](const auto& b) {
    return b.second.tenant == tenant && b.second.since < before;
  });
}

void EvaluatorPool::Seen(std::string_view tenant, Clock::time_point now) {
  std::erase_if(asked_, [&](const auto& asked) { return now - asked.second >= size_.asking_for; });
  if (auto it = asked_.find(tenant); it != asked_.end()) {
    it->second = now;
  } else {
    asked_.emplace(std::string(tenant), now);
  }
}

bool EvaluatorPool::OthersAsking(std::string_view tenant) const {
  return asked_.size() > 1 || (asked_.size() == 1 && asked_.begin()->first != tenant);
}

bool EvaluatorPool::Starting() const {
  return std::any_of(busy_.begin(), busy_.end(), [](const auto& b) { return b.second.pid == 0; });
}

bool EvaluatorPool::RoomForAnother() const {
  if (size_.memory_budget == 0) return true;
  size_t used = 0, smallest = SIZE_MAX;
  auto count = [&](pid_t pid) {
    size_t resident = ResidentBytes(pid);
    used += resident;
    if (resident > 0) smallest = std::min(smallest, resident);
  };
  for (const Idle& idle : idle_) count(idle.process->Pid());
  for (const auto& [id, busy] : busy_) {
    if (busy.pid != 0) count(busy.pid);  // one being started has no process to read yet
  }
  // A new evaluator takes about what the leanest running one does.
  return used + (smallest == SIZE_MAX ? 0 : smallest) <= size_.memory_budget;
}

EvaluatorPool::Turn EvaluatorPool::Hand(std::unique_ptr<EvaluatorProcess> process,
                                        std::string_view tenant, Clock::time_point now) {
  Turn turn{std::move(process), now, next_id_++};
  busy_[turn.id] = Busy{now, std::string(tenant), turn.process ? turn.process->Pid() : 0};
  return turn;
}

errors::Result<EvaluatorPool::Turn> EvaluatorPool::Take(std::string_view tenant,
                                                        Clock::time_point share_deadline) {
  std::optional<parking::Parked> parked;
  std::unique_lock lock(mu_);
  Seen(tenant, Clock::now());
  for (;;) {
    if (closed_) return errors::Fail("脚本引擎已关闭");
    if (ShareTaken(tenant, Clock::now())) {
      // Held back behind the tenant's own slow scripts: the handler's thread is lent out
      // meanwhile (parking outside the lock: it reaches the job worker's state).
      if (!parked) {
        lock.unlock();
        parked.emplace();
        lock.lock();
        continue;
      }
      if (changed_.wait_until(lock, share_deadline) == std::cv_status::timeout &&
          ShareTaken(tenant, Clock::now())) {
        return errors::Fail(kShareTimedOut);
      }
      continue;
    }
    auto now = Clock::now();
    // Evaluators that could serve at once: the idle ones, and warm ones to be started in place of
    // those that ended.
    const int running = static_cast<int>(idle_.size() + busy_.size());
    const int ready = static_cast<int>(idle_.size()) + std::max(0, size_.warm - running);
    if (ready == 1 && size_.keep_last_after.count() > 0 && OthersAsking(tenant) &&
        HoldsTurnBegunBefore(tenant, now - size_.keep_last_after)) {
      // Woken when a turn ends or is seen to be slow.
      if (changed_.wait_until(lock, share_deadline) == std::cv_status::timeout) {
        return errors::Fail(kShareTimedOut);
      }
      continue;
    }
    if (!idle_.empty()) {
      auto process = std::move(idle_.back().process);
      idle_.pop_back();
      return Hand(std::move(process), tenant, now);
    }
    // Every evaluator is busy. The newest turn tells whether all of them have been busy for long.
    Clock::time_point newest{};
    for (const auto& [id, busy] : busy_) newest = std::max(newest, busy.since);
    auto all_stuck_at = busy_.empty() ? now : newest + Clock::duration(size_.stuck_after);
    // A warm evaluator that ended is replaced at once; an extra waits for the one being started.
    if (running < size_.warm ||
        (running < size_.most && now >= all_stuck_at && !Starting() && RoomForAnother())) {
      return Hand(nullptr, tenant, now);
    }
    if (running < size_.most && now < all_stuck_at) {
      changed_.wait_until(lock, all_stuck_at);
    } else {
      changed_.wait(lock);
    }
  }
}

void EvaluatorPool::Started(const Turn& turn) {
  {
    std::lock_guard lock(mu_);
    if (auto it = busy_.find(turn.id); it != busy_.end() && turn.process) {
      it->second.pid = turn.process->Pid();
    }
  }
  changed_.notify_all();
}

void EvaluatorPool::Slow(const Turn& turn) {
  {
    std::lock_guard lock(mu_);
    auto it = busy_.find(turn.id);
    if (it == busy_.end()) return;
    it->second.slow = true;
    const auto now = Clock::now();
    std::erase_if(slow_seen_,
                  [&](const auto& seen) { return now - seen.second >= size_.suspect_for; });
    slow_seen_.insert_or_assign(it->second.tenant, now);
  }
  // A caller of the tenant waiting for the last evaluator now waits for its share instead.
  changed_.notify_all();
}

void EvaluatorPool::Give(Turn turn) {
  std::vector<std::unique_ptr<EvaluatorProcess>> ended;
  {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // Suspicion lasts from the end of the tenant's slow turn.
    if (auto it = busy_.find(turn.id); it != busy_.end() && it->second.slow) {
      slow_seen_.insert_or_assign(it->second.tenant, now);
    }
    busy_.erase(turn.id);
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

int EvaluatorPool::SlowTurns() const {
  std::lock_guard lock(mu_);
  int slow = 0;
  for (const auto& [id, busy] : busy_) slow += busy.slow;
  return slow;
}

int EvaluatorPool::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size() + busy_.size());
}

}  // namespace service::flow::js
