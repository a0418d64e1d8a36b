#include "service/service.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>

#include "concurrency/exit_signal.h"
#include "log/log.h"
#include "pipeline/validator_main.h"
#include "script/script_source.h"
#include "util/posix.h"

namespace validator::service {

Service NewService(const config::Flags& flags) {
  auto manager = NewSystemServiceManager();
  if (!manager.ok()) log::Fatal("Error: " + manager.error().Message());
  auto loaded = config::GetConfig(flags);
  if (!loaded.ok()) log::Fatal("Error: " + loaded.error().Message());

  Service svc{std::move(loaded->first), std::move(loaded->second), std::move(*manager)};
  return svc;
}

namespace {

std::string_view SignalName(uint32_t signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

// The signals the run takes for itself: the two stop signals, and SIGHUP,
// which service managers and log rotation send to have the log file reopened
// and the script read again.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// The log file first, so that what the reload says lands in the new one.
void ReopenLogAndReloadScript() {
  if (Error err = log::Reopen()) {
    log::Error("Log file not reopened, the current one stays in use: " + err.Message());
  }
  script::ReloadScripts();
}

// Raises the exit signal at the first stop signal and absorbs later ones;
// answers every SIGHUP, during the stop too (a log rotation does not wait for
// it). Ends when `wake` says that the run has ended.
void WatchSignals(int signals, int wake, concurrency::ExitSignal& exitSignal) {
  pollfd fds[2] = {{signals, POLLIN, 0}, {wake, POLLIN, 0}};
  bool stopping = false;
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error(PosixError("signal watcher: poll", errno).Message());
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo == SIGHUP) {
      log::Debug(SignalName(info.ssi_signo));
      ReopenLogAndReloadScript();
    } else if (!stopping) {
      stopping = true;
      log::Debug(SignalName(info.ssi_signo));
      log::Debug("Sending shutdown signal...");
      exitSignal.Raise();
    }
  }
}

}  // namespace

void HoldReloadSignal() {
  sigset_t reload;
  sigemptyset(&reload);
  sigaddset(&reload, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &reload, nullptr);
}

Result<std::string> Run(Service& service) {
  // Blocked in this thread before any worker starts, so every thread of the
  // run inherits the mask: the signals reach only the watcher, and never
  // interrupt a worker's system call. They stay blocked after the run, so a
  // late signal is absorbed instead of cutting the shutdown short.
  const sigset_t watched = WatchedSignals();
  if (int err = pthread_sigmask(SIG_BLOCK, &watched, nullptr); err != 0) {
    return PosixError("cannot block the stop and reload signals", err);
  }
  UniqueFd signals(::signalfd(-1, &watched, SFD_CLOEXEC));
  if (!signals.valid()) return PosixError("cannot watch the stop and reload signals", errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return PosixError("cannot watch the stop and reload signals", errno);

  concurrency::ExitSignal exitSignal;
  std::thread watcher(WatchSignals, signals.get(), wake.get(), std::ref(exitSignal));

  pipeline::ValidatorMain(service.config, service.serverConfig, exitSignal);

  // Ends a watcher that saw no signal (a run with no servers ends by itself).
  const uint64_t one = 1;
  if (::write(wake.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    log::Error(PosixError("signal watcher: cannot wake it", errno).Message());
  }
  watcher.join();
  return std::string();
}

}  // namespace validator::service
