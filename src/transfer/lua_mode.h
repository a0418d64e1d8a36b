#pragma once
// The transfer-server mode of the Lua worker: records are
// FileTransferStatistic, env carries ServerId, verdict lines go to standard
// output, and pkg_env() gives the built-in sample package.

#include <chrono>
#include <cstdio>
#include <string_view>

#include "log/log.h"
#include "script/package_details.h"
#include "script/lua_worker.h"
#include "transfer/records.h"

namespace validator::transfer {

struct TransferMode {
  using Record = FileTransferStatistic;
  using Package = script::PackageDetails;

  static constexpr bool kEnvHasServerId = true;
  static constexpr bool kPrintsVerdicts = true;
  static constexpr bool kPkgEnvTakesId = false;
  static constexpr std::string_view kFailurePrefix = "VALIDATION FAILED: ";
  static constexpr bool kPausesAfterFile = false;

  // Where the "Status: ..." lines go. Not owned. Standard output goes through
  // the logger's batching: as JSON records while the log is JSON
  // (log::PrintRecord), or always plain (log::PrintLine) with `plainLines`.
  std::FILE* output = stdout;
  bool plainLines = false;

  // A position that is no server's (negative) maps beyond every one.
  static std::size_t Destination(const Record& r) { return static_cast<std::size_t>(r.ServerId); }

  void AddFileFields(const Record& r, log::FieldList& fields) const {
    // In name order, as a line shows them.
    fields.Add("FileId", r.FileId).Add("Path", r.Path).Add("ServerId", r.ServerId).Add("SessionUuid", r.SessionUuid);
  }
  void PrintLine(std::string_view line) const {
    if (output != stdout) return script::WriteLine(output, line);
    plainLines ? log::PrintLine(line) : log::PrintRecord(line);
  }
  // Arguments are ignored in this mode.
  Result<Package> PackageDetails(std::string_view /*id*/) const { return script::GetPackageDetailsLocal(); }
};

using TransferLuaWorker = script::LuaWorker<TransferMode>;

}  // namespace validator::transfer

// Instantiated once, in lua_mode.cc.
extern template class validator::script::LuaWorker<validator::transfer::TransferMode>;
