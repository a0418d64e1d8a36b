#include "pipeline/validator_main.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "log/log.h"
#include "package/api.h"
#include "package/lua_mode.h"
#include "package/poll_worker.h"
#include "package/update_worker.h"
#include "pipeline/dropwell_ping.h"
#include "pipeline/run_monitor.h"
#include "pipeline/stage.h"
#include "script/script_source.h"
#include "transfer/lua_mode.h"
#include "transfer/api_client.h"
#include "transfer/poll_worker.h"
#include "transfer/records.h"
#include "transfer/update_worker.h"

namespace validator::pipeline {
namespace {

constexpr std::chrono::seconds kMaxUpdateInterval{366 * 24 * 3600};

// The metrics' name of each server: its Name, or its number when it has
// none; a name that an earlier server already has gets its number added, so
// that no two servers share a series.
std::vector<std::string> ServerLabels(const std::vector<config::Server>& servers) {
  std::vector<std::string> labels;
  for (const config::Server& s : servers) {
    std::string label = s.Name.empty() ? std::to_string(s.ID) : s.Name;
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) label += "#" + std::to_string(s.ID);
    labels.push_back(std::move(label));
  }
  return labels;
}

// The client's sends, with every batch a server did not accept counted.
class CountingSender final : public transfer::StatusSender {
 public:
  CountingSender(const transfer::StatusSender& inner, RunMonitor& monitor) : inner_(inner), monitor_(monitor) {}
  std::size_t ServerCount() const override { return inner_.ServerCount(); }
  std::string ServerURL(int64_t serverId) const override { return inner_.ServerURL(serverId); }
  transfer::UpdateResult UpdateFilesStatus(int64_t serverId, const transfer::FileTransferStatistics& payload,
                                           std::stop_token cancel) const override {
    transfer::UpdateResult result = inner_.UpdateFilesStatus(serverId, payload, std::move(cancel));
    if (!result.error.ok() || result.status < 200 || result.status > 299) {
      monitor_.ReportFailed(static_cast<std::size_t>(serverId));
    }
    return result;
  }

