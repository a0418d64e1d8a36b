#include "script/script_children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace validator::script {
namespace {

// The guardian's answer to its parent-death signal: its whole group goes.
void KillOwnGroup(int) { ::kill(0, SIGKILL); }

void SetAction(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// The guardian, in the child of fork(): a copy of one thread of a threaded
// process, so async-signal-safe calls only. Never returns.
[[noreturn]] void Guard(pid_t parent, char* const argv[], int childFd, int targetFd) {
  ::setpgid(0, 0);
  // The signal that the parent's end sends is SIGHUP; a SIGTERM to the group
  // is for the shell and its children, the guardian outlives it to report
  // the shell's status.
  SetAction(SIGHUP, &KillOwnGroup);
  SetAction(SIGTERM, SIG_IGN);
  ::prctl(PR_SET_PDEATHSIG, SIGHUP);
  if (::getppid() != parent) KillOwnGroup(0);  // the parent went before prctl
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the daemon's threads block the stop signals
  if (childFd >= 0 && ::dup2(childFd, targetFd) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);  // the daemon's own descriptors stay out of the command's reach
  const pid_t shell = ::fork();
  if (shell == 0) {
    SetAction(SIGHUP, SIG_DFL);
    SetAction(SIGTERM, SIG_DFL);
    ::execv("/bin/sh", argv);
    ::_exit(127);
  }
  if (shell < 0) ::_exit(127);
  int status = 0;
  while (::waitpid(shell, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // Ended by a signal: so is the guardian, without a core file.
  const int sig = WTERMSIG(status);
  struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  SetAction(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

ScriptChildren::~ScriptChildren() { EndAll(); }

pid_t ScriptChildren::start(const char* command, int childFd, int targetFd) {
  char sh[] = "sh";
  char dashC[] = "-c";
  char* const argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
  const pid_t parent = ::getpid();
  std::unique_lock lock(mu_);
  running_.reserve(running_.size() + 1);  // nothing to allocate once the child runs
  const pid_t pid = ::fork();
  if (pid == 0) Guard(parent, argv, childFd, targetFd);
  if (pid < 0) return -1;
  ::setpgid(pid, pid);  // also here: a signal to the group must find it at once
  running_.push_back(Running{pid});
  dirty_ = true;
  lock.unlock();
  changed_.notify_all();
  if (!watcher_.joinable()) watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  return pid;
}

int ScriptChildren::wait(pid_t pid) {
  // The guardian is reaped last: until then its pid names the group, and no
  // other process can take it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(running_, [&](const Running& r) { return r.pid == pid; });
  }
  ::kill(-pid, SIGKILL);  // what the command left in the background
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int ScriptChildren::Execute(const char* command) {
  const pid_t pid = start(command, -1, -1);
  return pid < 0 ? -1 : wait(pid);
}

std::FILE* ScriptChildren::Open(const char* command, bool toChild) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const int ours = toChild ? fds[1] : fds[0];
  const int theirs = toChild ? fds[0] : fds[1];
  const pid_t pid = start(command, theirs, toChild ? STDIN_FILENO : STDOUT_FILENO);
  const int err = errno;
  ::close(theirs);
  if (pid < 0) {
    ::close(ours);
    errno = err;
    return nullptr;
  }
  std::FILE* stream = ::fdopen(ours, toChild ? "w" : "r");
  if (stream == nullptr) {
    const int fdopenErr = errno;
    ::close(ours);
    wait(pid);
    errno = fdopenErr;
    return nullptr;
  }
  streams_[stream] = pid;
  return stream;
}

int ScriptChildren::Close(std::FILE* stream) {
  const auto it = streams_.find(stream);
  const int closed = std::fclose(stream);
  if (it == streams_.end()) return closed == 0 ? 0 : -1;
  const pid_t pid = it->second;
  streams_.erase(it);
  return wait(pid);
}

void ScriptChildren::SetFileDeadline(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    fileDeadline_ = deadline;
    dirty_ = true;
  }
  changed_.notify_all();
}

void ScriptChildren::SetStopDeadline(Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    stopDeadline_ = deadline;
    dirty_ = true;
  }
  changed_.notify_all();
}

void ScriptChildren::EndAll() {
  std::vector<pid_t> pids;
  {
    std::lock_guard lock(mu_);
    for (const Running& r : running_) pids.push_back(r.pid);
    if (pids.empty()) return;
    endNow_ = true;
    dirty_ = true;
  }
  changed_.notify_all();
  for (pid_t pid : pids) wait(pid);
  std::erase_if(streams_, [&](const auto& s) { return std::find(pids.begin(), pids.end(), s.second) != pids.end(); });
  std::lock_guard lock(mu_);
  endNow_ = false;
}

std::optional<ScriptChildren::Clock::time_point> ScriptChildren::dueLocked() const {
  if (endNow_) return Clock::time_point::min();
  std::optional<Clock::time_point> due = fileDeadline_;
  if (stopDeadline_ && (!due || *stopDeadline_ < *due)) due = stopDeadline_;
  return due;
}

void ScriptChildren::watch(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    dirty_ = false;
    const auto now = Clock::now();
    const std::optional<Clock::time_point> due = dueLocked();
    std::optional<Clock::time_point> next;
    const auto earliest = [&](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
    if (due && now >= *due) {
      for (Running& r : running_) {
        if (!r.termSent) {
          ::kill(-r.pid, SIGTERM);
          r.termSent = true;
          r.killAt = now + kKillAfter;
        } else if (!r.killSent && now >= r.killAt) {
          ::kill(-r.pid, SIGKILL);
          r.killSent = true;
        }
        if (!r.killSent) earliest(r.killAt);
      }
    } else if (due && !running_.empty()) {
      earliest(*due);
    }
    if (next) {
      changed_.wait_until(lock, stop, *next, [&] { return dirty_; });
    } else {
      changed_.wait(lock, stop, [&] { return dirty_; });
    }
  }
}

}  // namespace validator::script
