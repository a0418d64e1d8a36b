/*
 * Connects a run to its transfer servers: it polls a server for file records, and turns finished
 * verdicts into status updates sent back to the same server. A server's position in the configured
 * list ties the two directions together: it selects the server to poll, its label and poll target,
 * and the updater slot its verdicts are filed in. The updater first asks DestinationOf for the
 * slot, then calls Send with a batch from that slot, and calls LogRetry when the outcome is a
 * failure. Both directions share one API client.
 */
#include "pipeline/transfer_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/validator_main.h"
#include "util/fields.h"
#include "util/redact.h"

namespace validator::pipeline {
namespace {

// The metrics' name of each server: its Name, or its number when it has
// none; a name that an earlier server already has gets its number added, so
// that no two servers share a series.
std::vector<std::string> ServerLabels(const std::vector<config::Server>& servers) {
  std::vector<std::string> labels;
  for (const config::Server& s : servers) {
    std::string label = s.Name.empty() ? std::to_string(s.ID) : s.Name;
    // With IDs 0 and 1 and the Name "a" on both, the labels are "a" and "a#1".
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) label += "#" + std::to_string(s.ID);
    labels.push_back(std::move(label));
  }
  return labels;
}

std::string RecordText(const transfer::FileTransferStatistic& record) { return fields::ValuesText(record); }

// "map[<FileId>:<record> ...]" with the ids in sorted order.
std::string BatchText(std::vector<const transfer::FileTransferStatistic*> records) {
  // Sorts a by-value vector of pointers, so the batch itself keeps its oldest-first order for
  // sending.
  std::sort(records.begin(), records.end(), [](const auto* a, const auto* b) { return a->FileId < b->FileId; });
  std::string text = "map[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) text += ' ';
    text += records[i]->FileId + ":" + RecordText(*records[i]);
  }
  return text + "]";
}

std::vector<PollTarget> PollTargets(const std::vector<config::Server>& servers) {
  std::vector<PollTarget> targets;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const config::Server& s = servers[i];
    targets.push_back({{{"ServerId", static_cast<int64_t>(i)}, {"ServerName", s.Name}, {"URL", RedactUrl(s.URL)}},
                       fmt::format("check User/Pass of server {} '{}' in node_servers.yaml", i, s.Name)});
  }
  return targets;
}

}  // namespace

Filing TransferPolicy::DestinationOf(const Record& record) const {
  if (log::Enabled(log::Level::kDebug)) log::Debug("Caching update " + RecordText(record));
  const int64_t serverId = record.ServerId;
  // The sign is tested before the cast, since -1 as std::size_t would be a huge position. The
  // position goes back even for a dropped verdict, because the updater releases the file's hold
  // under it.
  if (serverId < 0 || static_cast<std::size_t>(serverId) >= Destinations()) {
    log::Errorf("Invalid ServerID: {}", serverId);
    return {static_cast<std::size_t>(serverId), false};
  }
  return {static_cast<std::size_t>(serverId), true};
}

// Each slot's sender thread calls this on the one shared policy, so sends to different servers can
// overlap; it changes no member.
SendResult TransferPolicy::Send(std::size_t dest, const std::vector<Record>& batch, std::stop_token cancel) const {
  log::Info("Sending status updates", Fields(dest));
  if (log::Enabled(log::Level::kDebug)) {
    std::vector<const Record*> records;
    for (const Record& r : batch) records.push_back(&r);
    log::Fields fields = Fields(dest);
    fields.push_back({"Updates", BatchText(std::move(records))});
    log::Debug("Update payload", fields);
  }
  transfer::FileTransferStatistics payload;
  payload.ValidatorId = validatorId_;
  // A copy, because the updater still needs the batch afterwards: to put it back on failure or
  // release its files on delivery.
  payload.Files = batch;
  const auto started = std::chrono::steady_clock::now();
  const transfer::UpdateResult result =
      api_->UpdateFilesStatus(static_cast<int64_t>(dest), payload, std::move(cancel));
  // Both tests count: an answer of 500 without a client error is still a failure, and its error
  // text is then empty, so LogRetry shows just the return code.
  const bool delivered = result.error.ok() && result.status >= 200 && result.status <= 299;
  if (monitor_ != nullptr) monitor_->Reported(dest, delivered, result.status, SecondsSince(started));
  return {delivered ? SendResult::Outcome::kDelivered : SendResult::Outcome::kFailed, result.status,
          result.error.ok() ? std::string() : result.error.Message()};
}

void TransferPolicy::LogRetry(std::size_t dest, const SendResult& result, std::size_t /*count*/) const {
  log::Fields fields = Fields(dest);
  if (!result.error.empty()) fields.push_back({"error", result.error});
  fields.push_back({"return_code", static_cast<int64_t>(result.status)});
  log::Error("Failed to send updates, will retry", fields);
}

// A transfer server refuses nothing for good: every failure goes again.
void TransferPolicy::LogRefused(std::size_t dest, const SendResult& result, const std::vector<Record>& batch) const {
  LogRetry(dest, result, batch.size());
}

log::Fields TransferPolicy::Fields(std::size_t dest) const {
  const auto id = static_cast<int64_t>(dest);
  return {{"ServerId", id}, {"URL", RedactUrl(api_->ServerURL(id))}};
}

// The member order matters: api_ is built before labels_ and targets_, so the labels use the IDs
// it has renumbered.
TransferRun::TransferRun(const config::Config& config, config::ServerConfig& servers)
    : config_(config), api_(config, servers.Servers), labels_(ServerLabels(servers.Servers)),
      targets_(PollTargets(servers.Servers)) {}

void TransferRun::LogStart() const {
  if (log::Enabled(log::Level::kDebug)) log::Debug("Started the following api clients: " + IdListText(api_.ServerIDs()));
}

void TransferRun::LogPollerStart(std::size_t dest) const { log::Debugf("Starting api worker {}", dest); }

// A poll under way is not abandoned at the stop: its exchange is bounded by
// the client's time limits.
Result<std::vector<transfer::FileTransferStatistic>> TransferRun::Fetch(std::size_t dest, std::stop_token) const {
  const auto id = static_cast<int64_t>(dest);
  log::Debugf("Request transfer func api worker {}", id);
  Result<transfer::ApiResponse> answer = api_.RequestTransfers(id);
  if (!answer.ok()) return answer.error();
  return std::move(answer->FileTransferStatisticsResult.FileTransferStatistics);
}

// The window stays zero, so a slot falls due by a full batch or a tick. An UpdateMaxInterval of 5
// ticks every 5000 ms; 0 or below gives no ticks, and a partly filled slot then waits for the
// stop.
UpdaterSettings TransferRun::Settings() const {
  UpdaterSettings settings;
  settings.batchSize = config_.UpdateBatchSize;
  settings.tick = SecondsSetting(config_.UpdateMaxInterval);
  return settings;
}

}  // namespace validator::pipeline
