#include "transfer/update_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/fields.h"

namespace validator::transfer {
namespace {

using Clock = std::chrono::steady_clock;

// A map sized for a batch; capped so that a huge UpdateBatchSize does not
// reserve memory that a run never fills.
constexpr std::size_t kMaxReserve = 4096;

}  // namespace

std::string RecordText(const FileTransferStatistic& record) {
  std::string out = "{";
  bool first = true;
  fields::ForEachField<FileTransferStatistic>([&](const auto& field) {
    if (!first) out += ' ';
    first = false;
    const auto& value = field.Of(record);
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, bool>) {
      out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, std::string>) {
      out += value;
    } else {
      out += std::to_string(value);
    }
  });
  return out + "}";
}

UpdateWorker::UpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
                           std::chrono::milliseconds updateMaxInterval, const StatusSender& api,
                           concurrency::CompletionCounter& completion, const concurrency::ExitSignal& done,
                           concurrency::BoundedQueue<FileTransferStatistic>& updates)
    : workerId_(workerId),
      validatorId_(std::move(validatorId)),
      updateBatchSize_(updateBatchSize),
      updateMaxInterval_(updateMaxInterval),
      api_(api),
      completion_(completion),
      done_(done),
      updates_(updates) {}

void UpdateWorker::Start() {
  concurrency::CompletionGuard guard(completion_);
  log::Debugf("Update worker {} starting", workerId_);
  cache_.clear();
  for (std::size_t i = 0; i < api_.ServerCount(); ++i) cache_.push_back(freshSlot());

  const bool ticking = updateMaxInterval_.count() > 0;
  // The timer runs from the start, not from the last send.
  Clock::time_point nextTick = Clock::now() + updateMaxInterval_;
  while (!done_.Raised()) {
    if (ticking) {
      const Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        // Ticks do not pile up: one that falls due while the worker is busy
        // waits for it, the ones after it are dropped. The next tick is the
        // first period boundary after this one was taken, so a send that
        // outlasts a period is followed by at most one immediate tick.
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
  updateAll();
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
  const std::size_t position = static_cast<std::size_t>(serverId);
  Slot& slot = cache_[position];
  // The latest verdict for a file wins.
  std::string fileId = record.FileId;
  slot.insert_or_assign(std::move(fileId), std::move(record));
  // Also true for a slot kept after a failed send: each further verdict then
  // triggers one more attempt.
  if (static_cast<int64_t>(slot.size()) >= updateBatchSize_) updateServer(position);
}

void UpdateWorker::updateServer(std::size_t position) {
  Slot& slot = cache_[position];
  logInfo(position, "Sending status updates");
  if (log::Enabled(log::Level::kDebug)) logDebug(position, "Update payload", slot);

  // The records move into the batch and back again if the server refuses
  // it; the slot's order does not change in between.
  FileTransferStatistics batch;
  batch.ValidatorId = validatorId_;
  batch.Files.reserve(slot.size());
  for (auto& entry : slot) batch.Files.push_back(std::move(entry.second));

  const UpdateResult result = api_.UpdateFilesStatus(static_cast<int64_t>(position), batch);
  if (result.error.ok() && result.status >= 200 && result.status <= 299) {
    slot = freshSlot();
    return;
  }
  auto record = batch.Files.begin();
  for (auto& entry : slot) entry.second = std::move(*record++);

  log::Fields fields = logFields(position);
  fields.push_back({"error", result.error.ok() ? std::string("<nil>") : result.error.Message()});
  fields.push_back({"return_code", result.status});
  log::Error("Failed to send updates, will retry", fields);
}

void UpdateWorker::updateAll() {
  for (std::size_t position = 0; position < cache_.size(); ++position) {
    if (!cache_[position].empty()) updateServer(position);
  }
}

log::Fields UpdateWorker::logFields(std::size_t position) const {
  const auto id = static_cast<int64_t>(position);
  return {{"ServerId", id}, {"URL", api_.ServerURL(id)}};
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
