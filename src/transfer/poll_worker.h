#pragma once
// The poll worker: one per transfer server. It asks its server again and
// again for files awaiting validation and puts every record of every answer
// on the work queue. It paces itself only by the answers: after one with
// records it asks again at once, after an empty one it pauses a second.

#include <chrono>
#include <cstdint>
#include <functional>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "transfer/records.h"
#include "util/result.h"

namespace validator::transfer {

inline constexpr std::chrono::milliseconds kEmptyAnswerPause{1000};

// Not thread-safe: Start() is the worker's whole life on a thread of its own.
// Owns nothing that outlives it; never closes the work queue (the pipeline
// does, once every poll worker has stopped).
class PollWorker {
 public:
  // One poll of the worker's server. A failed poll comes back as an error or
  // an empty answer; the client has logged what went wrong.
  using RequestTransferFunc = std::function<Result<ApiResponse>()>;

  PollWorker(int64_t workerId, RequestTransferFunc request, concurrency::CompletionCounter& completion,
            const concurrency::ExitSignal& exitSignal,
            concurrency::BoundedQueue<FileTransferStatistic>& output,
            std::chrono::milliseconds emptyAnswerPause = kEmptyAnswerPause);
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;

  // Polls until the exit signal is seen: before each request, and while a
  // record waits for room on the work queue (the rest of that answer is then
  // dropped). A request under way and the pause after an empty answer are
  // not cut short. Counts itself down on the completion counter at the end.
  void Start();

 private:
  const int64_t workerId_;
  const RequestTransferFunc request_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& exitSignal_;
  concurrency::BoundedQueue<FileTransferStatistic>& output_;
  const std::chrono::milliseconds emptyAnswerPause_;
};

}  // namespace validator::transfer
