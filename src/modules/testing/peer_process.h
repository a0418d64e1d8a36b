#pragma once
// A real server process that tests and benchmarks talk to (c-icap, clamd,
// mariadbd), configured by its owner in a private directory: spawned from its
// binary with its output in a log file, waited for until a probe of the
// owner's says it is ready (never a fixed sleep), ended with SIGTERM (SIGKILL
// after a grace) and reaped by Stop() or the destructor. A test skips when
// the binary is not installed (Missing).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/posix.h"
#include "util/result.h"

extern char** environ;

namespace validator::modules::testing {

// Why a peer cannot run here, for GTEST_SKIP: "<binary> is not installed
// (scripts/install-deps installs <package>)". Empty when the binary is there.
inline std::string Missing(const std::filesystem::path& binary, std::string_view package) {
  if (std::filesystem::exists(binary)) return {};
  return binary.string() + " is not installed (scripts/install-deps installs " + std::string(package) + ")";
}

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts args[0] (a path) with `args`, its standard output and error in
  // the file `log`.
  Error Spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) return Error::None();
    pid_ = -1;
    return Error("cannot start " + args[0] + ": " + ErrnoText(rc));
  }

  // Looks at `ready` every few milliseconds until it holds. An error naming
  // `what` and the file to read (`log`) when the process ends first or
  // `patience` passes.
  Error WaitUntilReady(const std::function<bool()>& ready, std::string_view what, const std::string& log,
                       std::chrono::milliseconds patience = std::chrono::minutes(1)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!ready()) {
      if (!Running()) return Error(std::string(what) + " ended at start; see " + log);
      if (std::chrono::steady_clock::now() >= deadline) {
        return Error(std::string(what) + " is not ready; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Error::None();
  }

  // False once the process has ended (it is then reaped).
  bool Running() {
    int status = 0;
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // Waits for the process to end by itself; true when it exited with 0.
  bool Succeeds() {
    int status = 0;
    const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command (args[0] a path) to its end with its output in `log`; an
// error unless it exits with status 0.
inline Error RunToEnd(const std::vector<std::string>& args, const std::string& log) {
  PeerProcess process;
  if (Error err = process.Spawn(args, log)) return err;
  if (process.Succeeds()) return Error::None();
  return Error(args[0] + " failed; see " + log);
}

}  // namespace validator::modules::testing
