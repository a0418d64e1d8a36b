#pragma once
// The programs that a worker's script starts (os.execute, io.popen). Each runs
// as `/bin/sh -c COMMAND` under a small guardian process that leads a process
// group of its own, so that the whole group (the shell and whatever it
// started) can be ended at once:
//
//   - when the file's time limit or the stop deadline passes, every group
//     still running gets SIGTERM, and SIGKILL kKillAfter later;
//   - when the file's run ends, whatever it left running is ended the same
//     way (nobody is left to read it), and so is what a command left in the
//     background when it returns;
//   - when the worker's thread or the whole daemon goes (even by SIGKILL),
//     the kernel tells the guardian (a parent-death signal, which the kernel
//     sends when the thread that forked it ends), and the guardian kills its
//     group.
//
// The guardian mirrors the shell's wait status, so os.execute returns what
// system() would, and a popen handle closes as pclose() would.
//
// Deadlines may be set from any thread; starting, waiting and ending
// children happen on the worker's thread.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

namespace validator::script {

class ScriptChildren {
 public:
  using Clock = std::chrono::steady_clock;
  // Between SIGTERM and SIGKILL to a group that is being ended.
  static constexpr std::chrono::seconds kKillAfter{2};

  ScriptChildren() = default;
  // Ends every child still running.
  ~ScriptChildren();
  ScriptChildren(const ScriptChildren&) = delete;
  ScriptChildren& operator=(const ScriptChildren&) = delete;

  // Runs `command` and waits for it: its wait status, or -1 with errno set
  // when it could not be started.
  int Execute(const char* command);

  // Starts `command` with a pipe to its standard input (`toChild`) or from
  // its standard output: our end of the pipe, or nullptr with errno set.
  std::FILE* Open(const char* command, bool toChild);
  // Closes a stream from Open and waits for its command (unless it was ended
  // already): the wait status, or -1 with errno set. A stream that is not
  // ours is only closed.
  int Close(std::FILE* stream);

  // The time limit of the file in hand (none: no limit); any thread.
  void SetFileDeadline(std::optional<Clock::time_point> deadline);
  // The stop deadline, once the exit signal is raised; any thread.
  void SetStopDeadline(Clock::time_point deadline);

  // Ends every child still running (TERM, then KILL) and waits for them.
  // Streams of Open stay open until the script closes them.
  void EndAll();

 private:
  struct Running {
    pid_t pid;
    bool termSent = false;
    bool killSent = false;
    Clock::time_point killAt{};
  };

  pid_t start(const char* command, int childFd, int targetFd);
  int wait(pid_t pid);
  void watch(std::stop_token stop);
  std::optional<Clock::time_point> dueLocked() const;

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::vector<Running> running_;  // guardians not yet reaped
  std::optional<Clock::time_point> fileDeadline_;
  std::optional<Clock::time_point> stopDeadline_;
  bool endNow_ = false;
  bool dirty_ = false;  // a change the watcher has not looked at
  std::unordered_map<std::FILE*, pid_t> streams_;  // worker's thread only
  std::jthread watcher_;  // started with the first child
};

}  // namespace validator::script
