#pragma once
// One run of a mode: the pollers (one per destination), MaxRoutines script
// workers and the updater around the run's queues, started in order and shut
// down stage by stage (stage.h). A mode (transfer_run.h, package_run.h)
// supplies only what differs, as RunMode states.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/exit_signal.h"
#include "concurrency/in_flight.h"
#include "config/config.h"
#include "pipeline/backlog.h"
#include "pipeline/poll_worker.h"
#include "pipeline/run_monitor.h"
#include "pipeline/stage.h"
#include "pipeline/updater.h"
#include "script/lua_worker.h"
#include "script/script_source.h"

namespace validator::pipeline {

// What a mode supplies to a run.
template <class M>
concept RunMode = requires(const M& mode, metrics::RunMetrics* counters, std::size_t dest, std::stop_token cancel,
                           RunMonitor& monitor) {
  typename M::Record;
  typename M::LuaMode;
  requires UpdatePolicy<typename M::Policy>;
  // The metrics' name of each destination, in position order.
  { mode.Destinations() } -> std::same_as<std::vector<std::string>>;
  // On the main thread before any worker starts, with the run's counters
  // (null when nothing counts); the only step that may end the process.
  mode.Prepare(counters);
  mode.LogStart();
  mode.LogPollerStart(dest);
  // The wait after an empty or failed poll.
  { mode.Pause() } -> std::convertible_to<std::chrono::milliseconds>;
  // One poll of destination `dest`; a failure comes back as the line to log.
  { mode.Fetch(dest, cancel) } -> std::same_as<Result<std::vector<typename M::Record>>>;
  // Names the destination in poll failure lines.
  { mode.Target(dest) } -> std::same_as<PollTarget>;
  { mode.ScriptMode() } -> std::same_as<typename M::LuaMode>;
  { mode.UpdatePolicy(monitor) } -> std::same_as<typename M::Policy>;
  { mode.Settings() } -> std::same_as<UpdaterSettings>;
};

// Returns once every worker has ended. `mode` must outlive the call.
template <RunMode Mode>
void Run(const Mode& mode, const config::Config& config, const concurrency::ExitSignal& exitSignal,
         const std::shared_ptr<script::ScriptSource>& script) {
  using Record = typename Mode::Record;
  const std::vector<std::string> destinations = mode.Destinations();
  // The monitor and the files in flight are made before the run, so that
  // they outlive every worker; the monitor is stopped explicitly once the
  // last verdict is sent, before the queues go.
  RunMonitor monitor(config, destinations);
  concurrency::InFlight inFlight(destinations.size());
  Backlog backlog(destinations.size(), UndeliveredBound(config));
  RunStages<Record> run(exitSignal);
  monitor.Start([&run] { return run.WorkQueue().Size(); }, [&run] { return run.Updates().Size(); }, &backlog);

  // The stop says at once what it waits for: the scripts in progress finish
  // their file, for up to StopGrace.
  std::atomic<int64_t> scriptsBusy{0};
  const script::ScriptLimits limits = script::ScriptLimits::FromSeconds(config.ScriptTimeout, config.StopGrace, config.ScriptMemoryLimit);
  const std::stop_callback announceStop(exitSignal.Token(), [&scriptsBusy, &limits] {
    log::Infof("Stopping: waiting up to {} s for {} scripts in progress",
               std::chrono::duration_cast<std::chrono::seconds>(limits.stopGrace).count(), scriptsBusy.load());
  });

  mode.Prepare(monitor.Metrics());
  mode.LogStart();
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    mode.LogPollerStart(i);
    auto fetch = [&mode, &monitor, i](std::stop_token cancel) {
      const auto started = std::chrono::steady_clock::now();
      Result<std::vector<Record>> answer = mode.Fetch(i, std::move(cancel));
      monitor.Polled(i, answer.ok(), answer.ok() ? answer->size() : 0, SecondsSince(started));
      return answer;
    };
    run.Pollers().Start(std::make_unique<PollWorker<Record>>(static_cast<int64_t>(i), std::move(fetch),
                                                             run.Pollers().Counter(), exitSignal, run.WorkQueue(),
                                                             mode.Pause(), &inFlight,
                                                             FailureStreak(mode.Target(i)), &backlog));
  }
  for (int64_t i = 0; i < config.MaxRoutines; ++i) {
    auto worker = std::make_unique<script::LuaWorker<typename Mode::LuaMode>>(
        i, config.LuaFilePath, run.Scripts().Counter(), exitSignal, run.WorkQueue(), run.Updates(),
        mode.ScriptMode());
    worker->SetScript(script);
    worker->SetLimits(limits);
    worker->SetBusyCount(&scriptsBusy);
    worker->SetMetrics(monitor.Metrics());
    worker->SetInFlight(&inFlight);
    run.Scripts().Start(std::move(worker));
  }
  run.Updater().Start(std::make_unique<Updater<typename Mode::Policy>>(
      0, mode.UpdatePolicy(monitor), mode.Settings(), run.Updater().Counter(), run.UpdaterDone(), run.Updates(),
      &inFlight, &backlog));

  run.Shutdown();
  monitor.Stop();
}

}  // namespace validator::pipeline
