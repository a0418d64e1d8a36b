#pragma once
// `validator check`: reads the configuration as a run would and says at once
// everything that is wrong with it (files, keys, values, the script, the
// servers), one finding per line. It changes nothing on any server or file.
//
// Each line starts with its severity:
//   OK       something verified (a file read, the script compiled, a server answered);
//   WARNING  works, but probably not as meant or not safely;
//   ERROR    a run would not work as configured.
// Then, where there is one, the place: "file:line:", "file:", an environment
// variable "KEDRA_X:" or "command line:". The last line sums up:
//   check: 2 errors, 1 warning

#include <ostream>

#include "config/config.h"

namespace validator::cli {

// Runs every check with `flags` over the main configuration, writing the
// findings to `out` as they are made. Returns the exit status: 0 when no
// finding is an error, 1 otherwise.
int RunCheck(const config::Flags& flags, std::ostream& out);

}  // namespace validator::cli
