#include "transfer/update_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/fields.h"
#include "util/redact.h"

namespace validator::transfer {
namespace {

using Clock = std::chrono::steady_clock;

// A map sized for a batch; capped so that a huge UpdateBatchSize does not
// reserve memory that a run never fills.
constexpr std::size_t kMaxReserve = 4096;

}  // namespace

std::string RecordText(const FileTransferStatistic& record) { return fields::ValuesText(record); }

// One server's slot and the thread that sends it. The filing thread puts
// verdicts in; the sender takes a batch out when the slot is due, sends it
// without holding the lock, and on failure puts back what no newer verdict
// has replaced.
class UpdateWorker::ServerSlot {
 public:
  ServerSlot(const UpdateWorker& worker, std::size_t position)
      : worker_(worker), position_(position), pending_(worker.freshSlot()) {}
  ServerSlot(const ServerSlot&) = delete;
  ServerSlot& operator=(const ServerSlot&) = delete;
  ~ServerSlot() { Join(); }

  void Start() { thread_ = std::thread([this] { run(); }); }

  // The latest verdict for a file wins. A slot at the batch size is due.
  void File(FileTransferStatistic record) {
    {
      std::lock_guard lock(mu_);
      std::string fileId = record.FileId;
      pending_.insert_or_assign(std::move(fileId), std::move(record));
      if (static_cast<int64_t>(pending_.size()) < worker_.updateBatchSize_) return;
      due_ = true;
    }
    changed_.notify_all();
  }

  // A tick makes a slot that holds verdicts due.
  void Tick() {
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return;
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
  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      const bool ready = due_ && !pending_.empty();
      if (ready && Clock::now() >= retryAt_) {
        Slot batch = takeBatch();
        lock.unlock();
        const UpdateResult result = send(batch);
        const bool sent = Succeeded(result);
        // A send abandoned at the final deadline is the end, not a retry.
        if (!sent && !worker_.cancel_.stop_requested()) logFailure(result);
        lock.lock();
        if (sent) {
          backoff_ = std::chrono::milliseconds(0);
          continue;
        }
        restore(std::move(batch));
        due_ = true;
        backoff_ = backoff_.count() == 0 ? worker_.timing_.retryFirst
                                         : std::min(2 * backoff_, worker_.timing_.retryMax);
        retryAt_ = Clock::now() + backoff_;
        continue;
      }
      if (ready) {
        changed_.wait_until(lock, retryAt_);
      } else {
        changed_.wait(lock);
      }
    }
    Slot batch = std::exchange(pending_, Slot());
    lock.unlock();
    if (!batch.empty()) finalSend(batch);
    lock.lock();
    finished_ = true;
    lock.unlock();
    changed_.notify_all();
  }

  static bool Succeeded(const UpdateResult& result) {
    return result.error.ok() && result.status >= 200 && result.status <= 299;
  }

  UpdateResult send(const Slot& batch) const {
    worker_.logInfo(position_, "Sending status updates");
    if (log::Enabled(log::Level::kDebug)) worker_.logDebug(position_, "Update payload", batch);
    FileTransferStatistics payload;
    payload.ValidatorId = worker_.validatorId_;
    payload.Files.reserve(batch.size());
    for (const auto& entry : batch) payload.Files.push_back(entry.second);
    return worker_.api_.UpdateFilesStatus(static_cast<int64_t>(position_), payload,
                                          worker_.cancel_.get_token());
  }

  // The one last attempt. What it cannot deliver is lost to this run; the
  // server still holds those files as awaiting validation and offers them
  // again.
  void finalSend(const Slot& batch) const {
    const UpdateResult result = worker_.cancel_.stop_requested()
                                    ? UpdateResult{0, Error("the stop deadline passed")}
                                    : send(batch);
    if (Succeeded(result)) return;
    log::Fields fields = worker_.logFields(position_);
    fields.push_back({"count", static_cast<int64_t>(batch.size())});
    fields.push_back({"error", result.error.ok() ? std::string("<nil>") : result.error.Message()});
    fields.push_back({"return_code", static_cast<int64_t>(result.status)});
    log::Error("Status updates not delivered", fields);
  }

  void logFailure(const UpdateResult& result) const {
    log::Fields fields = worker_.logFields(position_);
    fields.push_back({"error", result.error.ok() ? std::string("<nil>") : result.error.Message()});
    fields.push_back({"return_code", static_cast<int64_t>(result.status)});
    log::Error("Failed to send updates, will retry", fields);
  }

