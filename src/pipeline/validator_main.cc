#include "pipeline/validator_main.h"

#include <fmt/format.h>

#include <memory>

#include "log/log.h"
#include "package/ping.h"
#include "pipeline/package_run.h"
#include "pipeline/run.h"
#include "pipeline/transfer_run.h"
#include "script/script_source.h"

namespace validator::pipeline {

std::string IdListText(const std::vector<int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

std::string ServerConfigText(const config::ServerConfig& servers) {
  std::string out = "&{Servers:[";
  for (std::size_t i = 0; i < servers.Servers.size(); ++i) {
    const config::Server& s = servers.Servers[i];
    if (i > 0) out += ' ';
    out += fmt::format("{{ID:{} Name:{} URL:{} User:{} Pass:{} ObfuscatedPass:{}}}", s.ID, s.Name, s.URL,
                       s.User, s.Pass, s.ObfuscatedPass);
  }
  return out + "]}";
}

void ValidatorMain(const config::Config& config, config::ServerConfig& serverConfig,
                   const concurrency::ExitSignal& exitSignal) {
  // What makes a run impossible ends it before any server is asked for files:
  // without a script worker files would be taken and never judged, and an
  // unreadable script would fail only once the first files are in hand.
  if (config.MaxRoutines <= 0) {
    log::Fatalf("MaxRoutines is {}: at least 1 script worker is needed to judge files", config.MaxRoutines);
  }
  Result<std::shared_ptr<script::ScriptSource>> script = script::ScriptSource::Open(config.LuaFilePath);
  if (!script.ok()) log::Fatal(script.error().Message());

  if (config.Dropwell) package::CheckDropwell(config, exitSignal);

  // The numbers are still those of the file: the renumbering comes with the
  // API client. Package-server mode has no use for the transfer servers.
  if (!config.DropwellFileProcessingEnabled) {
    log::Info("Starting with config: " + ServerConfigText(config::RedactConfig(serverConfig)));
  }

  if (config.DropwellFileProcessingEnabled) {
    const PackageRun mode(config);
    Run(mode, config, exitSignal, *script);
  } else {
    // Makes the API client, which renumbers the servers.
    const TransferRun mode(config, serverConfig);
    Run(mode, config, exitSignal, *script);
  }
  log::Info("Validator stopped");
}

}  // namespace validator::pipeline
