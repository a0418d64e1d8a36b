#pragma once
// The one service object of the process: the loaded configuration, built once
// by the start-up initializer of every command.

#include <string>

#include "config/config.h"
#include "util/result.h"

namespace validator::service {

struct Service {
  config::Config config;
  config::ServerConfig serverConfig;
};

// Loads both configuration files and warns about servers with both or neither
// password form. An undecodable file ends the process: fatal "Error: <text>".
Service NewService();

// The foreground run. SIGINT and SIGTERM no longer end the process: the
// first one raises the run's exit signal (with the debug lines "interrupt" or
// "terminated", then "Sending shutdown signal..."), later ones are absorbed.
// Runs the pipeline and returns an empty text once it has stopped. Call once
// per process, from the main thread, before any other thread is started that
// does not block those two signals.
Result<std::string> Run(Service& service);

}  // namespace validator::service
