#pragma once
// The status update worker: the only reader of the updates queue. It files
// every verdict in the cache slot of its server under its FileId (a later
// verdict for a file replaces an earlier one) and sends a server its slot as
// one request when the slot reaches the batch size, on every tick of a
// periodic timer, and once more at stop. A slot that the server does not
// accept stays and is sent again, after a back-off, together with whatever
// has joined it.
//
// Each server has a sender thread of its own, so a server that is slow,
// silent or refusing delays only its own verdicts: the queue is always read,
// and the other servers keep getting theirs. The stop is bounded: the final
// sends get a deadline, after which what could not be delivered is counted
// in the log (the servers offer those files again).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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

// How failed sends are retried and how long the stop may take.
struct UpdateTiming {
  // Pause after a failed send before the slot goes again; doubled after each
  // further failure up to retryMax, back to retryFirst after a success.
  std::chrono::milliseconds retryFirst{1'000};
  std::chrono::milliseconds retryMax{30'000};
  // From the stop request: the final sends (and a send still under way) are
  // abandoned when this has passed.
  std::chrono::milliseconds finalDeadline{10'000};
};

// Start() is the worker's whole life on a thread of its own; it starts and
// joins one sender thread per server. Owns the cache and the records in it;
// owns neither queue and never closes one.
class UpdateWorker {
 public:
  // `updateMaxInterval` at zero or below: no timed sends. `updateBatchSize`
  // at 1 or below: every verdict is sent as it arrives. `done` is the
  // pipeline's request to stop, raised only after every script has ended.
  UpdateWorker(int64_t workerId, std::string validatorId, int64_t updateBatchSize,
               std::chrono::milliseconds updateMaxInterval, const StatusSender& api,
               concurrency::CompletionCounter& completion, const concurrency::ExitSignal& done,
               concurrency::BoundedQueue<FileTransferStatistic>& updates, UpdateTiming timing = {});
  UpdateWorker(const UpdateWorker&) = delete;
  UpdateWorker& operator=(const UpdateWorker&) = delete;
  ~UpdateWorker();

  // Files verdicts until `done` is raised; then files what is still queued,
  // has every slot that holds verdicts sent once more within the final
  // deadline, and counts itself down on the completion counter.
  void Start();

 private:
  using Slot = std::unordered_map<std::string, FileTransferStatistic>;
  class ServerSlot;

  void enqueueUpdate(FileTransferStatistic record);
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
  const UpdateTiming timing_;

  // Requested at the final deadline: abandons every send still under way.
  std::stop_source cancel_;
  std::vector<std::unique_ptr<ServerSlot>> cache_;  // one slot per server position
};

}  // namespace validator::transfer
