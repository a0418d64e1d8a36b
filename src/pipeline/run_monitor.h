#pragma once
// What a run shows of itself while it works: its metrics, the HTTP endpoint
// that serves them with the health check, and the periodic stats line.
//
// Metrics are counted when MetricsAddress or StatsInterval asks for them;
// otherwise no stage counts anything.
//
// Health: a server is late once its polls have been failing for longer than
// HealthWindow seconds, that is when the last poll that ended failed and the
// last successful one (or, before the first, the start of the run) lies
// further back than the window. A poller that waits for room on the work
// queue while the scripts are busy is not late: it has not failed.
// Likewise a server's reports are failing once the requests that carry its
// verdicts have failed, without one accepted, for longer than HealthWindow
// seconds (counted from the first failure: a server with no verdicts to take
// is not asked).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "metrics/metrics.h"
#include "metrics/metrics_server.h"
#include "metrics/run_metrics.h"
#include "pipeline/backlog.h"

namespace validator::pipeline {

class RunMonitor {
 public:
  // `servers`: the name of each server, in position order.
  RunMonitor(const config::Config& config, std::vector<std::string> servers);
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  // The metrics to count into; null when nothing is counted.
  metrics::RunMetrics* Metrics() const { return metrics_.get(); }

  // Starts the endpoint and the stats line; the depth functions read the
  // run's two queues, which must outlive Stop(), as must `backlog` (when
  // given: the undelivered verdicts are shown from it). An endpoint that
  // cannot listen ends the process (fatal). Call once, before the workers
  // start.
  void Start(std::function<std::size_t()> workDepth, std::function<std::size_t()> updateDepth,
             Backlog* backlog = nullptr);
  // Ends the stats line and the endpoint. Call after the last verdict has
  // been sent. Idempotent.
  void Stop();

  // A poll of the server at `position` ended after `seconds`: answered (with
  // `files` records) or failed.
  void Polled(std::size_t position, bool answered, std::size_t files, double seconds = 0);
  // A request carrying verdicts to the server at `position` ended after
  // `seconds`: accepted, or not with the answer's `status` (0: no answer).
  void Reported(std::size_t position, bool accepted, long status, double seconds = 0);

  // The health check's verdict at `now` (seconds since the epoch).
  metrics::Health Health(double now) const;

 private:
  void statsLoop();
  void logStats(std::uint64_t& judgedBefore, std::chrono::steady_clock::time_point& before);

  const std::chrono::seconds statsInterval_;
  const double healthWindow_;
  const std::string metricsAddress_;
  metrics::Registry registry_;
  std::unique_ptr<metrics::RunMetrics> metrics_;
  // Per server: when its last poll failed, seconds since the epoch; 0: never.
  std::unique_ptr<std::atomic<double>[]> lastFailure_;
  // Per server: since when its reports have failed, seconds since the
  // epoch; 0: the last one was accepted (or none failed).
  std::unique_ptr<std::atomic<double>[]> reportsFailingSince_;
  const std::size_t servers_;
  const Backlog* backlog_ = nullptr;
  double startedAt_ = 0;

  std::function<std::size_t()> workDepth_, updateDepth_;
  std::optional<metrics::MetricsServer> server_;

  std::thread stats_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by mutex_
};

// Seconds since the epoch, now.
double UnixNow();

// Seconds from `start` until now.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace validator::pipeline
