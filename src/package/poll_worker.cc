#include "package/poll_worker.h"

#include <utility>
#include <vector>

#include "log/log.h"

namespace validator::package {

DropwellAPIWorker::DropwellAPIWorker(int64_t workerId, RequestFileProcessingFunc request,
                                     concurrency::CompletionCounter& completion,
                                     const concurrency::ExitSignal& exitSignal,
                                     concurrency::BoundedQueue<DropwellFileTransferStatistic>& output,
                                     std::chrono::milliseconds emptyListingPause)
    : workerId_(workerId),
      request_(std::move(request)),
      completion_(completion),
      exitSignal_(exitSignal),
      output_(output),
      emptyListingPause_(emptyListingPause) {}

void DropwellAPIWorker::Start() {
  concurrency::CompletionGuard done(completion_);
  log::Debugf("Api worker {} starting", workerId_);
  bool stopping = false;
  while (!stopping && !exitSignal_.Raised()) {
    log::Debug("Requesting transfers");
    Result<DropwellFileTransferStatisticsResult> listing = request_();
    std::vector<DropwellFileTransferStatistic> files;
    if (listing.ok()) {
      files = std::move(listing->DropwellFileTransferStatistics);
    } else {
      log::Info("the dropwell error: " + listing.error().Message());
    }
    for (DropwellFileTransferStatistic& file : files) {
      if (exitSignal_.Raised() || !output_.Send(std::move(file), exitSignal_)) {
        stopping = true;
        break;
      }
    }
    // Nothing to do: pause, but never past the stop.
    if (!stopping && files.empty()) exitSignal_.WaitFor(emptyListingPause_);
  }
  log::Debugf("Api worker {} stopping", workerId_);
}

}  // namespace validator::package
