#pragma once
// The validator binary run as a daemon by the integration tests: started in
// the background with an environment of the test's choosing, standard output
// and standard error going to files, stopped with a signal.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

extern char** environ;

namespace validator::testing {

using namespace std::chrono_literals;

// How long a test waits for what should take seconds before it fails (rather
// than hanging ctest). Never an assertion about speed.
constexpr auto kPatience = 90s;

inline bool Eventually(const std::function<bool()>& done, std::chrono::seconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The validator binary started in the background, standard output and
// standard error going to files. Killed if the test ends while it runs.
class Daemon {
 public:
  Daemon(const std::string& dir, std::map<std::string, std::string> env) : dir_(dir) {
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      // The test decides the configuration, not the caller's environment.
      if (name.rfind("KEDRA_", 0) == 0 || env.count(name) > 0) continue;
      envStrings.push_back(entry);
    }
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    const std::string out = dir + "/stdout", err = dir + "/stderr", binary = testing::ValidatorPath();
    // Everything the child needs is ready before the fork: between fork and
    // exec only async-signal-safe calls (the fake servers' threads may hold
    // the allocator's lock).
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};

    pid_ = fork();
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
  }

  ~Daemon() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int sig) const { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // Waits for the process to end (killing it after `patience`) and returns
  // its exit status, or 128 + the signal that ended it.
  int Wait(std::chrono::seconds patience = kPatience) {
    int status = 0;
    bool done = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string Log() const { return ReadFile(dir_ + "/validator.log"); }
  std::string Stderr() const { return ReadFile(dir_ + "/stderr"); }
  std::string Stdout() const { return ReadFile(dir_ + "/stdout"); }

  // The port of the metrics endpoint, from its start-up line; 0 until then.
  int MetricsPort() const {
    static const std::regex kLine(R"(Serving metrics on http://127\.0\.0\.1:(\d+)/metrics)");
    std::smatch m;
    const std::string log = Log();
    return std::regex_search(log, m, kLine) ? std::stoi(m[1]) : 0;
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::stringstream in(Log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The files that got a verdict from a script so far ("Updating status").
  std::set<std::string> Produced() const {
    static const std::regex kFileId(R"( FileId=("?)([^ "]+)\1)");
    std::set<std::string> ids;
    for (const std::string& line : LogLines()) {
      if (line.find("msg=\"Updating status\"") == std::string::npos) continue;
      std::smatch m;
      if (std::regex_search(line, m, kFileId)) ids.insert(m[2]);
    }
    return ids;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace validator::testing
