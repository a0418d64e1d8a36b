#pragma once
// Transfer-server mode as the run sees it (run.h): one destination per
// configured server, around one APIClient; polls paused a second after an
// empty answer; verdicts batched per server and sent on every tick.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "pipeline/failure_streak.h"
#include "pipeline/run_monitor.h"
#include "pipeline/updater.h"
#include "transfer/api_client.h"
#include "transfer/lua_mode.h"
#include "transfer/records.h"
#include "util/result.h"

namespace validator::pipeline {

// How the updater files and sends transfer-server verdicts. Copyable; the
// client (and the monitor, when given) must outlive it.
class TransferPolicy {
 public:
  using Record = transfer::FileTransferStatistic;

  TransferPolicy(const transfer::StatusSender& api, std::string validatorId, RunMonitor* monitor = nullptr)
      : api_(&api), validatorId_(std::move(validatorId)), monitor_(monitor) {}

  std::size_t Destinations() const { return api_->ServerCount(); }
  // The slot of the verdict's server; a verdict for a server position that
  // does not exist is dropped ("Invalid ServerID").
  Filing DestinationOf(const Record& record) const;
  // Any status from 200 to 299 is delivery; everything else goes again.
  SendResult Send(std::size_t dest, const std::vector<Record>& batch, std::stop_token cancel) const;
  void LogRetry(std::size_t dest, const SendResult& result, std::size_t count) const;
  void LogRefused(std::size_t dest, const SendResult& result, const std::vector<Record>& batch) const;
  log::Fields Fields(std::size_t dest) const;

 private:
  const transfer::StatusSender* api_;
  std::string validatorId_;
  RunMonitor* monitor_;
};

// The mode's part of a run. Makes the APIClient, which renumbers the servers
// by position; both must outlive the run.
class TransferRun {
 public:
  using Record = transfer::FileTransferStatistic;
  using LuaMode = transfer::TransferMode;
  using Policy = TransferPolicy;

  TransferRun(const config::Config& config, config::ServerConfig& servers);

  // The metrics' name of each server, in position order.
  std::vector<std::string> Destinations() const { return labels_; }
  void Prepare(metrics::RunMetrics* /*run*/) const {}
  void LogStart() const;
  void LogPollerStart(std::size_t dest) const;
  std::chrono::milliseconds Pause() const { return std::chrono::seconds(1); }
  // One poll of server `dest`; a failed one comes back as the line to log.
  Result<std::vector<Record>> Fetch(std::size_t dest, std::stop_token cancel) const;
  // Server `dest` by number, Name and URL; a refusal points at its User/Pass.
  PollTarget Target(std::size_t dest) const { return targets_[dest]; }
  LuaMode ScriptMode() const { return {}; }
  Policy UpdatePolicy(RunMonitor& monitor) const { return Policy(api_, config_.ValidatorID, &monitor); }
  UpdaterSettings Settings() const;

 private:
  const config::Config& config_;
  const transfer::APIClient api_;
  const std::vector<std::string> labels_;
  const std::vector<PollTarget> targets_;
};

}  // namespace validator::pipeline
