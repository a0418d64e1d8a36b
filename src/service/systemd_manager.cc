// systemd: a unit file in /etc/systemd/system, driven with systemctl.
#include <fmt/format.h>

#include "service/managers.h"

namespace validator::service {
namespace {

// A word of a unit file's command line: in double quotes, with the escapes
// that systemd's own parser undoes ("%" starts a specifier, "$" a variable).
std::string unitWord(std::string_view text) {
  // The quotes are added even around a plain path, so blanks need no case of their own. The text
  // is read once, character by character, so an escape added here is not escaped again: 50%$x
  // becomes "50%%$$x".
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Supplies the systemd part of each operation. Whether the service is installed or already running
// is not checked in these methods; they just carry out the step.
class SystemdManager final : public ServiceManager {
 public:
  // The identity is moved into the base class first, so unit_ has to be built from the member
  // identity_, not from the parameter, which has been moved from by then.
  SystemdManager(ServiceIdentity identity, std::string root, CommandRunner& runner)
      : ServiceManager(ManagerKind::kSystemd, std::move(identity), std::move(root), runner),
        unit_(identity_.name + ".service") {}

  // The path as the machine itself sees it; install and remove put it under the root.
  std::string DefinitionPath() const override { return "/etc/systemd/system/" + unit_; }

  std::string Definition() const override {
    // Single braces are fields for fmt, so a literal brace in this text would have to be doubled.
    // "$MAINPID" keeps its single "$" because systemd is meant to replace it, while a "$" in the
    // executable is doubled by unitWord.
    return fmt::format(R"([Unit]
Description={description}
# The daemon talks to its servers from the first moment.
After=network-online.target
Wants=network-online.target
# Never give up restarting: a server that is away for a while is the usual
# reason for a failed start, and files wait unjudged while the service is down.
StartLimitIntervalSec=0

[Service]
Type=simple
# systemd follows the process itself; a PID file left by another manager is
# stale by definition.
ExecStartPre=/bin/rm -f /run/{name}.pid
ExecStart={executable}
Restart=on-failure
RestartSec=10s
# SIGTERM starts the ordered stop: pollers end, the scripts in hand finish and
# the last verdicts are sent. Only the main process gets it, so helper programs
# that a script runs are not cut off mid-file; the timeout covers the requests
# and the scripts in hand and the final send.
KillMode=mixed
KillSignal=SIGTERM
TimeoutStopSec=300s
# SIGHUP reopens the log file and reads the script again (systemctl reload).
ExecReload=/bin/kill -HUP $MAINPID
# Secrets can be handed over as files instead of being written into the
# configuration: systemd puts each LoadCredential= file into the directory it
# names in $CREDENTIALS_DIRECTORY, where the daemon looks for a relative
# PassFile of the server file, a relative DropwellAPIClientPrivateKeyFile and
# the files that KEDRA_<KEY>_FILE names for the settings that carry secrets.
# For example, with `systemctl edit {name}`:
#   [Service]
#   LoadCredential=transfer-1.pass:/etc/kedra/transfer-1.pass
#   LoadCredential=client.pem:/etc/kedra/client.pem
#   Environment=KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE=client.pem
# and "PassFile: transfer-1.pass" for the server in node_servers.yaml.

[Install]
WantedBy=multi-user.target
)",
                       fmt::arg("description", identity_.description), fmt::arg("name", identity_.name),
                       fmt::arg("executable", unitWord(identity_.executable)));
  }

 protected:
  Error install() override {
    // Remembers what this install creates. A return before Commit takes it back, so the early
    // returns need no cleanup of their own.
    CreatedPaths created;
    if (Error err = created.Directory(underRoot("/etc/systemd"))) return err;
    if (Error err = created.Directory(underRoot("/etc/systemd/system"))) return err;
    if (Error err = created.File(underRoot(DefinitionPath()), Definition(), 0644)) return err;
    Error err = run({"systemctl", "daemon-reload"});
    // Runs only after a successful reload, so err holds the first failure and not a later one.
    if (!err) err = run({"systemctl", "enable", unit_});
    if (err) {
      // Forget the unit again once its file is gone (best effort: the
      // error that matters is the one above).
      created.Undo();
      // Must follow Undo: with the file still there, systemd would read the unit in again. The
      // result is dropped on purpose.
      run({"systemctl", "daemon-reload"});
      return err;
    }
    created.Commit();
    return {};
  }

  // Disabling comes first, while the unit file can still tell systemd which links to take away. If
  // it fails, the file stays and the service is still installed. The reload comes last, so that
  // systemd notices that the file is gone.
  Error remove() override {
    if (Error err = run({"systemctl", "disable", unit_})) return err;
    if (Error err = RemovePath(underRoot(DefinitionPath()))) return err;
    return run({"systemctl", "daemon-reload"});
  }

  Error start() override { return run({"systemctl", "start", unit_}); }
  Error stop() override { return run({"systemctl", "stop", unit_}); }

  Result<RunState> query() override {
    // "systemctl status" exits with 3 for a stopped unit: only its text counts.
    Result<CommandResult> status = runForOutput({"systemctl", "status", unit_});
    // An error here means the command could not be run at all, not that the unit is stopped.
    if (!status.ok()) return status.error();
    RunState state;
    // Matches "Active: active (running)" but neither "Active: inactive (dead)" nor "Active:
    // activating".
    state.running = status->output.find("Active: active") != std::string::npos;
    state.pid = NumberAfter(status->output, "Main PID: ");
    return state;
  }

 private:
  // Both the file name and the name given to systemctl, for example "kedra-validator.service".
  const std::string unit_;
};

}  // namespace

// The class is local to this source, so managers are made through this function. The runner is
// passed on by reference and must outlive the manager.
std::unique_ptr<ServiceManager> NewSystemdManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner) {
  return std::make_unique<SystemdManager>(std::move(identity), std::move(root), runner);
}

}  // namespace validator::service
