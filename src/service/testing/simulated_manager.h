#pragma once
// Test support: a CommandRunner that plays the machine's side of the service
// commands instead of running them. It records every command line and keeps
// one service's run state, answering each manager's status query in that
// manager's own words.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "service/service_manager.h"

namespace validator::service::testing {

class SimulatedManager : public CommandRunner {
 public:
  static constexpr const char* kPid = "4242";

  Result<CommandResult> Run(const std::vector<std::string>& argv) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    commands.push_back(line);
    if (line == "id -g") {
      if (!idWorks) return Error("exec id: No such file or directory");
      return CommandResult{0, gid + "\n"};
    }
    if (failing.count(line) > 0) return CommandResult{1, "simulated failure\n"};

    const std::string name = kServiceName;
    if (line == "systemctl start " + name + ".service" || line == "service " + name + " start" ||
        line == "start " + name) {
      running = true;
    } else if (line == "systemctl stop " + name + ".service" || line == "service " + name + " stop" ||
               line == "stop " + name) {
      running = false;
    } else if (line == "systemctl status " + name + ".service") {
      return running
                 ? CommandResult{0, "* " + name + ".service - " + kServiceDescription +
                                        "\n     Active: active (running) since Tue 2026-12-15 10:00:00 UTC"
                                        "\n   Main PID: " +
                                        kPid + " (validator)\n"}
                 : CommandResult{3, "* " + name + ".service\n     Active: inactive (dead)\n"};
    } else if (line == "service " + name + " status") {
      return running ? CommandResult{0, name + " (pid  " + kPid + ") is running...\n"}
                     : CommandResult{3, name + " is stopped\n"};
    } else if (line == "status " + name) {
      return CommandResult{
          0, running ? name + " start/running, process " + kPid + "\n" : name + " stop/waiting\n"};
    }
    return CommandResult{0, ""};
  }

  // The commands after the privilege check of each operation, then forgets
  // them.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (c != "id -g") out.push_back(c);
    }
    commands.clear();
    return out;
  }

  std::vector<std::string> commands;
  std::string gid = "0";
  bool idWorks = true;
  bool running = false;
  std::set<std::string> failing;  // command lines that exit with status 1
};

}  // namespace validator::service::testing
