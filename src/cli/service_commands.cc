/*
 * Turns the outcome of a service manager operation into printed lines and an exit status, and
 * hangs those operations on the command tree. A tree action receives a service::Service, takes its
 * manager and goes through ServiceOperation, InstallService or RestartService, which print with
 * PrintOutcome. The status action can go to ShowWorkers instead, which works from the configured
 * MetricsAddress and not from the manager. Option values travel in shared objects that the parser
 * writes and the actions read when they run.
 */
#include "cli/service_commands.h"

#include "cli/workers_view.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>

namespace validator::cli {
namespace {

using Operation = service::Outcome (service::ServiceManager::*)();

// Looks at the error alone: an outcome marked unchanged still gives 1 if it carries an error, so
// "stop" on a stopped service exits with 1.
int exitStatus(const service::Outcome& outcome) { return outcome.error ? 1 : 0; }

Action serviceAction(Operation operation) {
  return [operation](service::Service& service) { return ServiceOperation(operation, *service.manager, std::cout); };
}

// What boot starts must not depend on a working directory, and must run.
Error checkExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error(fmt::format("--executable {}: not an absolute path", path));
  struct stat st {};
  // stat follows links, so a link to a program passes. S_ISREG is needed because a directory
  // normally has execute bits and would satisfy access.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return Error(fmt::format("--executable {}: not an executable file", path));
  }
  return {};
}

struct WorkersViewOptions {
  bool workers = false;
  bool watch = false;
  int everySeconds = 2;
};

}  // namespace

void PrintOutcome(const service::Outcome& outcome, std::ostream& out) {
  out << outcome.message << "\n";
  if (outcome.error) out << outcome.error.Message() << "\n";
}

int ServiceOperation(Operation operation, service::ServiceManager& manager, std::ostream& out) {
  const service::Outcome outcome = (manager.*operation)();
  PrintOutcome(outcome, out);
  return exitStatus(outcome);
}

int InstallService(service::ServiceManager& manager, const std::string& executable, std::ostream& out) {
  if (!executable.empty()) {
    if (Error err = checkExecutable(executable)) {
      // Install is not reached here, so its failure line is built by hand to look like that of a
      // failed Install.
      PrintOutcome({service::ActionMessage("Install", manager.Identity().description, false), err}, out);
      return 1;
    }
    // Must come before Install, which registers the path the manager holds at that moment.
    manager.SetExecutable(executable);
  }
  const service::Outcome installed = manager.Install();
  PrintOutcome(installed, out);
  if (!installed.error) {
    out << fmt::format("Service {} ({}) registers {}\n", manager.Identity().name,
                       service::ManagerKindName(manager.Kind()), manager.Identity().executable);
  }
  return exitStatus(installed);
}

int RestartService(service::ServiceManager& manager, std::ostream& out) {
  const service::Outcome stopped = manager.Stop();
  // Tested before the error, because an unchanged stop carries an error too; the other order would
  // end the restart of a stopped service.
  if (stopped.unchanged) {
    out << stopped.error.Message() << "\n";
  } else {
    PrintOutcome(stopped, out);
    if (stopped.error) return 1;
  }
  const service::Outcome started = manager.Start();
  PrintOutcome(started, out);
  return exitStatus(started);
}

void AddServiceCommands(CommandTree& tree) {
  // The option is bound to this string by reference and the action runs after this function has
  // returned, so the lambda's copy of the pointer keeps the string alive.
  auto executable = std::make_shared<std::string>();
  CLI::App* install = tree.Add(
      "install", "Installs the validator service",
      [executable](service::Service& service) { return InstallService(*service.manager, *executable, std::cout); },
      "The install command supports multiple platforms including:\nsystemd\nsystemv\nupstart");
  install->add_option("--executable", *executable, "Program the service runs (default: this one, links resolved)")
      ->type_name("string");
  tree.Add("remove", "Uninstalls the validator service", serviceAction(&service::ServiceManager::Remove));
  tree.Add("start", "Start the service", serviceAction(&service::ServiceManager::Start));
  tree.Add("stop", "Stop the service", serviceAction(&service::ServiceManager::Stop));
  auto view = std::make_shared<WorkersViewOptions>();
  CLI::App* status = tree.Add(
      "status", "Get service status",
      [view](service::Service& service) {
        // Either flag selects the workers view, so --watch works without --workers.
        if (view->workers || view->watch) {
          return ShowWorkers(service.config.MetricsAddress, view->watch, view->everySeconds, std::cout);
        }
        return ServiceOperation(&service::ServiceManager::Status, *service.manager, std::cout);
      },
      "With --workers: what the running validator's script workers and servers are doing now, read from\n"
      "its metrics endpoint (MetricsAddress, page /debug/workers): per worker the file in hand, its server,\n"
      "time taken, bytes its script reported and what it waits on (script, scanner, sql); per server the\n"
      "last poll and report, how long they took and how many failed in a row. --watch refreshes it.");
  status->add_flag("--workers", view->workers, "Show what the running validator's workers are doing");
  status->add_flag("--watch", view->watch, "With --workers: refresh until interrupted");
  status->add_option("--every", view->everySeconds, "Seconds between refreshes of --watch")
      ->type_name("int")
      ->check(CLI::Range(1, 3600));
  tree.Add("restart", "Restart the validator service",
           [](service::Service& service) { return RestartService(*service.manager, std::cout); });
}

}  // namespace validator::cli
