// System V init: an LSB init script in /etc/init.d with start and stop links
// in the rc directories, driven with the service command.
#include <fmt/format.h>

#include "config/config.h"
#include "service/managers.h"

namespace validator::service {
namespace {

// Run levels that start the service (S87) and that stop it (K17).
constexpr const char* kStartLevels[] = {"2", "3", "4", "5"};
// The header in Definition repeats both lists as plain text, "2 3 4 5" and "0 1 6", so a change
// here needs the same change there.
constexpr const char* kStopLevels[] = {"0", "1", "6"};

// Installs and removes by handling files alone, with no command to run. Start, stop and status go
// through the service command to the script that Definition writes, so the exit codes and texts of
// that script are what these methods depend on.
class SystemVManager final : public ServiceManager {
 public:
  SystemVManager(ServiceIdentity identity, std::string root, CommandRunner& runner)
      : ServiceManager(ManagerKind::kSystemV, std::move(identity), std::move(root), runner) {}

  // Without the root, which install and remove add.
  std::string DefinitionPath() const override { return "/etc/init.d/" + identity_.name; }

  // Shell braces are doubled in the text because fmt takes single ones as fields: "{{" reaches the
  // script as "{". Values that become shell variables go in quoted by ShellQuote, while the header
  // comments take name and description as they are. The paths for the PID file, lock and logs
  // carry no root, since the script runs on the machine itself. Its start waits for the daemon in
  // up to 300 rounds of 0.1 seconds, about 30 seconds, and its stop up to 300 seconds before it
  // kills.
  std::string Definition() const override {
    // Every value the script takes from outside sits in single quotes, so a
    // path with blanks or shell characters stays one word.
    return fmt::format(R"SH(#!/bin/sh
### BEGIN INIT INFO
# Provides:          {name}
# Required-Start:    $remote_fs $network $syslog
# Required-Stop:     $remote_fs $network $syslog
# Should-Start:      $named $time
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: {description}
# Description:       {description}
### END INIT INFO
#
# Written by "validator install"; "validator remove" deletes it.

PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH

name={qname}
command={qcommand}
pid_file={qpidfile}
lock_file={qlockfile}
stdout_log={qstdout}
stderr_log={qstderr}
# Long enough for the ordered stop: the requests and the scripts in hand
# finish and the last verdicts are sent.
stop_timeout=300

# True when process $1 is this service's daemon. A dead daemon's number may
# have gone to another program since: the executable must match, and a zombie
# has none.
is_daemon() {{
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  real=$(readlink -f "$command" 2>/dev/null) || real=$command
  case "$exe" in
    "$command" | "$command (deleted)" | "$real" | "$real (deleted)") return 0 ;;
  esac
  return 1
}}

# True when process $1 blocks SIGHUP: it has begun its run, which holds a
# reload (SIGHUP) until it can answer it. Before that, in the instant after
# exec, a SIGHUP would end it. SIGHUP is signal 1, the lowest bit of the
# mask's last hex digit.
takes_signals() {{
  mask=$(sed -n 's/^SigBlk:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [ -n "$mask" ] || return 1
  last=${{mask#"${{mask%?}}"}}
  [ $((0x$last & 1)) -eq 1 ]
}}

# Prints the daemon's process number; fails when it does not run.
running_pid() {{
  pid=$(cat "$pid_file" 2>/dev/null) || return 1
  case "$pid" in
    '' | *[!0-9]*) return 1 ;;
  esac
  is_daemon "$pid" || return 1
  echo "$pid"
}}

# One start or stop at a time, so two of them cannot both see no daemon.
# The daemon itself does not inherit the lock (9>&- below).
take_lock() {{
  command -v flock >/dev/null 2>&1 || return 0
  exec 9>"$lock_file"
  flock -w 30 9 || {{ echo "$name: another start or stop is in progress" >&2; exit 1; }}
}}

do_start() {{
  if pid=$(running_pid); then
    echo "$name is already running (pid  $pid)"
    return 0
  fi
  if [ ! -x "$command" ]; then
    echo "$name: $command is not an executable file" >&2
    return 5
  fi
  rm -f "$pid_file"
  # The logs and whatever the daemon writes are not for every user to read.
  umask 027
  # With its log setting "-" the daemon writes the log file itself, so that
  # a reload after a log rotation reopens it.
  {logvar}=$stdout_log
  export {logvar}
  # setsid: the daemon leaves the session (and terminal) of whoever started it.
  if command -v setsid >/dev/null 2>&1; then
    setsid "$command" </dev/null >>"$stdout_log" 2>>"$stderr_log" 9>&- &
  else
    "$command" </dev/null >>"$stdout_log" 2>>"$stderr_log" 9>&- &
  fi
  pid=$!
  # Until the child has executed the daemon, its process is still a shell:
  # wait for that, so a status or stop right after this start sees the
  # daemon (and does not leave it running unseen), and for the daemon to take
  # its signals, so a reload right after it does not end it. A child that
  # ends before that fails the start.
  tries=0
  while ! {{ is_daemon "$pid" && takes_signals "$pid"; }}; do
    if ! kill -0 "$pid" 2>/dev/null || grep -qs '^State:[[:space:]]*Z' "/proc/$pid/status"; then
      echo "$name: $command did not start; see $stderr_log" >&2
      return 1
    fi
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || break
    sleep 0.1
  done
  # Written whole under another name and then renamed: a reader never sees
  # half a number.
  echo "$pid" >"$pid_file.new" && mv -f "$pid_file.new" "$pid_file"
  echo "Started $name (pid  $pid)"
}}

do_stop() {{
  if ! pid=$(running_pid); then
    rm -f "$pid_file"
    echo "$name is not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null
  waited=0
  while is_daemon "$pid"; do
    if [ "$waited" -ge "$stop_timeout" ]; then
      echo "$name did not stop within $stop_timeout seconds; killing it" >&2
      kill -KILL "$pid" 2>/dev/null
      break
    fi
    sleep 1
    waited=$((waited + 1))
  done
  rm -f "$pid_file"
  echo "Stopped $name"
}}

# SIGHUP: the daemon reopens its log file and reads its script again.
do_reload() {{
  if ! pid=$(running_pid); then
    echo "$name is not running" >&2
    return 7
  fi
  if ! takes_signals "$pid"; then
    echo "$name (pid  $pid) is still starting; not reloaded" >&2
    return 1
  fi
  kill -HUP "$pid" || return 1
  echo "Reloaded $name (pid  $pid)"
}}

do_status() {{
  if pid=$(running_pid); then
    echo "$name (pid  $pid) is running..."
    return 0
  fi
  if [ -e "$pid_file" ]; then
    echo "$name is dead, but its pid file remains"
    return 1
  fi
  echo "$name is stopped"
  return 3
}}

case "$1" in
  start) take_lock; do_start ;;
  stop) take_lock; do_stop ;;
  restart) take_lock; do_stop && do_start ;;
  reload | force-reload) take_lock; do_reload ;;
  status) do_status ;;
  *)
    echo "Usage: $0 {{start|stop|restart|reload|force-reload|status}}" >&2
    exit 2
    ;;
