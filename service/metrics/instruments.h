// The three instruments the service's metrics are made of: a counter (only goes up), a gauge (goes
// up and down) and a histogram of durations over fixed buckets.
//
// Every update is one or two relaxed atomic additions: no lock, no allocation, so they sit on the
// job path at no measurable cost. A scrape reads them while they change; each value read is one
// the instrument really had, and a histogram's buckets are read once and summed from that copy, so
// its cumulative counts never go down from one bucket to the next.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace service::metrics {

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Add(int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Upper bounds of a histogram's buckets, in seconds, ascending; "+Inf" follows implicitly.
template <size_t N>
using Buckets = std::array<double, N>;

// A histogram of durations over the buckets `Bounds` (a constant with static storage, so that
// arrays of histograms need no constructor arguments).
template <const auto& Bounds>
class Histogram {
 public:
  static constexpr size_t kBuckets = std::size(Bounds);

  void Observe(std::chrono::nanoseconds elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    size_t at = 0;
    while (at < kBuckets && seconds > Bounds[at]) ++at;
    counts_[at].fetch_add(1, std::memory_order_relaxed);
    sum_ns_.fetch_add(static_cast<uint64_t>(elapsed.count() > 0 ? elapsed.count() : 0),
                      std::memory_order_relaxed);
  }

  // What a scrape shows: cumulative counts per bound (the last one is +Inf, equal to `count`).
  struct Snapshot {
    std::array<uint64_t, kBuckets + 1> cumulative{};
    uint64_t count = 0;
    double sum_seconds = 0;
  };

  Snapshot Read() const {
    Snapshot out;
    uint64_t running = 0;
    for (size_t i = 0; i <= kBuckets; ++i) {
      running += counts_[i].load(std::memory_order_relaxed);
      out.cumulative[i] = running;
    }
    out.count = running;
    out.sum_seconds = static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9;
    return out;
  }

  static constexpr const auto& Upper() { return Bounds; }

 private:
  std::array<std::atomic<uint64_t>, kBuckets + 1> counts_{};  // per bucket, not cumulative
  std::atomic<uint64_t> sum_ns_{0};
};

// The time since `start` on the monotonic clock, for Observe.
inline std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

}  // namespace service::metrics
