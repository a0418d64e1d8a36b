/*
 * Runs a program in a child process and returns its exit status with everything it wrote to stdout
 * and stderr. The environment is merged first, then the child is forked onto three pipes while the
 * parent feeds stdin, drains both outputs until they close, and only then reaps the child.
 * RunValidator takes the same path with the validator binary put in front of the arguments.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace validator::testing {

// VALIDATOR_UNDER_TEST names another build of the binary (an earlier one,
// to measure what a change mends).
std::string ValidatorPath() {
  const char* other = std::getenv("VALIDATOR_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : VALIDATOR_BINARY;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives A the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Removal comes before the additions: a name in both lists ends up set.
  for (const auto& name : options.unsetEnv) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  int inPipe[2], outPipe[2], errPipe[2];
  // dup2 copies lose O_CLOEXEC, so after execve the child keeps 0, 1 and 2 but not the originals.
  // An inherited write end of inPipe would keep its stdin from ever reaching end of file.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // No PATH search, so argv[0] must be a path. execve returns only on failure, reported as 127;
    // a failed chdir gives 126.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(inPipe[0]);
  // While the parent held a write end, read would never return 0 and the loop below would not
  // finish.
  close(outPipe[1]);
  close(errPipe[1]);
  if (!options.stdinText.empty()) {
    ssize_t ignored = write(inPipe[1], options.stdinText.data(), options.stdinText.size());
    (void)ignored;
  }
  close(inPipe[1]);

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.killAfterSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // Wakes at least every 200 ms, so the deadline is checked even when the child is silent.
    if (poll(fds, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP alone; the read then returns 0.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunValidator(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{ValidatorPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, options);
}

}  // namespace validator::testing
