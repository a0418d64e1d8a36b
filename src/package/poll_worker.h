#pragma once
// The package-server poll worker: asks the package server again and again for
// files awaiting processing and puts every record of every listing on the work
// queue. After a listing with files it asks again at once; after an empty or
// failed one it pauses ten seconds, a pause that ends early at the stop.

#include <chrono>
#include <cstdint>
#include <functional>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "package/records.h"
#include "util/result.h"

namespace validator::package {

inline constexpr std::chrono::milliseconds kEmptyListingPause{10'000};

// Not thread-safe: Start() is the worker's whole life on a thread of its own.
// Never closes the work queue (the pipeline does, once the poller has ended).
class DropwellAPIWorker {
 public:
  using RequestFileProcessingFunc = std::function<Result<DropwellFileTransferStatisticsResult>()>;

  DropwellAPIWorker(int64_t workerId, RequestFileProcessingFunc request,
                    concurrency::CompletionCounter& completion, const concurrency::ExitSignal& exitSignal,
                    concurrency::BoundedQueue<DropwellFileTransferStatistic>& output,
                    std::chrono::milliseconds emptyListingPause = kEmptyListingPause);
  DropwellAPIWorker(const DropwellAPIWorker&) = delete;
  DropwellAPIWorker& operator=(const DropwellAPIWorker&) = delete;

  // Lists until the exit signal is seen: before each request, while a record
  // waits for room on the work queue (the rest of that listing is dropped;
  // the server offers it again later), and during the pause. A request under
  // way is completed first. Counts itself down on the completion counter.
  void Start();

 private:
  const int64_t workerId_;
  const RequestFileProcessingFunc request_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& exitSignal_;
  concurrency::BoundedQueue<DropwellFileTransferStatistic>& output_;
  const std::chrono::milliseconds emptyListingPause_;
};

}  // namespace validator::package
