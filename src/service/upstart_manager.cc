// upstart: a job file in /etc/init, driven with start, stop and status.
#include <fmt/format.h>

#include "config/config.h"
#include "service/managers.h"

namespace validator::service {
namespace {

// The job text holds paths as the daemon will see them, while the code that touches the disk
// passes each path through underRoot(), so a different root changes where the file lands but not
// what it says.
class UpstartManager final : public ServiceManager {
 public:
  UpstartManager(ServiceIdentity identity, std::string root, CommandRunner& runner)
      : ServiceManager(ManagerKind::kUpstart, std::move(identity), std::move(root), runner) {}

  std::string DefinitionPath() const override { return "/etc/init/" + identity_.name + ".conf"; }

  std::string Definition() const override {
    const std::string logFile = "/var/log/" + identity_.name + ".log";
    // fmt reads this raw string, so a literal brace added to the template has to be doubled. The
    // script block is run by a shell, hence ShellQuote for the executable and the two redirect
    // targets; exec then replaces that shell, so the process upstart tracks and sends SIGTERM to
    // is the daemon itself.
    return fmt::format(R"(# {name}: {description}
# Written by "validator install"; "validator remove" deletes it.
description "{description}"

start on runlevel [2345]
stop on runlevel [016]

# Restarted when it dies, but not in a tight loop.
respawn
respawn limit 10 300

# SIGTERM starts the ordered stop; the timeout covers the requests and the
# scripts in hand and the final send of the verdicts.
kill signal SIGTERM
kill timeout 300
umask 027
console none
# With its log setting "-" the daemon writes the log file itself, so that
# "reload {name}" (SIGHUP) reopens it after a log rotation.
env {logvar}={logfile}

script
  exec {command} </dev/null >>{stdout} 2>>{stderr}
end script
)",
                       fmt::arg("name", identity_.name), fmt::arg("description", identity_.description),
                       fmt::arg("command", ShellQuote(identity_.executable)),
                       fmt::arg("stdout", ShellQuote(logFile)),
                       fmt::arg("stderr", ShellQuote("/var/log/" + identity_.name + ".err")),
                       fmt::arg("logvar", config::kServiceLogVariable),
                       fmt::arg("logfile", logFile));
  }

 protected:
  Error install() override {
    CreatedPaths created;
    if (Error err = created.Directory(underRoot("/etc/init"))) return err;
    if (Error err = created.File(underRoot(DefinitionPath()), Definition(), 0644)) return err;
    // upstart notices new jobs by itself where inotify works; asking costs
    // nothing and covers where it does not.
    if (Error err = run({"initctl", "reload-configuration"})) return err;
    // Reached only when the directory, the file and the reload have all succeeded; an earlier
    // return leaves `created` uncommitted.
    created.Commit();
    return {};
  }

  Error remove() override {
    // The file goes first, so that the reload finds the job gone; if it cannot be removed, upstart
    // is not asked to reload.
    if (Error err = RemovePath(underRoot(DefinitionPath()))) return err;
    return run({"initctl", "reload-configuration"});
  }

  Error start() override { return run({"start", identity_.name}); }
  Error stop() override { return run({"stop", identity_.name}); }

  Result<RunState> query() override {
    // "kedra-validator start/running, process 1234"
    Result<CommandResult> status = runForOutput({"status", identity_.name});
    if (!status.ok()) return status.error();
    RunState state;
    // The words decide, since a stopped job also gets an answer, "stop/waiting". A state in
    // between such as "start/pre-start" counts as not running, and then pid keeps its initial
    // value.
    state.running = status->output.find(identity_.name + " start/running") != std::string::npos;
    if (state.running) state.pid = NumberAfter(status->output, "process ");
    return state;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> NewUpstartManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner) {
  return std::make_unique<UpstartManager>(std::move(identity), std::move(root), runner);
}

}  // namespace validator::service
