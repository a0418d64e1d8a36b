/*
 * Loads and reviews the configuration before a command starts its real work. CheckStartUp passes
 * each loader, and the values decoded from it, through review functions that all report to one
 * StartUpFindings. Warnings are logged as they arrive, while errors pile up until EndOnErrors logs
 * them and ends the process. That call comes wherever later reviews would otherwise rest on a file
 * that failed. LogPasswordWarnings stands apart: it loads the server file for itself, only logs,
 * and returns quietly when the list cannot be used.
 */
#include "cli/start_up.h"

#include <fmt/format.h>

#include <cstdlib>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/review.h"
#include "config/loader.h"
#include "log/log.h"

namespace validator::cli {
namespace {

std::string Line(std::string_view where, std::string_view message) {
  return where.empty() ? std::string(message) : fmt::format("{}: {}", where, message);
}

// Warnings are logged as they come; errors are gathered so that the last
// one can end the process after the others are said.
class StartUpFindings : public Findings {
 public:
  void Good(std::string_view, std::string_view) override {}
  void Warn(std::string_view where, std::string_view message) override { log::Warning(Line(where, message)); }
  void Fail(std::string_view where, std::string_view message) override { errors_.push_back(Line(where, message)); }

  void EndOnErrors() const {
    if (errors_.empty()) return;
    // Stops one short of the end, leaving the last error for Fatal: of three errors, 0 and 1 are
    // logged here and 2 ends the process.
    for (std::size_t i = 0; i + 1 < errors_.size(); ++i) log::Error(errors_[i]);
    log::Fatal(errors_.back());
  }

 private:
  std::vector<std::string> errors_;
};

// "Using configuration /path", or where none was found.
void LogFileUsed(const config::Loader& loader, std::string_view what) {
  if (!loader.ConfigFileUsed().empty()) {
    log::Info(fmt::format("Using {} {}", what, loader.ConfigFileUsed()));
  } else {
    log::Info(fmt::format("No {} found in [{}]: defaults and environment apply", what,
                          fmt::join(loader.ConfigPaths(), " ")));
  }
}

}  // namespace

void LogPasswordWarnings() {
  const config::Loader loader = config::InitServerConfig();
  config::ServerConfig servers;
  // The servers are looked at only when both calls report no error.
  if (config::ServerListError(loader) || config::Decode(loader, servers)) return;
  for (const config::Server& server : servers.Servers) {
    if (!server.PassFile.empty()) continue;
    if (!server.Pass.empty() && !server.ObfuscatedPass.empty()) {
      log::Warning(fmt::format("Both Pass and Obfuscated Pass found, using Pass for server {}", server.ID));
    } else if (server.Pass.empty() && server.ObfuscatedPass.empty() && !server.User.empty()) {
      log::Warning("Both Pass and Obfuscated Pass were missing.");
    }
  }
}

void CheckStartUp(const config::Flags& flags, StartUpScope scope) {
  const bool run = scope == StartUpScope::kRun;
  StartUpFindings findings;
  const config::Loader main = config::InitConfig(flags);
  // The order matters: a script check never searches, and fromEnv is read only after
  // SearchDirectories has had the chance to set it.
  if (bool fromEnv = false; run && !config::SearchDirectories(&fromEnv).empty() && fromEnv) {
    log::Info("Using path supplied by env variable", {{"VALIDATOR_CONFIG_PATH", std::getenv("VALIDATOR_CONFIG_PATH")}});
  }
  if (run) LogFileUsed(main, "configuration");
  ReviewFile(findings, main, "main configuration file", FileReview::kStartUp);
  // Without the file's values the rest would judge the defaults.
  findings.EndOnErrors();
  config::Config config;
  // Errors found from here on do not stop the review at once, so one start can report several of
  // them together.
  const std::set<std::string> failed = ReviewDecode(findings, main, config);
  if (run) ReviewSettings(findings, main, config, failed);
  ReviewScript(findings, main, config);
  // The two modes need different files: with package processing on, the server file is not even
  // loaded. The script scope takes neither branch.
  if (run && config.DropwellFileProcessingEnabled) {
    ReviewPackageSettings(findings, main, config);
  } else if (run) {
    const config::Loader serverLoader = config::InitServerConfig();
    LogFileUsed(serverLoader, "server file");
    ReviewFile(findings, serverLoader, "server file", FileReview::kStartUp);
    // This also reports what the main file's reviews gathered above, so an error in a setting or
    // the script ends the run before any server is decoded.
    findings.EndOnErrors();
    config::ServerConfig servers;
    ReviewDecode(findings, serverLoader, servers);
    ReviewTransferSettings(findings, main, config);
    ReviewTransferServers(findings, serverLoader, servers.Servers);
  }
  // For a script check or package mode, this is the call that reports everything found after the
  // main file was read.
  findings.EndOnErrors();
}

}  // namespace validator::cli