esac
)SH",
                       fmt::arg("name", identity_.name), fmt::arg("description", identity_.description),
                       fmt::arg("qname", ShellQuote(identity_.name)),
                       fmt::arg("qcommand", ShellQuote(identity_.executable)),
                       fmt::arg("qpidfile", ShellQuote("/var/run/" + identity_.name + ".pid")),
                       fmt::arg("qlockfile", ShellQuote("/var/run/" + identity_.name + ".lock")),
                       fmt::arg("qstdout", ShellQuote("/var/log/" + identity_.name + ".log")),
                       fmt::arg("qstderr", ShellQuote("/var/log/" + identity_.name + ".err")),
                       fmt::arg("logvar", config::kServiceLogVariable));
  }

 protected:
  Error install() override {
    // Takes back the script, the directories and the links made so far if a later step returns
    // early, for instance when one of the rc directories turns out to be a plain file.
    CreatedPaths created;
    if (Error err = created.Directory(underRoot("/etc/init.d"))) return err;
    // Executable, because init runs the script through the links.
    if (Error err = created.File(underRoot(DefinitionPath()), Definition(), 0755)) return err;
    // Relative to the rc directory that holds the link: from /etc/rc3.d it leads to /etc/init.d.
    // The link therefore holds under any root and does not contain the root's path.
    const std::string target = "../init.d/" + identity_.name;
    for (const auto& [levels, link] : links()) {
      for (const std::string& level : levels) {
        // For level "3" this is /etc/rc3.d under the root, and the link in it is S87 followed by
        // the name.
        const std::string dir = underRoot("/etc/rc" + level + ".d");
        if (Error err = created.Directory(dir)) return err;
        if (Error err = created.Link(dir + "/" + link, target)) return err;
      }
    }
    // Reached after the last link; from here on the files stay.
    created.Commit();
    return {};
  }

  // The links go before the script, so none is left pointing at a script that is gone. If a link
  // cannot be removed, the method stops there and the script stays in place.
  Error remove() override {
    for (const auto& [levels, link] : links()) {
      for (const std::string& level : levels) {
        if (Error err = RemovePath(underRoot("/etc/rc" + level + ".d/" + link))) return err;
      }
    }
    // Kept instead of returned at once, so the lock file is removed even when the script could not
    // be.
    Error err = RemovePath(underRoot(DefinitionPath()));
    // The lock file outlives every start and stop: it goes with the script.
    RemovePath(underRoot("/var/run/" + identity_.name + ".lock"));
    // Reports the script's removal alone; a failure to remove the lock file does not count.
    return err;
  }

  // The script returns 0 when the daemon already runs, 5 when the executable cannot be run and 1
  // when the new process ends too early. A status other than 0 comes back as an error.
  Error start() override { return run({"service", identity_.name, "start"}); }
  // Can take minutes: the script returns after the daemon has ended, or after it has waited out
  // its timeout and sent SIGKILL.
  Error stop() override { return run({"service", identity_.name, "stop"}); }

  Result<RunState> query() override {
    // Read with runForOutput because a status other than 0 is an ordinary answer here: the script
    // gives 3 for a stopped service and 1 for a dead one whose PID file remains.
    Result<CommandResult> status = runForOutput({"service", identity_.name, "status"});
    // Left for the case that the command itself could not be run.
    if (!status.ok()) return status.error();
    // The script answers with the LSB status codes: 0 is running.
    RunState state;
    // The name has to appear as well, so that a status of 0 from something that says nothing about
    // this service is not taken for a running daemon.
    state.running = status->status == 0 && status->output.find(identity_.name) != std::string::npos;
    // The two blanks must match the script's do_status: "kedra-validator (pid  4242) is
    // running..." gives 4242. A service that does not run prints no number, so none is looked for.
    if (state.running) state.pid = NumberAfter(status->output, "pid  ");
    return state;
  }

 private:
  // Pairs each group of run levels with the name its links have. Install and remove both walk this
  // list, so they always deal with the same seven paths. In a link's name, S stands for start and
  // K for stop, and the number sets its place among the other services of that level.
  std::vector<std::pair<std::vector<std::string>, std::string>> links() const {
    return {{{std::begin(kStartLevels), std::end(kStartLevels)}, "S87" + identity_.name},
            {{std::begin(kStopLevels), std::end(kStopLevels)}, "K17" + identity_.name}};
  }
};

}  // namespace

// Hands out the manager through its base class, as the class itself is local to this source. The
// runner must outlive the result, which uses it by reference.
std::unique_ptr<ServiceManager> NewSystemVManager(ServiceIdentity identity, std::string root,
                                                  CommandRunner& runner) {
  return std::make_unique<SystemVManager>(std::move(identity), std::move(root), runner);
}

}  // namespace validator::service
