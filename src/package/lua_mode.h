#pragma once
// The package-server mode of the Lua worker: records are
// DropwellFileTransferStatistic, env has no ServerId, a failure's description
// starts with "Message: ", nothing goes to standard output, pkg_env(id) reads
// the package from the package server, and the worker pauses a microsecond
// between files.

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include "package/package_details.h"
#include "package/records.h"
#include "script/lua_worker.h"

namespace validator::package {

struct PackageMode {
  using Record = DropwellFileTransferStatistic;
  using Package = ::validator::package::PackageDetails;

  static constexpr bool kEnvHasServerId = false;
  static constexpr bool kPrintsVerdicts = false;
  static constexpr bool kPkgEnvTakesId = true;
  static constexpr std::string_view kFailurePrefix = "Message: ";
  static constexpr std::chrono::nanoseconds kPauseAfterFile{1000};

  // The start-up configuration: pkg_env falls back to it when the files can
  // no longer be decoded.
  config::Config startup;

  log::Fields FileFields(const Record& r) const {
    return {
        {"SessionUuid", r.SessionUuid}, {"Path", r.Path}, {"FileId", r.FileId}, {"EPackageID", r.PackageId}};
  }
  void PrintLine(std::string_view /*line*/) const {}
  // Reads the configuration again (a site may point it elsewhere while the
  // daemon runs) and the package from the server; an empty record when the
  // package cannot be read.
  Package PackageDetails(std::string_view id) const;
};

using PackageLuaWorker = script::LuaWorker<PackageMode>;

}  // namespace validator::package

// Instantiated once, in lua_mode.cc.
extern template class validator::script::LuaWorker<validator::package::PackageMode>;
