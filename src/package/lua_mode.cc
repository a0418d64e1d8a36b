#include "package/lua_mode.h"

#include "config/loader.h"
#include "package/api.h"

namespace validator::package {

PackageMode::Package PackageMode::PackageDetails(std::string_view id) const {
  config::Config config = startup;
  // A read that fails to decode is not passed on: the start-up values serve.
  if (Error err = config::Decode(config::InitConfig(), config)) config = startup;
  Result<::validator::package::PackageDetails> details = DropwellAPI(config).GetPackageDetails(id);
  return details.ok() ? std::move(details).value() : ::validator::package::PackageDetails{};
}

}  // namespace validator::package

template class validator::script::LuaWorker<validator::package::PackageMode>;
