#include "transfer/poll_worker.h"

#include <thread>
#include <utility>

#include "log/log.h"

namespace validator::transfer {

PollWorker::PollWorker(int64_t workerId, RequestTransferFunc request,
                     concurrency::CompletionCounter& completion, const concurrency::ExitSignal& exitSignal,
                     concurrency::BoundedQueue<FileTransferStatistic>& output,
                     std::chrono::milliseconds emptyAnswerPause)
    : workerId_(workerId),
      request_(std::move(request)),
      completion_(completion),
      exitSignal_(exitSignal),
      output_(output),
      emptyAnswerPause_(emptyAnswerPause) {}

void PollWorker::Start() {
  concurrency::CompletionGuard done(completion_);
  log::Debugf("Api worker {} starting", workerId_);
  bool stopping = false;
  while (!stopping && !exitSignal_.Raised()) {
    log::Debug("Requesting transfers");
    // The error is not looked at: the client has logged it, and a failed
    // poll counts as an empty answer.
    Result<ApiResponse> answer = request_();
    std::vector<FileTransferStatistic> records;
    if (answer.ok()) records = std::move(answer->FileTransferStatisticsResult.FileTransferStatistics);

    for (FileTransferStatistic& record : records) {
      // Gives up once the exit signal is raised, also while waiting for room:
      // the rest of this answer is dropped, and the server offers it again
      // to a later run.
      if (exitSignal_.Raised() || !output_.Send(std::move(record), exitSignal_)) {
        stopping = true;
        break;
      }
    }
    // The pause follows the records actually received, not the server's
    // ResultCount. It is not cut short by the exit signal: the next test of
    // the signal comes right after it.
    if (!stopping && records.empty()) std::this_thread::sleep_for(emptyAnswerPause_);
  }
  log::Debugf("Api worker {} stopping", workerId_);
}

}  // namespace validator::transfer
