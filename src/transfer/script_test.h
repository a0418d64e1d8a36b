#pragma once
// test-script: runs the configured validation script once on a local file, as
// if a transfer server had offered it, and ends the process on the first
// verdict.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "transfer/records.h"
#include "util/result.h"

namespace validator::transfer {

// The command's options (flags -t/--file, -n/--server-name, -i/--server-id).
struct ScriptTestOptions {
  std::string file;        // "File to scan"; default empty
  std::string serverName;  // "Server name to simulate"; default empty
  int64_t serverId = 0;    // "Server id to simulate"; default 0
};

// The record a transfer server would have sent for the local file: sizes from
// the file's status (links followed), a fixed SessionUuid, a new FileId,
// status "validating".
// Fails when the file cannot be examined.
Result<FileTransferStatistic> SimulatedRecord(const ScriptTestOptions& options);

// Loads the configuration (fatal "Error: <error>" when it cannot be decoded)
// and runs the test with it.
int RunScriptTest(const ScriptTestOptions& options);

// The exit status of test-script, by the script's first verdict; a fatal
// error (the file cannot be examined, the script cannot be read) is 1 too.
inline constexpr int kExitAccepted = 0;   // any status word but "error"
inline constexpr int kExitRefused = 1;    // "error" (a script error too)
inline constexpr int kExitNoVerdict = 2;  // the script reported nothing

// Runs one Lua worker with the script config.LuaFilePath on the simulated
// record. The first verdict that is not a progress report ends the process
// (its "Status: ..." line is already on standard output) with kExitAccepted
// or kExitRefused. Fatal, status 1: the file cannot be examined ("Unable to
// open file", field "error") or the script cannot be read. A script that
// reports nothing: an empty line on standard output and kExitNoVerdict is
// returned, for the caller to exit with.
int RunScriptTest(const config::Config& config, const ScriptTestOptions& options);

}  // namespace validator::transfer
