#pragma once
// `validator status --workers`: what the running daemon's workers and servers
// are doing, read from its metrics endpoint (/debug/workers) on this machine.

#include <ostream>
#include <string>

#include "util/result.h"

namespace validator::cli {

// The URL of the page on the endpoint that MetricsAddress names: a daemon
// listening on every interface (0.0.0.0, [::]) is asked on the loopback one.
// An empty or malformed address is an error that says what to set.
Result<std::string> WorkersPageUrl(const std::string& metricsAddress);

// Prints the page's tables once, or with `watch` every `everySeconds` (the
// screen cleared before each) until interrupted. Returns the exit status: 1
// when the page cannot be read (the error is printed).
int ShowWorkers(const std::string& metricsAddress, bool watch, int everySeconds, std::ostream& out);

}  // namespace validator::cli
