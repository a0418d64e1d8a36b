#pragma once
// What a command that works with the configuration makes sure of before it
// does anything else: the files it reads can be read, and the values that
// `validator check` calls errors are not there. A run learns this before its
// first ping or poll, not a minute later from an unrelated failure.

#include "config/config.h"

namespace validator::cli {

enum class StartUpScope {
  kRun,     // the foreground run: everything the chosen mode needs
  kScript,  // test-script: the main file and the script alone
};

// Reads the files as the command will (no server is asked anything) and
// reviews them as `check` does (cli/review.h). Logs once, at info level,
// which files a run reads ("Using configuration /opt/kedra/config/validator.yaml",
// "Using server file ...", or that none was found); logs each warning
// ("<place>: unknown key 'MaxRoutine' (did you mean 'MaxRoutines'?)"); on an
// error ends the process with status 1, the last error as the fatal line and
// any before it at error level. A file that cannot be read or parsed ends it
// at once: what follows would judge the defaults. Needs the logger configured.
void CheckStartUp(const config::Flags& flags, StartUpScope scope);

// The password warnings that every command logs at its start, for the
// servers of the server file in list order, with the ID written in the file:
//   "Both Pass and Obfuscated Pass found, using Pass for server 3"
//   "Both Pass and Obfuscated Pass were missing."
// (the second for a server with a User but neither password). They stop
// nothing (a run ends later on such a server, see CheckStartUp). A server
// without User needs no password, and one with a PassFile has it from there:
// neither is warned about. A file that holds no list of servers gets no
// warnings (the commands that use it say why). Needs the logger configured.
void LogPasswordWarnings();

}  // namespace validator::cli
