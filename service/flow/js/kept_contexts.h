// The contexts one isolate keeps between evaluations, one per tenant, with a bound on how many.
// Internal to service/flow/js; used by the one thread that holds the isolate, under its locker.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <v8.h>

namespace service::flow::js::internal {

// A long-lived context of one isolate that serves one tenant: made from the hardened snapshot
// context, with its own promise queue, no `require` and no code compiled from strings.
struct Kept {
  std::unique_ptr<v8::MicrotaskQueue> microtasks;
  v8::Global<v8::Context> context;
  int64_t evaluations = 0;
};

// The kept contexts of one isolate, one per tenant, the least recently used first. A tenant gets
// one only while there is room or when it asked more often lately than the tenant it would push
// out: tenants taking turns over more contexts than are kept would otherwise each make one for
// every evaluation (dearer than a fresh context).
class KeptContexts {
 public:
  // Counts an evaluation `tenant` wants kept; says whether it has, or may get, a context.
  bool Admits(std::string_view tenant, size_t most) {
    if (++asked_total_ % kAgeEvery == 0) Age();
    auto [it, added] = asked_.try_emplace(std::string(tenant), 0);
    ++it->second;
    if (index_.contains(tenant) || order_.size() < most) return true;
    auto victim = asked_.find(order_.front().first);
    return victim == asked_.end() || it->second > victim->second;
  }

  // The tenant's context, now the most recently used; null when it has none.
  Kept* Find(std::string_view tenant) {
    auto it = index_.find(tenant);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second.get();
  }

  // Keeps `kept` for `tenant`, dropping the least recently used beyond `most`.
  Kept& Add(std::string_view tenant, std::unique_ptr<Kept> kept, size_t most) {
    Drop(tenant);
    while (!order_.empty() && order_.size() >= most) Drop(order_.front().first);
    order_.emplace_back(std::string(tenant), std::move(kept));
    index_.emplace(order_.back().first, std::prev(order_.end()));
    return *order_.back().second;
  }

  void Drop(std::string_view tenant) {
    auto it = index_.find(tenant);
    if (it == index_.end()) return;
    auto entry = it->second;
    index_.erase(it);
    order_.erase(entry);
  }

  void Clear() {
    index_.clear();
    order_.clear();
  }

  size_t Size() const { return order_.size(); }

 private:
  static constexpr uint64_t kAgeEvery = 1000;

  // Halves every count, forgetting tenants that no longer ask.
  void Age() {
    for (auto it = asked_.begin(); it != asked_.end();) {
      it->second /= 2;
      it = it->second == 0 ? asked_.erase(it) : std::next(it);
    }
  }

  using Entry = std::pair<std::string, std::unique_ptr<Kept>>;
  std::list<Entry> order_;
  std::map<std::string, std::list<Entry>::iterator, std::less<>> index_;
  std::map<std::string, uint32_t, std::less<>> asked_;  // evaluations lately, by tenant
  uint64_t asked_total_ = 0;
};

}  // namespace service::flow::js::internal
