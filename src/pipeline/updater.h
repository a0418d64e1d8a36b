#pragma once
// The updater of both modes: the only reader of the updates queue. It files
// every verdict in the slot of its destination (a transfer server, or the
// package server) under its FileId, a later verdict for a file replacing an
// earlier one in its place, and has the slot sent when it is due, oldest
// verdicts first and never more than UpdateBatchSize in one request:
//  - when it holds a batch (UpdateBatchSize verdicts);
//  - on a tick every `tick` (transfer-server mode), or once its first verdict
//    has waited `window` (package-server mode): a verdict waits at most that;
//  - once more at the stop.
// A batch that a destination did not take goes again after a back-off (with
// it first, a verdict filed meanwhile keeps its place behind it), until the
// stop; once one is taken, the rest of the backlog follows batch by batch
// without waiting for a tick. One it refused (the mode says which answers are
// a refusal) is dropped, its file ids logged.
//
// The slots are bounded from the other end: the updater tells the run's
// Backlog (backlog.h) how many verdicts each holds, and a poller takes no
// files from its server while that is at the bound.
//
// One thread always reads the queue, and each destination has a sender
// thread of its own, so a destination that is slow, silent or failing delays
// only its own verdicts and never the scripts. The reader does not wake for
// every verdict: it lets them gather in the queue until there are enough to
// make a slot due, until the next tick or the end of a window (when it files
// what is queued before the slots go), or until a sender tells it that a send
// failed; the verdicts go out at the same moments as if each were filed at
// once. The stop is bounded: the final sends go batch by batch until one
// fails or the final deadline, when a send still under way is abandoned; what
// was not delivered is counted in the log with its file ids (`ids`); the servers
// offer those files again.
//
// What a mode supplies (transfer/update_policy.h, package/update_policy.h):
//
//   struct Policy {
//     using Record = ...;                        // has FileId
//     std::size_t Destinations() const;
//     // The slot of a verdict, and whether it is kept (the policy logs why
//     // not).
//     Filing DestinationOf(const Record&) const;
//     // One attempt; logs what it sends. `cancel` abandons it.
//     SendResult Send(std::size_t dest, const std::vector<Record>&, std::stop_token cancel) const;
//     void LogRetry(std::size_t dest, const SendResult&, std::size_t count) const;
//     // A batch refused for good: its verdicts are dropped.
//     void LogRefused(std::size_t dest, const SendResult&, const std::vector<Record>&) const;
//     log::Fields Fields(std::size_t dest) const;
//   };

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "concurrency/in_flight.h"
#include "log/log.h"
#include "pipeline/backlog.h"
#include "util/allocator.h"

namespace validator::pipeline {

// The outcome of one send.
struct SendResult {
  enum class Outcome { kDelivered, kFailed, kRefused };
  Outcome outcome = Outcome::kFailed;
  long status = 0;    // the answer's status code; 0 when no answer came
  std::string error;  // what went wrong; empty when nothing did

