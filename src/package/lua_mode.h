#pragma once
// The package-server mode of the Lua worker: records are
// DropwellFileTransferStatistic, env has no ServerId, a failure's description
// starts with "Message: ", nothing goes to standard output, pkg_env(id) reads
// the package from the package server, and the worker pauses one microsecond
// between files.

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include <memory>

#include "package/api.h"
#include "package/records.h"
#include "script/lua_worker.h"

namespace validator::package {

struct PackageMode {
  using Record = DropwellFileTransferStatistic;
  using Package = script::PackageDetails;

  static constexpr bool kEnvHasServerId = false;
  static constexpr bool kPrintsVerdicts = false;
  static constexpr bool kPkgEnvTakesId = true;
  static constexpr std::string_view kFailurePrefix = "Message: ";
  static constexpr bool kPausesAfterFile = true;

  // `config`: the run's decoded configuration, which names the package
  // server and the time limit of a script; `tokens`: the run's token cache,
  // which must outlive the mode's copies.
  PackageMode(const config::Config& config, TokenSource& tokens)
      : api(std::make_shared<const DropwellAPI>(config, tokens)), scriptTimeout(config.ScriptTimeout) {}

  std::shared_ptr<const DropwellAPI> api;  // shared by the copies of the mode
  int64_t scriptTimeout = 0;               // seconds; 0 or less: none

  // One server.
  static std::size_t Destination(const Record& /*r*/) { return 0; }

  void AddFileFields(const Record& r, log::FieldList& fields) const {
    // In name order, as a line shows them.
    fields.Add("EPackageID", r.PackageId).Add("FileId", r.FileId).Add("Path", r.Path).Add("SessionUuid", r.SessionUuid);
  }
  void PrintLine(std::string_view /*line*/) const {}
  // The package from the server, within the script's time limit; when it
  // cannot be read, a warning (package id, what went wrong) and the error.
  Result<Package> PackageDetails(std::string_view id) const;
};

using PackageLuaWorker = script::LuaWorker<PackageMode>;

}  // namespace validator::package

// Instantiated once, in lua_mode.cc.
extern template class validator::script::LuaWorker<validator::package::PackageMode>;
