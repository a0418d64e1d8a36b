#pragma once
// Counters, gauges and histograms of the running daemon, and their text form
// in the Prometheus exposition format (version 0.0.4). Metrics are registered
// once, at start-up, and updated from any thread without a lock; the registry
// owns them and hands out references that stay valid as long as it lives.
//
// Metrics carry no labels: each name is one time series (a histogram's
// buckets aside).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace validator::metrics {

// Only goes up (files judged, requests sent, ...).
class Counter {
 public:
  void Increment(std::uint64_t by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Goes up and down (files in hand, workers busy, ...).
class Gauge {
 public:
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  void Add(double delta);
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted into buckets by upper bound (a value equal to a bound
// counts in that bucket), with their sum and count.
class Histogram {
 public:
  // `upperBounds` strictly increasing and finite; the +Inf bucket is implied.
  explicit Histogram(std::vector<double> upperBounds);
  void Observe(double value);

  struct Snapshot {
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  // The buckets as exposed: each one counts every observation up to its bound.
  Snapshot Read() const;
  const std::vector<double>& UpperBounds() const { return upperBounds_; }

 private:
  const std::vector<double> upperBounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // upperBounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// The daemon's metrics by name. Registration and Exposition are thread-safe.
class Registry {
 public:
  // A name is [a-zA-Z_:][a-zA-Z0-9_:]* and unique within the registry; the
  // help text is free (backslashes and line breaks are escaped on output).
  Result<Counter*> AddCounter(std::string_view name, std::string_view help);
  Result<Gauge*> AddGauge(std::string_view name, std::string_view help);
  Result<Histogram*> AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> upperBounds);

  // Every metric in name order, in the text exposition format.
  std::string Exposition() const;

 private:
  struct Entry {
    std::string help;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  Error reserve(std::string_view name);  // with mutex_ held

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// The exposition format's text of a sample value: "+Inf", "-Inf", "NaN", or the
// shortest decimal form that reads back as the same double.
std::string FormatValue(double value);

}  // namespace validator::metrics