  bool Delivered() const { return outcome == Outcome::kDelivered; }
};

// Where a verdict goes: the slot of its destination, unless it is dropped.
struct Filing {
  std::size_t dest = 0;
  bool keep = true;
};

struct UpdaterSettings {
  // A slot is due once it holds this many verdicts; 1 or below: each alone.
  int64_t batchSize = 1;
  // Period of the ticks that make every slot with verdicts due; zero: none.
  // The ticks run from the updater's start, not from the last send.
  std::chrono::milliseconds tick{0};
  // A slot is due once its first verdict has waited this long; zero: never.
  std::chrono::milliseconds window{0};
  // Pause after a failed send before the slot goes again; doubled after each
  // further failure up to retryMax, back to retryFirst after a success.
  std::chrono::milliseconds retryFirst{1'000};
  std::chrono::milliseconds retryMax{30'000};
  // From the stop request: the final sends (and a send still under way) are
  // abandoned when this has passed.
  std::chrono::milliseconds finalDeadline{10'000};
};

// A setting in seconds as a period: zero or below is none, and values beyond
// a year are a year, which is as good as none and keeps the clock arithmetic
// far from overflow.
inline std::chrono::milliseconds SecondsSetting(int64_t seconds) {
  constexpr int64_t kYear = 366 * 24 * 3600;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kYear));
}

// The file ids of `records` for a log line: the first 20, then how many more
// ("f1 f2 ... f20 and 130 more").
template <class Record>
std::string FileIdsText(const std::vector<Record>& records) {
  constexpr std::size_t kShown = 20;
  std::string text;
  for (std::size_t i = 0; i < records.size() && i < kShown; ++i) {
    if (i > 0) text += ' ';
    text += records[i].FileId;
  }
  if (records.size() > kShown) text += " and " + std::to_string(records.size() - kShown) + " more";
  return text;
}

// What a mode tells the updater: where each verdict goes and how a batch is
// sent to a destination and logged (transfer_run.h, package_run.h).
template <class P>
concept UpdatePolicy = std::copy_constructible<P> && requires(const P& policy, const typename P::Record& record,
                                                             const std::vector<typename P::Record>& batch,
                                                             std::size_t dest, const SendResult& result,
                                                             std::stop_token cancel) {
  { policy.Destinations() } -> std::convertible_to<std::size_t>;
  { policy.DestinationOf(record) } -> std::same_as<Filing>;
  { policy.Send(dest, batch, cancel) } -> std::same_as<SendResult>;
  policy.LogRetry(dest, result, std::size_t{});
  policy.LogRefused(dest, result, batch);
  { policy.Fields(dest) } -> std::convertible_to<log::Fields>;
};

// Start() is the worker's whole life on a thread of its own; it starts and
// joins one sender thread per destination. Owns the slots and the records in
// them; owns neither queue and never closes one.
template <UpdatePolicy Policy>
class Updater {
 public:
  using Record = typename Policy::Record;

  // `done` is the run's request to stop, raised only after every script has
  // ended. `inFlight`, when given, has each verdict's hold released once the
  // verdict is dealt with; `backlog`, when given, is told how many verdicts
  // each slot holds.
  Updater(int64_t workerId, Policy policy, UpdaterSettings settings, concurrency::CompletionCounter& completion,
          const concurrency::ExitSignal& done, concurrency::BoundedQueue<Record>& updates,
          concurrency::InFlight* inFlight = nullptr, Backlog* backlog = nullptr)
      : workerId_(workerId),
        policy_(std::move(policy)),
        settings_(settings),
        completion_(completion),
        done_(done),
        updates_(updates),
        inFlight_(inFlight),
        backlog_(backlog) {}
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  ~Updater() = default;

  // Files verdicts until `done` is raised; then files what is still queued,
  // has every slot that holds verdicts sent once more within the final
  // deadline, and counts itself down.
  void Start() {
    concurrency::CompletionGuard guard(completion_);
    log::Debugf("Update worker {} starting", workerId_);
    slots_.clear();
    for (std::size_t i = 0; i < policy_.Destinations(); ++i) slots_.push_back(std::make_unique<Slot>(*this, i));
    for (auto& slot : slots_) slot->Start();

    const auto tick = settings_.tick;
    const bool ticking = tick.count() > 0;
    Clock::time_point nextTick = Clock::now() + tick;
    std::vector<Record> received;
    while (!done_.Raised()) {
      const Clock::time_point now = Clock::now();
      if (ticking && now >= nextTick) {
        // Ticks do not pile up: the next one is the first period boundary
        // after this one was taken.
        nextTick += ((now - nextTick) / tick + 1) * tick;
        fileQueued();
        for (auto& slot : slots_) slot->MakeDue();
        continue;
      }
      // The verdicts wait in the queue until one of them could make a slot
      // due; the wait also ends at the next tick and at the end of the first
      // window, when the queue is emptied before the slots go.
      Plan plan{ticking ? nextTick : Clock::time_point::max(), updates_.Capacity(), false};
      for (auto& slot : slots_) slot->Plan(now, lastTake_, plan);
      if (plan.windowEnded) {
        fileQueued();
        for (auto& slot : slots_) slot->EndWindow(now);
        continue;
      }
      received.clear();
      fileAll(received, updates_.ReceiveAll(received, plan.want, plan.deadline, done_));
    }

    // Every script has ended before `done` is raised, so what is queued now
    // is all that is left of the run.
    fileQueued();
    const Clock::time_point deadline = Clock::now() + settings_.finalDeadline;
    for (auto& slot : slots_) slot->Stop();
    for (auto& slot : slots_) slot->WaitUntil(deadline);
    cancel_.request_stop();
    for (auto& slot : slots_) slot->Join();
    log::Debugf("Update worker {} stopping", workerId_);
  }

