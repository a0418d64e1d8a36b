#include "package/update_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "log/log.h"
#include "package/wire_text.h"
#include "script/status_words.h"

namespace validator::package {
namespace {

std::string OutcomeText(const ReportOutcome& outcome) {
  if (outcome.error) return outcome.error.Message();
  if (outcome.serverError) return RecordValueText(*outcome.serverError);
  return "<nil>";
}

}  // namespace

DropwellUpdateWorker::DropwellUpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
                                           std::chrono::milliseconds updateMaxInterval, ReportFunc report,
                                           concurrency::CompletionCounter& completion,
                                           const concurrency::ExitSignal& done,
                                           concurrency::BoundedQueue<DropwellFileTransferStatistic>& updates,
                                           UpdateTiming timing)
    : workerId_(workerId),
      validatorId_(std::move(validatorId)),
      batchSize_(static_cast<std::size_t>(std::max<int64_t>(updateBatchSize, 1))),
      updateMaxInterval_(updateMaxInterval),
      report_(std::move(report)),
      completion_(completion),
      done_(done),
      updates_(updates),
      timing_(timing) {}

void DropwellUpdateWorker::Start() {
  concurrency::CompletionGuard guard(completion_);
  log::Infof("Update worker {} starting", workerId_);
  const bool ticking = updateMaxInterval_.count() > 0;
  Clock::time_point nextTick = Clock::now() + updateMaxInterval_;
  while (!done_.Raised()) {
    const Clock::time_point now = Clock::now();
    resendDue(now);
    if (ticking && now >= nextTick) {
      // Ticks that fall due while the worker is busy merge into one.
      nextTick += ((now - nextTick) / updateMaxInterval_ + 1) * updateMaxInterval_;
      if (!windowOpen_) {
        windowOpen_ = true;
        windowEnd_ = now + timing_.batchWindow;
      }
      continue;
    }
    if (windowOpen_ && now >= windowEnd_) {
      log::Debug("no new lua script results received, sending payload as-is");
      windowOpen_ = false;
      sendBatch();
      continue;
    }
    Clock::time_point deadline = Clock::time_point::max();
    if (ticking) deadline = std::min(deadline, nextTick);
    if (windowOpen_) deadline = std::min(deadline, windowEnd_);
    if (!retries_.empty()) deadline = std::min(deadline, retries_.begin()->first);

    // Nobody closes the updates queue, so an empty answer means the deadline
    // or the stop came.
    std::optional<DropwellFileTransferStatistic> record =
        deadline == Clock::time_point::max() ? updates_.Receive(done_) : updates_.ReceiveUntil(deadline, done_);
    if (record) take(std::move(*record));
  }
  finalSends();
  log::Debugf("Update worker {} stopping", workerId_);
}

void DropwellUpdateWorker::take(DropwellFileTransferStatistic record) {
  // Only the two outcomes the server knows go into a batch.
  if (!ReportEntry(record)) {
    if (record.Status == script::kProgressStatus) {
      log::Debug("Progress not reported to the package server", {{"FileId", record.FileId}});
    } else {
      log::Warning(
          fmt::format("Status \"{}\" is not one the package server knows (completed, error): not reported, "
                      "the file stays awaiting processing",
                      record.Status),
          {{"SessionUuid", record.SessionUuid}, {"FileId", record.FileId}});
    }
    return;
  }
  // An equal record already in this batch adds nothing.
  if (!taken_.insert(record).second) return;
  batch_.push_back(std::move(record));
  if (windowOpen_) windowEnd_ = Clock::now() + timing_.batchWindow;
  if (batch_.size() >= batchSize_) {
    log::Debug("sending lua script payload");
    windowOpen_ = false;
    sendBatch();
  }
}

void DropwellUpdateWorker::sendBatch() {
  std::vector<Response> entries;
  entries.reserve(batch_.size());
  for (const DropwellFileTransferStatistic& record : batch_) entries.push_back(*ReportEntry(record));
  batch_.clear();
  taken_.clear();
  if (!entries.empty()) send(std::move(entries), 0);
}

void DropwellUpdateWorker::send(std::vector<Response> entries, int attempts) {
  if (serverGone_) {
    dropped_ += entries.size();
    return;
  }
  const ReportOutcome outcome = report_(entries);
  ++attempts;
  log::Fields fields{{"status", outcome.status}, {"files", entries.size()}, {"attempt", attempts}};
  if (outcome.status >= 200 && outcome.status <= 299) {
    // Taken by the server; an answer that is not JSON changes nothing.
    if (outcome.error) log::Warning("Dropwell Put Error: " + outcome.error.Message(), fields);
    return;
  }
  const bool mayPass = outcome.status == 0 || outcome.status >= 500;
  if (!mayPass) {
    log::Warning("Dropwell Put Error: " + OutcomeText(outcome) +
                     "; the package server refused the report, its "
                     "verdicts are dropped",
                 fields);
    return;
  }
  if (stopping_) {
    // No back-off at the stop; a server that does not answer now is taken
    // as gone for the rest of it.
    if (outcome.status == 0) serverGone_ = true;
    dropped_ += entries.size();
    log::Warning("Dropwell Put Error: " + OutcomeText(outcome) + "; stopping, its verdicts are dropped",
                 fields);
    return;
  }
  if (attempts >= timing_.maxAttempts) {
    log::Warning(fmt::format("Dropwell Put Error: {}; given up after {} attempts, its verdicts are dropped",
                             OutcomeText(outcome), attempts),
                 fields);
    return;
  }
  const auto backOff = timing_.firstRetry * (1 << (attempts - 1));
  log::Warning(fmt::format("Dropwell Put Error: {}; will send it again in {} ms", OutcomeText(outcome),
                           backOff.count()),
               fields);
  retries_.emplace(Clock::now() + backOff, Retry{std::move(entries), attempts});
}

void DropwellUpdateWorker::resendDue(Clock::time_point now) {
  while (!retries_.empty() && retries_.begin()->first <= now) {
    Retry retry = std::move(retries_.begin()->second);
    retries_.erase(retries_.begin());
    send(std::move(retry.entries), retry.attempts);
  }
}

void DropwellUpdateWorker::finalSends() {
  stopping_ = true;
  // Kept batches first, each once more without waiting out its back-off,
  // so that a newer verdict for a file arrives after an older one.
  std::multimap<Clock::time_point, Retry> kept = std::move(retries_);
  retries_.clear();
  for (auto& [due, retry] : kept) send(std::move(retry.entries), retry.attempts);
  // Every script has ended before the stop request, so what is queued now
  // is all that is left of the run: it all goes, batch after batch.
  while (std::optional<DropwellFileTransferStatistic> record = updates_.TryReceive())
    take(std::move(*record));
  sendBatch();
  if (dropped_ > 0)
    log::Warningf("Update worker {}: {} verdicts not reported at the stop", workerId_, dropped_);
}

}  // namespace validator::package
