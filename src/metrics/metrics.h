#pragma once
// Counters, gauges and histograms of the running daemon, and their text form
// in the Prometheus exposition format (version 0.0.4). Metrics are registered
// once, at start-up, and updated from any thread without a lock; the registry
// owns them and hands out references that stay valid as long as it lives.
//
// A metric with labels is a family: one time series per set of label values,
// made when that set is first asked for (a lookup under a lock, so callers
// resolve their series once and keep the pointer). Histograms carry no labels.

#include <atomic>
#include <cstdint>
#include <functional>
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

// The series of one labelled metric, each a `Metric` (Counter or Gauge) of
// its own. Thread-safe.
template <class Metric>
class Family {
 public:
  explicit Family(std::vector<std::string> labelNames) : labelNames_(std::move(labelNames)) {}
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series with these label values, one per label name in order
  // (missing ones are empty, extra ones ignored); made at the first call.
  // The reference stays valid as long as the family lives.
  Metric& With(const std::vector<std::string>& values) {
    std::vector<std::string> key = values;
    key.resize(labelNames_.size());
    std::lock_guard lock(mutex_);
    std::unique_ptr<Metric>& series = series_[std::move(key)];
    if (!series) series = std::make_unique<Metric>();
    return *series;
  }

  // Calls f(values, metric) for every series, in label-value order.
  template <class F>
  void ForEach(F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& [values, metric] : series_) f(values, *metric);
  }

  const std::vector<std::string>& LabelNames() const { return labelNames_; }

 private:
  const std::vector<std::string> labelNames_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::string>, std::unique_ptr<Metric>> series_;  // guarded by mutex_
};

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;

// The daemon's metrics by name. Registration and Exposition are thread-safe.
class Registry {
 public:
  // A name is [a-zA-Z_:][a-zA-Z0-9_:]* and unique within the registry; the
  // help text is free (backslashes and line breaks are escaped on output).
  Result<Counter*> AddCounter(std::string_view name, std::string_view help);
  Result<Gauge*> AddGauge(std::string_view name, std::string_view help);
  Result<Histogram*> AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> upperBounds);
  // Label names follow the metric name rule without colons and must not be
  // "le" or start with "__"; label values are free (escaped on output).
  Result<CounterFamily*> AddCounterFamily(std::string_view name, std::string_view help,
                                          std::vector<std::string> labelNames);
  Result<GaugeFamily*> AddGaugeFamily(std::string_view name, std::string_view help,
                                      std::vector<std::string> labelNames);
  // A gauge whose value is read from `read` at each exposition, for a value
  // that something else already keeps (a queue's length). `read` runs on the
  // exposing thread and must stay callable as long as anyone exposes.
  Error AddGaugeFunction(std::string_view name, std::string_view help, std::function<double()> read);
  // A second name for a counter of this registry, exposed with the same
  // value: a renamed metric keeps its old name for the dashboards that still
  // ask for it. `counter` must live as long as the registry.
  Error AddCounterAlias(std::string_view name, std::string_view help, const Counter& counter);

  // Every metric in name order, in the text exposition format.
  std::string Exposition() const;

 private:
  struct Entry {
    std::string help;
    std::unique_ptr<Counter> counter;
    const Counter* counterAlias = nullptr;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::unique_ptr<CounterFamily> counterFamily;
    std::unique_ptr<GaugeFamily> gaugeFamily;
    std::function<double()> gaugeFunction;
  };
  Error reserve(std::string_view name);  // with mutex_ held
  Result<Entry*> addFamily(std::string_view name, std::string_view help, const std::vector<std::string>& labelNames);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
};

// The exposition format's text of a sample value: "+Inf", "-Inf", "NaN", or the
// shortest decimal form that reads back as the same double.
std::string FormatValue(double value);

// A label value as it goes between the double quotes of a series line:
// backslash, double quote and line break escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace validator::metrics
