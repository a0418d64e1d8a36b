/*
 * Carries the manager-independent half of service control: running commands, detecting the init
 * system, and checking state before the virtual steps that do the work. A public operation goes
 * through act(), which checks privileges, calls a do... method and turns its error into the user's
 * line; that method looks for the definition file and mostly queries the run state before it calls
 * the manager's own step. Commands pass through the CommandRunner reference, and file paths get
 * the root prefix. CreatedPaths records new files so that an unfinished install can be undone.
 */
#include "service/service_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "service/managers.h"
#include "util/posix.h"

extern char** environ;

namespace validator::service {
namespace {

constexpr const char* kNotInstalled = "Service is not installed";
constexpr const char* kAlreadyInstalled = "Service has already been installed";
// act() recognises this text and the next by comparing messages, so a step that reports either
// state must use these constants.
constexpr const char* kAlreadyRunning = "Service is already running";
constexpr const char* kAlreadyStopped = "Service has already been stopped";
constexpr const char* kNotRoot =
    "You must have root user privileges. Possibly using 'sudo' command should help";
constexpr const char* kUnsupported = "Unsupported system";

std::string commandLine(const std::vector<std::string>& argv) {
  std::string line;
  // Joined without quoting, for messages only: {"id", "-g"} reads "id -g".
  for (const auto& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// ---- running commands ----

Result<CommandResult> SystemCommandRunner::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("run: no command");
  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the program; the copies made by dup2 below
  // lose that flag and survive as its streams 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return PosixError("pipe", errno);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which stay alive through the call; the list must
  // end with a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (err != 0) return PosixError("exec " + argv[0], err);
  // The parent's own write end has to go, or the read loop would never see the end of the pipe.
  writeEnd.reset();

  // Read until every holder of the pipe has closed it. A daemon started by
  // the command must not keep it (its definitions redirect all three
  // streams), or this would wait for the daemon.
  CommandResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of output, or a read error other than an interruption; either way the child is still
      // waited for below, so it does not stay a zombie.
      break;
    }
  }
  // Waiting comes after reading: a child with more output than the pipe holds would block on
  // writing and never exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return PosixError("wait " + argv[0], errno);
  }
  // A command killed by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// ---- choosing the manager and the executable ----

std::string_view ManagerKindName(ManagerKind kind) {
  switch (kind) {
    case ManagerKind::kSystemd:
      return "systemd";
    case ManagerKind::kUpstart:
      return "upstart";
    case ManagerKind::kSystemV:
      break;
  }
  return "System V init";
}

ManagerKind DetectManagerKind(const std::string& root) {
  // An empty base avoids a doubled slash in front of the absolute paths below.
  const std::string base = root == "/" ? "" : root;
  struct stat st {};
  // Tested first, so a machine that also has initctl still counts as systemd.
  if (::stat((base + "/run/systemd/system").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return ManagerKind::kSystemd;
  }
  if (::stat((base + "/sbin/initctl").c_str(), &st) == 0) return ManagerKind::kUpstart;
  return ManagerKind::kSystemV;
}

std::unique_ptr<ServiceManager> NewServiceManager(ManagerKind kind, ServiceIdentity identity,
                                                  CommandRunner& runner, std::string root) {
  switch (kind) {
    case ManagerKind::kSystemd:
      return NewSystemdManager(std::move(identity), std::move(root), runner);
    case ManagerKind::kUpstart:
      return NewUpstartManager(std::move(identity), std::move(root), runner);
    case ManagerKind::kSystemV:
      break;
  }
  return NewSystemVManager(std::move(identity), std::move(root), runner);
}

Result<std::string> RunningExecutable() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return PosixError("readlink /proc/self/exe", errno);
  // readlink adds no terminating zero, so the length comes from its return value.
  return std::string(self, static_cast<std::size_t>(n));
}

Result<std::unique_ptr<ServiceManager>> NewSystemServiceManager() {
  Result<std::string> self = RunningExecutable();
  if (!self.ok()) return self.error();
  // One runner for the life of the process; it holds no state.
  static SystemCommandRunner runner;
  return NewServiceManager(DetectManagerKind(), {kServiceName, kServiceDescription, *self}, runner);
}

// ---- the common operations ----

std::string_view StatusMark(bool ok) {
  // Coloured for a person at a terminal only: in a file or a pipe the codes
  // are noise.
  if (::isatty(STDOUT_FILENO) == 1) return ok ? "[  \x1b[32mOK\x1b[0m  ]" : "[\x1b[31mFAILED\x1b[0m]";
  return ok ? "[  OK  ]" : "[FAILED]";
}

std::string ActionMessage(std::string_view action, std::string_view description, bool ok) {
  return fmt::format("{} {}:\t\t\t\t\t{}", action, description, StatusMark(ok));
}

ServiceManager::ServiceManager(ManagerKind kind, ServiceIdentity identity, std::string root,
                               CommandRunner& runner)
    : kind_(kind),
      identity_(std::move(identity)),
      root_(root == "/" ? "" : std::move(root)),
      runner_(runner) {}

// Plain joining works because the constructor turned "/" into an empty root: "/etc/x" stays as it
// is, and under "/tmp/r" becomes "/tmp/r/etc/x".
std::string ServiceManager::underRoot(const std::string& path) const { return root_ + path; }

Result<CommandResult> ServiceManager::runForOutput(const std::vector<std::string>& argv) {
  return runner_.Run(argv);
}

Error ServiceManager::run(const std::vector<std::string>& argv) {
  Result<CommandResult> result = runner_.Run(argv);
  if (!result.ok()) return result.error();
  if (result->status == 0) return {};
  // A failed command reads like "id -g: exit status 1: <output>", with the last part left out when
  // it printed nothing.
  std::string text = fmt::format("{}: exit status {}", commandLine(argv), result->status);
  if (std::string output = trimmed(result->output); !output.empty()) text += ": " + output;
  return Error(text);
}

Error ServiceManager::checkPrivileges() {
  Result<CommandResult> id = runner_.Run({"id", "-g"});
  if (!id.ok() || id->status != 0) return Error(kUnsupported);
  // The output ends in a newline, so "0\n" must be trimmed before it can equal "0". Empty or
  // non-numeric output counts as an unsupported system, not as missing privileges.
  const std::string gid = trimmed(id->output);
  if (gid.empty() || gid.find_first_not_of("0123456789") != std::string::npos) return Error(kUnsupported);
  if (gid != "0") return Error(kNotRoot);
  return {};
}

bool ServiceManager::installed() const {
  struct stat st {};
  // lstat does not follow links, so a definition that is a dangling link still counts as
  // installed.
  return ::lstat(underRoot(DefinitionPath()).c_str(), &st) == 0;
}

Outcome ServiceManager::act(const char* action, Error (ServiceManager::*step)()) {
  Error err = checkPrivileges();
  // The step runs only when the privilege check passed; otherwise that check's error is the
  // outcome.
  if (!err) err = (this->*step)();
  const bool unchanged = err.Message() == kAlreadyRunning || err.Message() == kAlreadyStopped;
  return {ActionMessage(action, identity_.description, err.ok()), err, unchanged};
}

Error ServiceManager::doInstall() {
  if (installed()) return Error(kAlreadyInstalled);
  // No definition format can carry these safely, and no sane path has them.
  for (char c : identity_.executable) {
    // The cast lets UTF-8 bytes pass; as negative chars they would fall below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error(fmt::format("executable path {:?} holds a control character", identity_.executable));
    }
  }
  return install();
}

