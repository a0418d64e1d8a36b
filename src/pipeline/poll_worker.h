#pragma once
// The poll loop of both modes: one worker per server asks it again and again
// for files awaiting validation and hands the records of every answer to the
// work queue, in order and as one group. It paces itself by the answers: after one that
// handed over files it asks again at once; after an empty or failed one it
// pauses (the mode says how long), a pause that ends early at the stop.
//
// A record whose file is still in flight (concurrency/in_flight.h) is skipped
// with a debug line: a server that offers a file until its verdict arrives
// does not get it judged twice. An answer made only of such records counts
// as empty.
//
// While the verdicts waiting for delivery to its server are at their bound
// (backlog.h) the worker does not poll: it looks again every 10 ms, and polls
// as soon as the count is below the bound. Files already queued are judged
// meanwhile; the server keeps the others. A hold that lasts a second (a
// server that does not take verdicts, not a moment's lag at full speed) is
// logged once, and so is its end.
//
// Failed polls are reported by a FailureStreak (failure_streak.h): the first
// of a run of failures, a reminder a minute and the recovery, not a line a
// poll. A fetch that abandons its poll at the stop gives an empty answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "concurrency/in_flight.h"
#include "log/log.h"
#include "pipeline/backlog.h"
#include "pipeline/failure_streak.h"
#include "util/result.h"

namespace validator::pipeline {

// Not thread-safe: Start() is the worker's whole life on a thread of its own.
// Owns nothing that outlives it; never closes the work queue (the run does,
// once every poller has ended).
template <class Record>
class PollWorker {
 public:
  // One poll of the worker's server: the records that decoded, in order. A
  // failed poll is an error whose message is the line to log; the function
  // has counted it but not logged it. The
  // token is the exit signal's: a poll under way may be abandoned at the stop.
  using Fetch = std::function<Result<std::vector<Record>>(std::stop_token)>;

  PollWorker(int64_t workerId, Fetch fetch, concurrency::CompletionCounter& completion,
             const concurrency::ExitSignal& exitSignal, concurrency::BoundedQueue<Record>& output,
             std::chrono::milliseconds emptyAnswerPause, concurrency::InFlight* inFlight = nullptr,
             FailureStreak failures = FailureStreak(PollTarget{}), const Backlog* backlog = nullptr)
      : workerId_(workerId),
        fetch_(std::move(fetch)),
        completion_(completion),
        exitSignal_(exitSignal),
        output_(output),
        emptyAnswerPause_(emptyAnswerPause),
        inFlight_(inFlight),
        failures_(std::move(failures)),
        backlog_(backlog) {}
  PollWorker(const PollWorker&) = delete;
  PollWorker& operator=(const PollWorker&) = delete;

  // Polls until the exit signal is seen: before each request, while a record
  // waits for room on the work queue (the rest of that answer is dropped;
  // the server offers it again later) and during the pause. A request under
  // way is completed first unless the fetch gives up at the stop. Counts itself down at the end.
  void Start() {
    concurrency::CompletionGuard done(completion_);
    log::Debugf("Api worker {} starting", workerId_);
    while (!exitSignal_.Raised()) {
      if (heldBack()) {
        exitSignal_.WaitFor(kBacklogLook);
        continue;
      }
      log::Debug("Requesting transfers");
      Result<std::vector<Record>> answer = fetch_(exitSignal_.Token());
      std::size_t handedOver = 0;
      bool stopping = false;
      if (!answer.ok()) {
        failures_.Failed(answer.error());
      } else {
        if (!exitSignal_.Raised()) failures_.Answered();
        std::vector<Record>& records = *answer;
        std::size_t taken = records.size();  // records[0, taken) are the ones to hand over
        if (inFlight_ != nullptr) {
          const std::vector<bool> fresh = inFlight_->TakeAll(server(), records);
          taken = 0;
          for (std::size_t i = 0; i < records.size(); ++i) {
            if (!fresh[i]) {
              log::Debug("File still in flight, not taken again",
                         {{"FileId", records[i].FileId}, {"ServerId", workerId_}});
              continue;
            }
            if (i != taken) records[taken] = std::move(records[i]);
            ++taken;
          }
        }
        // The whole answer goes in one hand-over, waking the scripts once.
        handedOver = output_.SendAll(std::span<Record>(records.data(), taken), exitSignal_);
        if (handedOver < taken) {
          if (inFlight_ != nullptr) {
            inFlight_->ReleaseAll(server(), std::span<const Record>(records.data() + handedOver, taken - handedOver));
          }
          stopping = true;
        }
      }
      if (stopping) break;
      if (handedOver == 0) exitSignal_.WaitFor(emptyAnswerPause_);
    }
    log::Debugf("Api worker {} stopping", workerId_);
  }

 private:
  static constexpr std::chrono::milliseconds kBacklogLook{10};
  static constexpr std::chrono::seconds kHoldWorthALine{1};

  std::size_t server() const { return static_cast<std::size_t>(workerId_); }

  // Whether the server's undelivered verdicts are at their bound; logs a
  // hold that lasts, and its end.
  bool heldBack() {
    if (backlog_ == nullptr) return false;
    const bool full = backlog_->Full(server());
    const auto now = std::chrono::steady_clock::now();
    if (full && !heldBack_) heldSince_ = now;
    heldBack_ = full;
    if (full == holdLogged_ || (full && now - heldSince_ < kHoldWorthALine)) return full;
    holdLogged_ = full;
    const log::Fields fields{{"ServerId", workerId_},
                             {"Undelivered", static_cast<int64_t>(backlog_->Size(server()))},
                             {"MaxUndelivered", static_cast<int64_t>(backlog_->Bound())}};
    if (full) {
      log::Warning("Verdicts waiting for delivery are at their bound: no new files taken from this server", fields);
    } else {
      log::Info("Verdicts waiting for delivery are below their bound again: taking files", fields);
    }
    return full;
  }

  const int64_t workerId_;
  const Fetch fetch_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& exitSignal_;
  concurrency::BoundedQueue<Record>& output_;
  const std::chrono::milliseconds emptyAnswerPause_;
  concurrency::InFlight* const inFlight_;
  FailureStreak failures_;
  const Backlog* const backlog_;
  bool heldBack_ = false;
  bool holdLogged_ = false;
  std::chrono::steady_clock::time_point heldSince_{};
};

}  // namespace validator::pipeline
