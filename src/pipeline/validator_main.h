#pragma once
// The body of a validator run: optionally waits for the package server to
// answer, logs the redacted server list, starts the workers of the configured
// mode and, once the exit signal has stopped the pollers, shuts the run down
// stage by stage (pipeline/stage.h) so that no verdict already produced is
// lost.
//
// Threads and MaxRoutines: every worker is a thread of its own. The one
// CPU-bound stage, the script workers, has exactly MaxRoutines threads, so at
// most MaxRoutines threads run scripts at the same time. The pollers, the
// updater and the signal watcher spend their lives waiting on the network, a
// queue or a signal and are not counted against the limit. A MaxRoutines of
// 0 or below ends the process at start (fatal): such a run would take files
// and never judge them.

#include <string>
#include <vector>

#include "concurrency/exit_signal.h"
#include "config/config.h"

namespace validator::pipeline {

// Runs the pipeline of the mode that config.DropwellFileProcessingEnabled
// chooses and returns once every worker has ended, after "Validator stopped".
// In transfer-server mode the servers of `serverConfig` are renumbered by
// their position (0, 1, 2...) before any worker starts. The script is read
// and compiled first: an unreadable one ends the process (fatal), one that
// does not compile is logged once and fails every file.
void ValidatorMain(const config::Config& config, config::ServerConfig& serverConfig,
                   const concurrency::ExitSignal& exitSignal);

// "&{Servers:[{ID:7 Name:a URL:http://h:1 User:u Pass:*** ObfuscatedPass:} {ID:9 ...}]}":
// the server list with field names, as the start-up line shows it. Pass the
// redacted list (config::RedactConfig).
std::string ServerConfigText(const config::ServerConfig& servers);

// "[0 1 2]".
std::string IdListText(const std::vector<int64_t>& ids);

}  // namespace validator::pipeline