  // REQUIRES: mu_ held. What the next send carries: the whole slot after a
  // failure (it goes again with whatever joined it); otherwise at most a
  // batch, so that verdicts that gathered during a long send still go in
  // batches of the configured size (and one by one at a size of 0 or 1).
  Slot takeBatch() {
    const auto limit = static_cast<std::size_t>(std::max<int64_t>(worker_.updateBatchSize_, 1));
    if (backoff_.count() > 0 || pending_.size() <= limit) {
      due_ = false;
      return std::exchange(pending_, worker_.freshSlot());
    }
    Slot batch = worker_.freshSlot();
    while (batch.size() < limit) batch.insert(pending_.extract(pending_.begin()));
    due_ = pending_.size() >= limit;
    return batch;
  }

  // REQUIRES: mu_ held. A verdict filed during the send is newer and stays.
  void restore(Slot batch) {
    for (auto& entry : batch) pending_.try_emplace(entry.first, std::move(entry.second));
  }

  const UpdateWorker& worker_;
  const std::size_t position_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  Slot pending_;
  bool due_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  Clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
};

UpdateWorker::UpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
                           std::chrono::milliseconds updateMaxInterval, const StatusSender& api,
                           concurrency::CompletionCounter& completion, const concurrency::ExitSignal& done,
                           concurrency::BoundedQueue<FileTransferStatistic>& updates, UpdateTiming timing)
    : workerId_(workerId),
      validatorId_(std::move(validatorId)),
      updateBatchSize_(updateBatchSize),
      updateMaxInterval_(updateMaxInterval),
      api_(api),
      completion_(completion),
      done_(done),
      updates_(updates),
      timing_(timing) {}

UpdateWorker::~UpdateWorker() = default;

void UpdateWorker::Start() {
  concurrency::CompletionGuard guard(completion_);
  log::Debugf("Update worker {} starting", workerId_);
  cache_.clear();
  for (std::size_t i = 0; i < api_.ServerCount(); ++i) cache_.push_back(std::make_unique<ServerSlot>(*this, i));
  for (auto& slot : cache_) slot->Start();

  const bool ticking = updateMaxInterval_.count() > 0;
  // The timer runs from the start, not from the last send.
  Clock::time_point nextTick = Clock::now() + updateMaxInterval_;
  while (!done_.Raised()) {
    if (ticking) {
      const Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        // Ticks do not pile up: the next one is the first period boundary
        // after this one was taken.
        const auto periods = (now - nextTick) / updateMaxInterval_ + 1;
        nextTick += periods * updateMaxInterval_;
        updateAll();
        continue;
      }
    }
    std::optional<FileTransferStatistic> record =
        ticking ? updates_.ReceiveUntil(nextTick, done_) : updates_.Receive(done_);
    if (record) enqueueUpdate(std::move(*record));
  }

  // Every script has ended before `done` is raised, so what is queued now is
  // all that is left of the run.
  while (std::optional<FileTransferStatistic> record = updates_.TryReceive())
    enqueueUpdate(std::move(*record));
  const Clock::time_point deadline = Clock::now() + timing_.finalDeadline;
  for (auto& slot : cache_) slot->Stop();
  for (auto& slot : cache_) slot->WaitUntil(deadline);
  cancel_.request_stop();
  for (auto& slot : cache_) slot->Join();
  log::Debugf("Update worker {} stopping", workerId_);
}

UpdateWorker::Slot UpdateWorker::freshSlot() const {
  Slot slot;
  slot.reserve(static_cast<std::size_t>(std::clamp<int64_t>(updateBatchSize_, 0, kMaxReserve)));
  return slot;
}

void UpdateWorker::enqueueUpdate(FileTransferStatistic record) {
  if (log::Enabled(log::Level::kDebug)) log::Debug("Caching update " + RecordText(record));
  const int64_t serverId = record.ServerId;
  if (serverId < 0 || static_cast<std::size_t>(serverId) >= cache_.size()) {
    log::Errorf("Invalid ServerID: {}", serverId);
    return;
  }
  cache_[static_cast<std::size_t>(serverId)]->File(std::move(record));
}

void UpdateWorker::updateAll() {
  for (auto& slot : cache_) slot->Tick();
}

log::Fields UpdateWorker::logFields(std::size_t position) const {
  const auto id = static_cast<int64_t>(position);
  return {{"ServerId", id}, {"URL", RedactUrl(api_.ServerURL(id))}};
}

void UpdateWorker::logInfo(std::size_t position, std::string_view message) const {
  log::Info(message, logFields(position));
}

void UpdateWorker::logDebug(std::size_t position, std::string_view message, const Slot& updates) const {
  // map[<FileId>:<record> ...] with the ids in sorted order.
  std::vector<const Slot::value_type*> entries;
  entries.reserve(updates.size());
  for (const auto& entry : updates) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text = "map[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ' ';
    text += entries[i]->first + ":" + RecordText(entries[i]->second);
  }
  text += "]";

  log::Fields fields = logFields(position);
  fields.push_back({"Updates", text});
  log::Debug(message, fields);
}

}  // namespace validator::transfer