Error ServiceManager::doRemove() {
  if (!installed()) return Error(kNotInstalled);
  // A daemon left running without its definition could no longer be
  // stopped through the manager.
  Result<RunState> state = query();
  // An unknown state or a failed stop returns before remove(), so the definition stays and the
  // removal can be tried again.
  if (!state.ok()) return state.error();
  if (state->running) {
    if (Error err = stop()) return err;
  }
  return remove();
}

Error ServiceManager::doStart() {
  if (!installed()) return Error(kNotInstalled);
  Result<RunState> state = query();
  if (!state.ok()) return state.error();
  if (state->running) return Error(kAlreadyRunning);
  return start();
}

Error ServiceManager::doStop() {
  if (!installed()) return Error(kNotInstalled);
  Result<RunState> state = query();
  if (!state.ok()) return state.error();
  if (!state->running) return Error(kAlreadyStopped);
  return stop();
}

Outcome ServiceManager::Install() { return act("Install", &ServiceManager::doInstall); }
Outcome ServiceManager::Remove() { return act("Removing", &ServiceManager::doRemove); }
Outcome ServiceManager::Start() { return act("Starting", &ServiceManager::doStart); }
Outcome ServiceManager::Stop() { return act("Stopping", &ServiceManager::doStop); }

Outcome ServiceManager::Status() {
  // Unlike the other operations, a failure here or in the query leaves the message empty, so only
  // the error tells what happened. A stopped service is a normal answer without an error.
  if (Error err = checkPrivileges()) return {"", err};
  if (!installed()) return {"Service not installed", Error(kNotInstalled)};
  Result<RunState> state = query();
  if (!state.ok()) return {"", state.error()};
  if (!state->running) return {"Service is stopped", {}};
  if (state->pid.empty()) return {"Service is running...", {}};
  return {"Service (pid  " + state->pid + ") is running...", {}};
}