 private:
  using Clock = std::chrono::steady_clock;

  // What the reading thread waits for: `want` more verdicts (the fewest that
  // could make a slot due), or `deadline`; or, when a window has ended, for
  // nothing.
  struct Plan {
    Clock::time_point deadline;
    std::size_t want;
    bool windowEnded;
  };

  // The verdicts of one slot, one per file, in the order their files were
  // first filed (a newer verdict for a file takes the place of the older).
  class Pending {
   public:
    // False when it replaced a verdict for the same file.
    bool Put(Record&& record) {
      auto found = index_.find(record.FileId);
      if (found != index_.end()) {
        *found->second = std::move(record);
        return false;
      }
      std::string fileId = record.FileId;
      order_.push_back(std::move(record));
      index_.emplace(std::move(fileId), std::prev(order_.end()));
      return true;
    }

    // The `count` oldest, taken out.
    std::vector<Record> TakeFront(std::size_t count) {
      std::vector<Record> records;
      records.reserve(std::min(count, order_.size()));
      while (records.size() < count && !order_.empty()) {
        index_.erase(order_.front().FileId);
        records.push_back(std::move(order_.front()));
        order_.pop_front();
      }
      return records;
    }

    // Puts a batch that did not go back in front, in its order; a verdict
    // filed for one of its files meanwhile is newer and stays, and the
    // batch's is passed to `replaced`.
    template <class F>
    void PutBack(std::vector<Record>&& batch, F&& replaced) {
      for (auto record = batch.rbegin(); record != batch.rend(); ++record) {
        if (index_.contains(record->FileId)) {
          replaced(record->FileId);
          continue;
        }
        std::string fileId = record->FileId;
        order_.push_front(std::move(*record));
        index_.emplace(std::move(fileId), order_.begin());
      }
    }

    std::size_t Size() const { return order_.size(); }
    bool Empty() const { return order_.empty(); }

   private:
    std::list<Record> order_;
    std::unordered_map<std::string, typename std::list<Record>::iterator> index_;
  };

  // Files every verdict queued now, without waiting.
  void fileQueued() {
    std::vector<Record> received;
    fileAll(received, updates_.TakeAll(received));
  }

  // Files what a take brought; a window that one of them starts starts when
  // the oldest of them was queued.
  void fileAll(std::vector<Record>& received, const typename concurrency::BoundedQueue<Record>::Taken& taken) {
    lastTake_ = taken.at;
    for (Record& record : received) file(std::move(record), taken.oldest);
  }

  void release(std::size_t dest, const std::string& fileId) const {
    if (inFlight_ != nullptr) inFlight_->Release(dest, fileId);
  }

  void releaseAll(std::size_t dest, const std::vector<Record>& batch) const {
    if (inFlight_ != nullptr) inFlight_->ReleaseAll(dest, batch);
  }

  void file(Record&& record, Clock::time_point queuedBy) {
    const Filing filing = policy_.DestinationOf(record);
    if (!filing.keep || filing.dest >= slots_.size()) {
      release(filing.dest, record.FileId);
      return;
    }
    slots_[filing.dest]->File(std::move(record), queuedBy);
  }

  // One destination's slot and the thread that sends it. The reading thread
  // puts verdicts in; the sender takes a batch out when the slot is due,
  // sends it without holding the lock, and on failure puts back what no
  // newer verdict has replaced.
  class Slot {
   public:
    Slot(const Updater& updater, std::size_t dest) : u_(updater), dest_(dest) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Join(); }

    void Start() { thread_ = std::thread([this] { run(); }); }

    // The latest verdict for a file wins. `queuedBy`: the verdict was queued
    // no later than that.
    void File(Record&& record, Clock::time_point queuedBy) {
      {
        std::lock_guard lock(mu_);
        if (pending_.Empty()) firstAt_ = queuedBy;
        std::string fileId = record.FileId;
        if (pending_.Put(std::move(record))) {
          publish();
        } else {
          u_.release(dest_, fileId);  // the replaced verdict is dealt with
        }
        if (!draining_ && pending_.Size() < limit()) return;
        due_ = true;
      }
      changed_.notify_all();
    }

