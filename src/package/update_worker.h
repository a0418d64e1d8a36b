#pragma once
// The package-server update worker: the only reader of the updates queue. It
// gathers verdicts into batches of up to UpdateBatchSize distinct records
// (equal records within a batch are sent once) and reports each batch with
// one request:
//  - a batch is sent as soon as it is full;
//  - every UpdateMaxInterval seconds a tick opens a batch window: the batch
//    gathered so far is sent once 30 seconds pass without a new verdict;
//  - at the stop the window ends: everything still queued is sent, in as many
//    batches as it takes.
// The queue is read all the time, so the scripts never wait for a tick.
//
// Only "completed" and "error" verdicts are outcomes the package server
// knows; any other status (progress such as "validating", or a word meant
// for another kind of server) takes no place in a batch and is not reported:
// the file stays awaiting processing on the server.
//
// A batch that the server never answered, or answered with a 5xx status, is
// kept and sent again after a back-off (1, 2, 4... seconds, five attempts in
// all); one that it refused with another status is dropped with a warning.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "package/api.h"
#include "package/records.h"

namespace validator::package {

struct UpdateTiming {
  std::chrono::milliseconds batchWindow{30'000};
  std::chrono::milliseconds firstRetry{1'000};  // doubles with each further attempt
  int maxAttempts = 5;
};

// Not thread-safe: Start() is the worker's whole life on a thread of its own.
// Owns the batches; owns neither queue and never closes one.
class DropwellUpdateWorker {
 public:
  using ReportFunc = std::function<ReportOutcome(const std::vector<Response>&)>;

  // `updateMaxInterval` at zero or below: no ticks, so batches go out when
  // full and at the stop. `done` is the pipeline's stop request, raised only
  // after every script has ended.
  DropwellUpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
                       std::chrono::milliseconds updateMaxInterval, ReportFunc report,
                       concurrency::CompletionCounter& completion, const concurrency::ExitSignal& done,
                       concurrency::BoundedQueue<DropwellFileTransferStatistic>& updates,
                       UpdateTiming timing = {});
  DropwellUpdateWorker(const DropwellUpdateWorker&) = delete;
  DropwellUpdateWorker& operator=(const DropwellUpdateWorker&) = delete;

  void Start();

 private:
  using Clock = std::chrono::steady_clock;
  struct Retry {
    std::vector<Response> entries;
    int attempts = 0;  // made so far
  };

  void take(DropwellFileTransferStatistic record);
  void sendBatch();
  // One attempt to report `entries`; a failure that may pass is kept for
  // another attempt unless `attempts` are used up or the run is stopping.
  void send(std::vector<Response> entries, int attempts);
  void resendDue(Clock::time_point now);
  void finalSends();

  const int64_t workerId_;
  const std::string validatorId_;  // not sent in this mode
  const std::size_t batchSize_;
  const std::chrono::milliseconds updateMaxInterval_;
  const ReportFunc report_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& done_;
  concurrency::BoundedQueue<DropwellFileTransferStatistic>& updates_;
  const UpdateTiming timing_;

  std::vector<DropwellFileTransferStatistic> batch_;
  std::unordered_set<DropwellFileTransferStatistic, DropwellFileTransferStatisticHash> taken_;
  bool windowOpen_ = false;
  Clock::time_point windowEnd_;
  std::multimap<Clock::time_point, Retry> retries_;  // by the time they fall due
  bool stopping_ = false;
  bool serverGone_ = false;  // while stopping: a report went unanswered
  std::size_t dropped_ = 0;  // verdicts given up while stopping
};

}  // namespace validator::package
