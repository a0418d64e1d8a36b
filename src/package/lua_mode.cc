/*
 * Reads a package for a script within its time limit, and holds the worker's code for this mode.
 */
#include "package/lua_mode.h"

#include <algorithm>

namespace validator::package {

Result<PackageMode::Package> PackageMode::PackageDetails(std::string_view id) const {
  // Without a script limit the full 60 seconds apply; 5 stays 5 seconds, and 90 is cut to 60
  // below.
  const auto limit = scriptTimeout > 0 ? std::chrono::milliseconds(std::chrono::seconds(scriptTimeout))
                                       : std::chrono::milliseconds(kExchangeTimeout);
  Result<Package> details = api->GetPackageDetails(id, std::min<std::chrono::milliseconds>(limit, kExchangeTimeout));
  if (!details.ok()) {
    log::Warning("Package details not read: " + details.error().Message(), {{"EPackageID", std::string(id)}});
  }
  return details;
}

}  // namespace validator::package

template class validator::script::LuaWorker<validator::package::PackageMode>;