    // A tick makes a slot that holds verdicts due.
    void MakeDue() {
      {
        std::lock_guard lock(mu_);
        if (pending_.Empty()) return;
        due_ = true;
      }
      changed_.notify_all();
    }

    // Narrows the reading thread's wait to what this slot needs: the
    // verdicts that would fill it, and the end of its window. A slot that is
    // due is planned as its sender will leave it (with what is beyond one
    // batch); one that waits out a back-off takes every verdict at once, and
    // its sender wakes the reader when it fails. A window that a verdict
    // still queued would start ends after lastTake + window: the verdict came
    // after that take.
    void Plan(Clock::time_point now, Clock::time_point lastTake, typename Updater::Plan& plan) const {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (due_ && backoff_.count() > 0) {
        plan.want = 1;
        return;
      }
      const std::size_t size = pending_.Size();
      const std::size_t filed = due_ ? size - std::min(size, limit()) : size;
      plan.want = std::min(plan.want, limit() - std::min(limit() - 1, filed));
      if (u_.settings_.window.count() <= 0) return;
      if (due_ || filed == 0) {
        plan.deadline = std::min(plan.deadline, lastTake + u_.settings_.window);
        return;
      }
      const Clock::time_point end = windowEnd();
      if (end <= now) plan.windowEnded = true;
      plan.deadline = std::min(plan.deadline, end);
    }

    // Makes the slot due if its window has ended by `now`.
    void EndWindow(Clock::time_point now) {
      {
        std::lock_guard lock(mu_);
        if (due_ || windowEnd() > now) return;
        due_ = true;
      }
      changed_.notify_all();
    }

    // Asks for the final send: at once, whatever the back-off.
    void Stop() {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      changed_.notify_all();
    }

    // Whether the sender has ended by `deadline`.
    bool WaitUntil(Clock::time_point deadline) {
      std::unique_lock lock(mu_);
      return changed_.wait_until(lock, deadline, [this] { return finished_; });
    }

    void Join() {
      if (thread_.joinable()) thread_.join();
    }

   private:
    // REQUIRES: mu_ held. When the window makes the slot due; max: never.
    Clock::time_point windowEnd() const {
      if (u_.settings_.window.count() <= 0 || pending_.Empty()) return Clock::time_point::max();
      return firstAt_ + u_.settings_.window;
    }

    // REQUIRES: mu_ held. Tells the backlog what the slot holds, a batch on
    // its way included.
    void publish() const {
      if (u_.backlog_ != nullptr) u_.backlog_->Set(dest_, pending_.Size() + sending_);
    }

    void run() {
      std::unique_lock lock(mu_);
      while (!stopping_) {
        const bool ready = due_ && !pending_.Empty();
        if (ready && Clock::now() >= retryAt_) {
          const bool wasDraining = draining_;
          std::vector<Record> batch = takeBatch();
          sending_ = batch.size();
          // The last batch of a backlog: once it is delivered, what the
          // backlog held goes back to the system.
          const bool lastOfBacklog = wasDraining && !draining_;
          lock.unlock();
          const SendResult result = u_.policy_.Send(dest_, batch, u_.cancel_.get_token());
          // A send abandoned at the final deadline is the end, not a retry.
          const bool cancelled = u_.cancel_.stop_requested();
          if (result.outcome == SendResult::Outcome::kFailed && !cancelled) {
            u_.policy_.LogRetry(dest_, result, batch.size());
          }
          if (result.outcome == SendResult::Outcome::kRefused) u_.policy_.LogRefused(dest_, result, batch);
          if (lastOfBacklog && result.outcome != SendResult::Outcome::kFailed) ReturnFreedMemory();
          lock.lock();
          sending_ = 0;
          if (result.outcome != SendResult::Outcome::kFailed) {
            u_.releaseAll(dest_, batch);
            backoff_ = std::chrono::milliseconds(0);
            publish();
            continue;
          }
          if (pending_.Empty()) firstAt_ = Clock::now();
          pending_.PutBack(std::move(batch), [this](const std::string& fileId) { u_.release(dest_, fileId); });
          publish();
          due_ = true;
          draining_ = true;
          backoff_ = backoff_.count() == 0 ? u_.settings_.retryFirst : std::min(2 * backoff_, u_.settings_.retryMax);
          retryAt_ = Clock::now() + backoff_;
          u_.updates_.Wake();
          continue;
        }
        if (ready) {
          changed_.wait_until(lock, retryAt_);
        } else {
          changed_.wait(lock);
        }
      }
      std::vector<Record> rest = pending_.TakeFront(pending_.Size());
      sending_ = rest.size();
      lock.unlock();
      if (!rest.empty()) finalSend(std::move(rest));
      lock.lock();
      finished_ = true;
      lock.unlock();
      changed_.notify_all();
    }

