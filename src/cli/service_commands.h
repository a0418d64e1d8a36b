#pragma once
// The six commands that register and control the validator as a system
// service. Each prints the manager's message line and, when the operation
// failed, the error on a second line; the exit status is 0 either way.

#include <ostream>

#include "cli/command_tree.h"
#include "service/service_manager.h"

namespace validator::cli {

// The message line, then the error line if there is an error.
void PrintOutcome(const service::Outcome& outcome, std::ostream& out);

// Stops the service and, unless the stop failed, starts it again, printing
// each outcome.
void RestartService(service::ServiceManager& manager, std::ostream& out);

// Adds install, remove, start, stop, status and restart to the tree.
void AddServiceCommands(CommandTree& tree);

}  // namespace validator::cli
