#include "cli/service_commands.h"

#include <iostream>

namespace validator::cli {
namespace {

using Operation = service::Outcome (service::ServiceManager::*)();

Action serviceAction(Operation operation) {
  return [operation](service::Service& service) {
    PrintOutcome((*service.manager.*operation)(), std::cout);
    return 0;
  };
}

}  // namespace

void PrintOutcome(const service::Outcome& outcome, std::ostream& out) {
  out << outcome.message << "\n";
  if (outcome.error) out << outcome.error.Message() << "\n";
}

void RestartService(service::ServiceManager& manager, std::ostream& out) {
  const service::Outcome stopped = manager.Stop();
  PrintOutcome(stopped, out);
  if (stopped.error) return;
  PrintOutcome(manager.Start(), out);
}

void AddServiceCommands(CommandTree& tree) {
  tree.Add("install", "Installs the validator service", serviceAction(&service::ServiceManager::Install),
           "The install command supports multiple platforms including:\nsystemd\nsystemv\nupstart");
  tree.Add("remove", "Uninstalls the validator service", serviceAction(&service::ServiceManager::Remove));
  tree.Add("start", "Start the service", serviceAction(&service::ServiceManager::Start));
  tree.Add("stop", "Stop the service", serviceAction(&service::ServiceManager::Stop));
  tree.Add("status", "Get service status", serviceAction(&service::ServiceManager::Status));
  tree.Add("restart", "Restart the validator service", [](service::Service& service) {
    RestartService(*service.manager, std::cout);
    return 0;
  });
}

}  // namespace validator::cli
