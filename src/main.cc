#include <signal.h>

#include "cli/command_tree.h"

namespace {

void Ignore(int) {}

// No signal that the validator does not use may end it. A script that writes
// to a closed pipe (io.popen) gets EPIPE from the write instead of SIGPIPE
// ending the process with every verdict in flight. SIGPIPE gets a handler
// that does nothing rather than SIG_IGN: an exec resets handlers but keeps
// ignored signals ignored, so the programs that scripts start still end on
// SIGPIPE as pipelines expect. SIGUSR1 and SIGUSR2 have no meaning here and
// are ignored.
void IgnoreStraySignals() {
  struct sigaction quiet {};
  quiet.sa_handler = &Ignore;
  quiet.sa_flags = SA_RESTART;
  sigemptyset(&quiet.sa_mask);
  sigaction(SIGPIPE, &quiet, nullptr);
  signal(SIGUSR1, SIG_IGN);
  signal(SIGUSR2, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  IgnoreStraySignals();
  return validator::cli::Execute(argc, argv);
}
