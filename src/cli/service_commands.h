#pragma once
// The six commands that register and control the validator as a system
// service. Each prints the manager's message line and, when the operation
// failed, the error on a second line; the exit status is 1 when it failed
// (a [FAILED] marker, or the privilege error of status), 0 otherwise.

#include <ostream>
#include <string>

#include "cli/command_tree.h"
#include "service/service_manager.h"

namespace validator::cli {

// The message line, then the error line if there is an error.
void PrintOutcome(const service::Outcome& outcome, std::ostream& out);

// Runs one of Remove, Start, Stop and Status and prints its outcome;
// returns the exit status.
int ServiceOperation(service::Outcome (service::ServiceManager::*operation)(), service::ServiceManager& manager,
                     std::ostream& out);

// Registers the service for `executable` (an absolute path to an executable
// file), or for the program the manager was made with when it is empty.
// After a successful install a line names the program the service runs:
// "Service kedra-validator (System V init) registers /opt/kedra/bin/validator".
// Returns the exit status.
int InstallService(service::ServiceManager& manager, const std::string& executable, std::ostream& out);

// Stops the service and starts it again, printing each outcome; returns the
// exit status. A service that was not running is started: the stop's
// "Service has already been stopped" is printed alone, as a warning, without
// the failure marker. Any other failed stop ends the restart.
int RestartService(service::ServiceManager& manager, std::ostream& out);

// Adds install, remove, start, stop, status and restart to the tree.
void AddServiceCommands(CommandTree& tree);

}  // namespace validator::cli