 private:
  const transfer::StatusSender& inner_;
  RunMonitor& monitor_;
};

template <class Record>
void StartMonitor(RunMonitor& monitor, Run<Record>& run) {
  monitor.Start([&run] { return run.WorkQueue().Size(); }, [&run] { return run.Updates().Size(); });
}

// Transfer-server mode: one poll worker per server, MaxRoutines script
// workers and one status update worker, around one APIClient.
void runTransferServers(const config::Config& config, config::ServerConfig& serverConfig,
                        const concurrency::ExitSignal& exitSignal, const std::shared_ptr<script::ScriptSource>& script) {
  // Made before the run so that it outlives every worker that uses it.
  const transfer::APIClient api(config, serverConfig.Servers);
  // Before the run, so that its counters outlive every worker; stopped
  // explicitly once the last verdict is sent, before the queues go.
  RunMonitor monitor(config, ServerLabels(serverConfig.Servers));
  const CountingSender sender(api, monitor);
  Run<transfer::FileTransferStatistic> run(exitSignal);
  StartMonitor(monitor, run);

  const std::vector<int64_t> ids = api.ServerIDs();
  if (log::Enabled(log::Level::kDebug)) log::Debug("Started the following api clients: " + IdListText(ids));
  for (int64_t id : ids) {
    log::Debugf("Starting api worker {}", id);
    auto request = [&api, &monitor, id] {
      log::Debugf("Request transfer func api worker {}", id);
      Result<transfer::ApiResponse> answer = api.RequestTransfers(id);
      monitor.Polled(static_cast<std::size_t>(id), answer.ok(),
                     answer.ok() ? answer->FileTransferStatisticsResult.FileTransferStatistics.size() : 0);
      return answer;
    };
    run.Pollers().Start(std::make_unique<transfer::PollWorker>(id, std::move(request), run.Pollers().Counter(),
                                                               exitSignal, run.WorkQueue()));
  }
  for (int64_t i = 0; i < config.MaxRoutines; ++i) {
    auto worker = std::make_unique<transfer::TransferLuaWorker>(i, config.LuaFilePath, run.Scripts().Counter(),
                                                                exitSignal, run.WorkQueue(), run.Updates());
    worker->SetScript(script);
    worker->SetLimits(script::ScriptLimits::FromSeconds(config.ScriptTimeout, config.StopGrace));
    worker->SetMetrics(monitor.Metrics());
    run.Scripts().Start(std::move(worker));
  }
  // An interval beyond a year is as good as none, and keeps the clock
  // arithmetic far from overflow.
  const auto interval =
      std::chrono::seconds(std::min<int64_t>(config.UpdateMaxInterval, kMaxUpdateInterval.count()));
  run.Updater().Start(std::make_unique<transfer::UpdateWorker>(0, config.ValidatorID, config.UpdateBatchSize,
                                                               interval, sender, run.Updater().Counter(),
                                                               run.UpdaterDone(), run.Updates()));

  run.Shutdown();
  monitor.Stop();
}

// Package-server mode: one poll worker and one update worker around the
// package server's calls, and MaxRoutines script workers.
void runPackageServer(const config::Config& config, const concurrency::ExitSignal& exitSignal,
                      const std::shared_ptr<script::ScriptSource>& script) {
  // Made before the run so that it outlives every worker that uses it.
  const package::DropwellAPI api(config);
  // As in the other mode: made before the run, stopped after its last verdict.
  RunMonitor monitor(config, {"package-server"});
  Run<package::DropwellFileTransferStatistic> run(exitSignal);
  StartMonitor(monitor, run);

  log::Debugf("Starting dropwell api worker {}", 0);
  auto request = [&api, &monitor] {
    log::Debugf("Request dropwell file processing func api worker {}", 0);
    Result<package::DropwellFileTransferStatisticsResult> listing = api.PostFileProcessing();
    monitor.Polled(0, listing.ok(), listing.ok() ? listing->DropwellFileTransferStatistics.size() : 0);
    return listing;
  };
  run.Pollers().Start(std::make_unique<package::DropwellAPIWorker>(0, std::move(request), run.Pollers().Counter(),
                                                                   exitSignal, run.WorkQueue()));
  for (int64_t i = 0; i < config.MaxRoutines; ++i) {
    auto worker = std::make_unique<package::PackageLuaWorker>(i, config.LuaFilePath, run.Scripts().Counter(),
                                                              exitSignal, run.WorkQueue(), run.Updates(),
                                                              package::PackageMode{config});
    worker->SetScript(script);
    worker->SetLimits(script::ScriptLimits::FromSeconds(config.ScriptTimeout, config.StopGrace));
    worker->SetMetrics(monitor.Metrics());
    run.Scripts().Start(std::move(worker));
  }
  const auto interval =
      std::chrono::seconds(std::min<int64_t>(config.UpdateMaxInterval, kMaxUpdateInterval.count()));
  auto report = [&api, &monitor](const std::vector<package::Response>& entries) {
    package::ReportOutcome outcome = api.PutFileProcessing(entries);
    if (outcome.status < 200 || outcome.status > 299) monitor.ReportFailed(0);
    return outcome;
  };
  run.Updater().Start(std::make_unique<package::DropwellUpdateWorker>(
      0, config.ValidatorID, config.UpdateBatchSize, interval, std::move(report), run.Updater().Counter(),
      run.UpdaterDone(), run.Updates()));

  run.Shutdown();
  monitor.Stop();
}

}  // namespace

std::string IdListText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

std::string ServerConfigText(const config::ServerConfig& servers) {
  std::string out = "&{Servers:[";
  for (std::size_t i = 0; i < servers.Servers.size(); ++i) {
    const config::Server& s = servers.Servers[i];
    if (i > 0) out += ' ';
    out += fmt::format("{{ID:{} Name:{} URL:{} User:{} Pass:{} ObfuscatedPass:{}}}", s.ID, s.Name, s.URL,
                       s.User, s.Pass, s.ObfuscatedPass);
  }
  return out + "]}";
}

void ValidatorMain(const config::Config& config, config::ServerConfig& serverConfig,
                   const concurrency::ExitSignal& exitSignal) {
  // What makes a run impossible ends it before any server is asked for files:
  // without a script worker files would be taken and never judged, and an
  // unreadable script would fail only once the first files are in hand.
  if (config.MaxRoutines <= 0) {
    log::Fatalf("MaxRoutines is {}: at least 1 script worker is needed to judge files", config.MaxRoutines);
  }
  Result<std::shared_ptr<script::ScriptSource>> script = script::ScriptSource::Open(config.LuaFilePath);
  if (!script.ok()) log::Fatal(script.error().Message());

  if (config.Dropwell) CheckDropwell(config, exitSignal);

  // The numbers are still those of the file: the renumbering comes with the
  // API client. Package-server mode has no use for the transfer servers.
  if (!config.DropwellFileProcessingEnabled) {
    log::Info("Starting with config: " + ServerConfigText(config::RedactConfig(serverConfig)));
  }

  if (config.DropwellFileProcessingEnabled) {
    runPackageServer(config, exitSignal, *script);
  } else {
    runTransferServers(config, serverConfig, exitSignal, *script);
  }
  log::Info("Validator stopped");
}

}  // namespace validator::pipeline
