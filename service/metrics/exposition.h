// The Prometheus text exposition format (version 0.0.4): one "# HELP" and "# TYPE" line per
// family, then one line per sample, `name{label="value",…} number`.
//
// An Exposition is a text being written by one thread; it takes no lock. Label values are escaped
// as the format asks (backslash, double quote, line feed), although the service only passes values
// from fixed sets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "service/metrics/instruments.h"

namespace service::metrics {

// The content type a scrape answer carries.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

class Exposition {
 public:
  // Opens a family: `type` is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);

  void Sample(std::string_view name, Labels labels, uint64_t value);
  void Sample(std::string_view name, Labels labels, int64_t value);
  void Sample(std::string_view name, Labels labels, double value);

  // The _bucket (with "le"), _sum and _count lines of one histogram series.
  template <const auto& Bounds>
  void Histogram(std::string_view name, Labels labels,
                 const metrics::Histogram<Bounds>& histogram) {
    auto snapshot = histogram.Read();
    HistogramLines(name, labels, Bounds, snapshot.cumulative, snapshot.count, snapshot.sum_seconds);
  }

  const std::string& Text() const { return text_; }

 private:
  void HistogramLines(std::string_view name, Labels labels, std::span<const double> bounds,
                      std::span<const uint64_t> cumulative, uint64_t count, double sum);
  void Series(std::string_view name, Labels labels, const Label* extra);

  std::string text_;
};

}  // namespace service::metrics