// ---- shared file helpers ----

void CreatedPaths::Undo() {
  // Newest first empties a directory before its own turn. rmdir refuses one that still holds other
  // files, so those survive. Failures are ignored, and clearing the list makes a second call, such
  // as the destructor's, do nothing.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (it->directory) {
      ::rmdir(it->path.c_str());
    } else {
      ::unlink(it->path.c_str());
    }
  }
  created_.clear();
}

Error CreatedPaths::File(const std::string& path, std::string_view content, int mode) {
  // O_EXCL makes an existing path an error, even when it is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return PosixError("open " + path, errno);
  // Recorded before anything else can fail, so Undo also removes a half-written file.
  created_.push_back({path, false});
  // The umask may have taken bits away; the manager needs exactly these.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return PosixError("chmod " + path, errno);
  if (Error err = WriteAll(fd.get(), content, path)) return err;
  if (::fsync(fd.get()) != 0) return PosixError("sync " + path, errno);
  // release() gives up ownership first, so the descriptor is not closed twice and an error from
  // close is still reported.
  if (::close(fd.release()) != 0) return PosixError("close " + path, errno);
  return {};
}

Error CreatedPaths::Link(const std::string& path, const std::string& target) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return PosixError("symlink " + path, errno);
  created_.push_back({path, false});
  return {};
}

Error CreatedPaths::Directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) {
    created_.push_back({path, true});
    return {};
  }
  struct stat st {};
  // A directory that was there already is not recorded, so Undo leaves it alone. A plain file
  // under that name gives ENOTDIR.
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return PosixError("mkdir " + path, errno == EEXIST ? ENOTDIR : errno);
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  // For example, it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string NumberAfter(std::string_view text, std::string_view label) {
  const auto at = text.find(label);
  if (at == std::string_view::npos) return {};
  // Digits must follow at once, so the label has to include any blank: "Main PID:" without its
  // trailing space would give an empty result.
  const auto begin = at + label.size();
  auto end = begin;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return std::string(text.substr(begin, end - begin));
}

Error RemovePath(const std::string& path) {
  // unlink removes a link itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PosixError("remove " + path, errno);
  return {};
}

}  // namespace validator::service
