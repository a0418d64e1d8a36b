#pragma once
// The one service object of the process: the loaded configuration and the
// handle of the machine's service manager, built once by the start-up
// initializer of every command.

#include <memory>
#include <string>

#include "config/config.h"
#include "service/service_manager.h"
#include "util/result.h"

namespace validator::service {

struct Service {
  config::Config config;
  config::ServerConfig serverConfig;
  std::unique_ptr<ServiceManager> manager;
};

// Makes the service-manager handle and loads both configuration files
// (`flags` over the main one). A handle that cannot be made or an undecodable
// file ends the process: fatal "Error: <text>". (What is wrong with the
// servers' passwords the run says at its start, cli/start_up.h.)
Service NewService(const config::Flags& flags);

// The foreground run. SIGINT and SIGTERM no longer end the process: the
// first one raises the run's exit signal (with the debug lines "interrupt" or
// "terminated", then "Sending shutdown signal..."), later ones are absorbed.
// SIGHUP (debug line "hangup") reopens the log file and reloads the script:
// each worker takes the new text before its next file when it compiles, and
// keeps the old one, with an error line, when it does not. Runs the pipeline
// and returns an empty text once it has stopped. Call once per process, from
// the main thread, before any other thread is started that does not block
// those three signals.
Result<std::string> Run(Service& service);

// Blocks SIGHUP in the calling thread (and the threads it starts later), so
// that a reload asked for while the run starts stays pending until Run()
// answers it instead of ending the process. Call from the main thread before
// the configuration is read.
void HoldReloadSignal();

}  // namespace validator::service
