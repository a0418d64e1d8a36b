#pragma once
// One run of a mode: the pollers (one per destination), MaxRoutines script
// workers and the updater around the run's queues, started in order and shut
// down stage by stage (stage.h). A mode (transfer_run.h, package_run.h)
// supplies only what differs:
//
//   struct Mode {
//     using Record; using LuaMode; using Policy;       // records, script mode, updater policy
//     std::vector<std::string> Destinations() const;  // metrics' names, in position order
//     void Prepare(metrics::RunMetrics*) const;  // on the main thread before any worker, with
//                                                // the run's counters (may be null); may end the process
//     void LogStart() const;  void LogPollerStart(std::size_t) const;
//     std::chrono::milliseconds Pause() const;        // after an empty or failed poll
//     Result<std::vector<Record>> Fetch(std::size_t dest, std::stop_token) const;  // logs no failure
//     PollTarget Target(std::size_t dest) const;      // names the server in poll failure lines
//     LuaMode ScriptMode() const;
//     Policy UpdatePolicy(RunMonitor&) const;
//     UpdaterSettings Settings() const;
//   };

#include <cstddef>
#include <memory>
#include <stop_token>
#include <utility>

#include "concurrency/exit_signal.h"
#include "concurrency/in_flight.h"
#include "config/config.h"
#include "pipeline/poll_worker.h"
#include "pipeline/run_monitor.h"
#include "pipeline/stage.h"
#include "pipeline/updater.h"
#include "script/lua_worker.h"
#include "script/script_source.h"

namespace validator::pipeline {

// Returns once every worker has ended. `mode` must outlive the call.
template <class Mode>
void Run(const Mode& mode, const config::Config& config, const concurrency::ExitSignal& exitSignal,
         const std::shared_ptr<script::ScriptSource>& script) {
  using Record = typename Mode::Record;
  const std::vector<std::string> destinations = mode.Destinations();
  // The monitor and the files in flight are made before the run, so that
  // they outlive every worker; the monitor is stopped explicitly once the
  // last verdict is sent, before the queues go.
  RunMonitor monitor(config, destinations);
  concurrency::InFlight inFlight(destinations.size());
  RunStages<Record> run(exitSignal);
  monitor.Start([&run] { return run.WorkQueue().Size(); }, [&run] { return run.Updates().Size(); });

  mode.Prepare(monitor.Metrics());
  mode.LogStart();
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    mode.LogPollerStart(i);
    auto fetch = [&mode, &monitor, i](std::stop_token cancel) {
      Result<std::vector<Record>> answer = mode.Fetch(i, std::move(cancel));
      monitor.Polled(i, answer.ok(), answer.ok() ? answer->size() : 0);
      return answer;
    };
    run.Pollers().Start(std::make_unique<PollWorker<Record>>(static_cast<int64_t>(i), std::move(fetch),
                                                             run.Pollers().Counter(), exitSignal, run.WorkQueue(),
                                                             mode.Pause(), &inFlight,
                                                             FailureStreak(mode.Target(i))));
  }
  for (int64_t i = 0; i < config.MaxRoutines; ++i) {
    auto worker = std::make_unique<script::LuaWorker<typename Mode::LuaMode>>(
        i, config.LuaFilePath, run.Scripts().Counter(), exitSignal, run.WorkQueue(), run.Updates(),
        mode.ScriptMode());
    worker->SetScript(script);
    worker->SetLimits(script::ScriptLimits::FromSeconds(config.ScriptTimeout, config.StopGrace));
    worker->SetMetrics(monitor.Metrics());
    worker->SetInFlight(&inFlight);
    run.Scripts().Start(std::move(worker));
  }
  run.Updater().Start(std::make_unique<Updater<typename Mode::Policy>>(
      0, mode.UpdatePolicy(monitor), mode.Settings(), run.Updater().Counter(), run.UpdaterDone(), run.Updates(),
      &inFlight));

  run.Shutdown();
  monitor.Stop();
}

}  // namespace validator::pipeline