    std::size_t limit() const { return static_cast<std::size_t>(std::max<int64_t>(u_.settings_.batchSize, 1)); }

    // The last attempts, a batch at a time, oldest first, until one fails or
    // the final deadline has passed. What is not delivered is lost to this
    // run; the server still holds those files as awaiting validation and
    // offers them again.
    void finalSend(std::vector<Record> records) {
      SendResult failure{SendResult::Outcome::kFailed, 0, "the stop deadline passed"};
      std::size_t done = 0;
      while (done < records.size() && !u_.cancel_.stop_requested()) {
        const std::size_t end = std::min(records.size(), done + limit());
        const std::vector<Record> batch(records.begin() + static_cast<std::ptrdiff_t>(done),
                                        records.begin() + static_cast<std::ptrdiff_t>(end));
        const SendResult result = u_.policy_.Send(dest_, batch, u_.cancel_.get_token());
        if (result.outcome == SendResult::Outcome::kFailed) {
          if (!u_.cancel_.stop_requested()) failure = result;
          break;
        }
        u_.releaseAll(dest_, batch);
        if (result.outcome == SendResult::Outcome::kRefused) u_.policy_.LogRefused(dest_, result, batch);
        done = end;
        std::lock_guard lock(mu_);
        sending_ = records.size() - done;
        publish();
      }
      if (done == records.size()) return;
      records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(done));
      log::Fields fields = u_.policy_.Fields(dest_);
      fields.push_back({"count", static_cast<int64_t>(records.size())});
      if (!failure.error.empty()) fields.push_back({"error", failure.error});
      fields.push_back({"return_code", static_cast<int64_t>(failure.status)});
      fields.push_back({"ids", FileIdsText(records)});
      log::Error("Status updates not delivered", fields);
    }

    // REQUIRES: mu_ held. What the next send carries: the oldest verdicts,
    // at most a batch, so that a backlog (verdicts that gathered during a
    // long send, or through a server's outage) still goes in batches of the
    // configured size (one by one at a size of 0 or 1). A slot that works
    // off a backlog stays due until it is empty.
    std::vector<Record> takeBatch() {
      std::vector<Record> batch = pending_.TakeFront(limit());
      if (pending_.Empty()) draining_ = false;
      due_ = draining_ || pending_.Size() >= limit();
      if (!pending_.Empty()) firstAt_ = Clock::now();
      return batch;
    }

    const Updater& u_;
    const std::size_t dest_;
    std::thread thread_;

    mutable std::mutex mu_;
    std::condition_variable changed_;
    // Guarded by mu_.
    Pending pending_;
    std::size_t sending_ = 0;  // verdicts of the send under way
    bool due_ = false;
    bool draining_ = false;  // a send failed and the backlog is not yet worked off
    bool stopping_ = false;
    bool finished_ = false;
    Clock::time_point firstAt_{};  // when the oldest verdict of pending_ came
    Clock::time_point retryAt_{};
    std::chrono::milliseconds backoff_{0};
  };

  const int64_t workerId_;
  const Policy policy_;
  const UpdaterSettings settings_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& done_;
  concurrency::BoundedQueue<Record>& updates_;
  concurrency::InFlight* const inFlight_;
  Backlog* const backlog_;

  Clock::time_point lastTake_{};  // of the updates queue, by the reading thread

  // Requested at the final deadline: abandons every send still under way.
  std::stop_source cancel_;
  std::vector<std::unique_ptr<Slot>> slots_;  // one per destination
};

}  // namespace validator::pipeline
