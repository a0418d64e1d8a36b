#pragma once
// The verdicts of a run that wait for delivery, counted per destination: the
// updater's slot of each (judged, not yet accepted by the server, including
// a batch on its way). The updater says how many it holds; a poller takes no
// new files from its server while that is at the bound, so a server that
// refuses its updates for a long time costs a bounded amount of memory
// (the bound, plus one poll's answer and the files already queued), and the
// server keeps the rest of its files until the verdicts go again.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.h"
#include "metrics/metrics.h"

namespace validator::pipeline {

// The bound of MaxUndelivered: the setting, or when it is 0 or less ten
// batches and at least 1,000 verdicts.
inline std::size_t UndeliveredBound(const config::Config& config) {
  if (config.MaxUndelivered > 0) return static_cast<std::size_t>(config.MaxUndelivered);
  constexpr int64_t kLeast = 1'000;
  const int64_t batches = std::clamp<int64_t>(config.UpdateBatchSize, 0, INT64_MAX / 10) * 10;
  return static_cast<std::size_t>(std::max(batches, kLeast));
}

// Thread-safe: the updater sets, the pollers and the monitor read.
class Backlog {
 public:
  Backlog(std::size_t destinations, std::size_t bound)
      : bound_(std::max<std::size_t>(bound, 1)),
        counts_(std::make_unique<std::atomic<std::size_t>[]>(destinations)),
        gauges_(destinations, nullptr),
        destinations_(destinations) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Shows each destination's count in `gauges` (one per destination, in
  // order; null ones are skipped). Call before the workers start.
  void ShowIn(std::vector<metrics::Gauge*> gauges) {
    gauges.resize(destinations_, nullptr);
    gauges_ = std::move(gauges);
  }

  void Set(std::size_t dest, std::size_t count) {
    if (dest >= destinations_) return;
    counts_[dest].store(count, std::memory_order_relaxed);
    if (gauges_[dest] != nullptr) gauges_[dest]->Set(static_cast<double>(count));
  }

  std::size_t Size(std::size_t dest) const {
    return dest < destinations_ ? counts_[dest].load(std::memory_order_relaxed) : 0;
  }

  std::size_t Total() const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < destinations_; ++i) total += Size(i);
    return total;
  }

  bool Full(std::size_t dest) const { return Size(dest) >= bound_; }
  std::size_t Bound() const { return bound_; }

 private:
  const std::size_t bound_;
  std::unique_ptr<std::atomic<std::size_t>[]> counts_;
  std::vector<metrics::Gauge*> gauges_;
  const std::size_t destinations_;
};

}  // namespace validator::pipeline
