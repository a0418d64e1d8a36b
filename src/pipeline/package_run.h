#pragma once
// Package-server mode as the run sees it (run.h): one destination, the
// package server; listings paused ten seconds after an empty or failed one;
// verdicts gathered into one batch that goes when full or once its first
// verdict has waited ReportWindow seconds; a report the server refuses (an
// error status below 500) is dropped.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "package/api.h"
#include "package/lua_mode.h"
#include "package/records.h"
#include "package/token_cache.h"
#include "pipeline/failure_streak.h"
#include "pipeline/run_monitor.h"
#include "pipeline/updater.h"
#include "util/result.h"

namespace validator::pipeline {

// How the updater files and sends package-server verdicts. Copyable; the
// API (and the monitor, when given) must outlive it.
class PackagePolicy {
 public:
  using Record = package::DropwellFileTransferStatistic;

  explicit PackagePolicy(const package::DropwellAPI& api, RunMonitor* monitor = nullptr)
      : api_(&api), monitor_(monitor) {}

  std::size_t Destinations() const { return 1; }
  // Only "completed" and "error" are outcomes the package server knows; any
  // other status (progress such as "validating", or a word meant for another
  // kind of server) is not reported: the file stays awaiting processing.
  Filing DestinationOf(const Record& record) const;
  // 2xx is delivery; no answer or 5xx goes again; any other status is a
  // refusal.
  SendResult Send(std::size_t dest, const std::vector<Record>& batch, std::stop_token cancel) const;
  void LogRetry(std::size_t dest, const SendResult& result, std::size_t count) const;
  void LogRefused(std::size_t dest, const SendResult& result, const std::vector<Record>& batch) const;
  log::Fields Fields(std::size_t /*dest*/) const { return {}; }

 private:
  const package::DropwellAPI* api_;
  RunMonitor* monitor_;
};

// The mode's part of a run; must outlive the run.
class PackageRun {
 public:
  using Record = package::DropwellFileTransferStatistic;
  using LuaMode = package::PackageMode;
  using Policy = PackagePolicy;

  explicit PackageRun(const config::Config& config) : config_(config), api_(config, tokens_) {}

  // Hands the run's token counter (if it counts) to the token cache, then
  // fetches the run's first token before any worker starts. Without one
  // nothing can be done: the process ends (fatal) with the error (a key the
  // server refuses, a key file in the wrong form, a server that answers no
  // token). Later failures only fail the call that needed a token.
  void Prepare(metrics::RunMetrics* run) const;

  std::vector<std::string> Destinations() const { return {"package-server"}; }
  void LogStart() const {}
  void LogPollerStart(std::size_t dest) const;
  std::chrono::milliseconds Pause() const { return std::chrono::seconds(10); }
  // One listing; a failed one comes back as the line to log ("the dropwell
  // error: ..."); each record left out of it is logged.
  Result<std::vector<Record>> Fetch(std::size_t dest, std::stop_token cancel) const;
  // The package server by URL; a refusal points at the client id and key.
  PollTarget Target(std::size_t dest) const;
  LuaMode ScriptMode() const { return LuaMode{config_, tokens_}; }
  Policy UpdatePolicy(RunMonitor& monitor) const { return Policy(api_, &monitor); }
  UpdaterSettings Settings() const;

 private:
  const config::Config& config_;
  // The run's token cache: listings, reports and pkg_env share its token.
  mutable package::DropwellClient tokens_;
  const package::DropwellAPI api_;
};

}  // namespace validator::pipeline
