#pragma once
// The status update worker: the only reader of the updates queue. It files
// every verdict in the cache slot of its server under its FileId (a later
// verdict for a file replaces an earlier one) and sends a server its slot as
// one request when the slot reaches the batch size, on every tick of a
// periodic timer, and once more at stop. A slot that the server does not
// accept stays and is sent again later together with whatever has joined it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "log/log.h"
#include "transfer/api_client.h"
#include "transfer/records.h"

namespace validator::transfer {

// "{0 0 0 100 0 0 f1 0 false /in/a.txt 5e55... 0 0 ok  0 local}": every field
// value of a record in declaration order, as the debug lines show it.
std::string RecordText(const FileTransferStatistic& record);

// Not thread-safe: Start() is the worker's whole life on a thread of its own,
// and it alone touches the cache. Owns the cache and the records in it; owns
// neither queue and never closes one.
class UpdateWorker {
 public:
  // `updateMaxInterval` at zero or below: no timed sends. `updateBatchSize`
  // at 1 or below: every verdict is sent as it arrives. `done` is the
  // pipeline's request to stop, raised only after every script has ended.
  UpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
               std::chrono::milliseconds updateMaxInterval, const StatusSender& api,
               concurrency::CompletionCounter& completion, const concurrency::ExitSignal& done,
               concurrency::BoundedQueue<FileTransferStatistic>& updates);
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;

  // Files verdicts and sends batches until `done` is raised; then files what
  // is still queued, sends every slot that holds verdicts once more, and
  // counts itself down on the completion counter.
  void Start();

 private:
  using Slot = std::unordered_map<std::string, FileTransferStatistic>;

  void enqueueUpdate(FileTransferStatistic record);
  void updateServer(std::size_t position);
  void updateAll();
  Slot freshSlot() const;

  log::Fields logFields(std::size_t position) const;
  void logInfo(std::size_t position, std::string_view message) const;
  void logDebug(std::size_t position, std::string_view message, const Slot& updates) const;

  const int64_t workerId_;
  const std::string validatorId_;
  const int64_t updateBatchSize_;
  const std::chrono::milliseconds updateMaxInterval_;
  const StatusSender& api_;
  concurrency::CompletionCounter& completion_;
  const concurrency::ExitSignal& done_;
  concurrency::BoundedQueue<FileTransferStatistic>& updates_;

  std::vector<Slot> cache_;  // one slot per server position
};

}  // namespace validator::transfer
