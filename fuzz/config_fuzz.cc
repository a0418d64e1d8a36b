// The configuration an operator hands us: the main and the server file in
// every form the loader reads (YAML, JSON and the others), and environment
// values, decoded into their records with the value parsers (integers,
// booleans, texts, lists); also the settings text and environment expansion.
//
// Input: one control byte, then the text. control % 3: 0 the main file,
// 1 the server file, 2 an environment value; control / 3 picks the file's
// extension or the setting the environment value is for.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "config/records.h"
#include "config/value.h"

namespace {

std::string& Dir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/validator-config-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ::abort();
    ::setenv("VALIDATOR_CONFIG_PATH", pattern, 1);
    return std::string(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace validator::config;
  if (size == 0) return 0;
  const std::string dir = Dir();
  static std::vector<std::string> written;
  for (const std::string& path : written) ::unlink(path.c_str());
  written.clear();
  static std::string env;
  if (!env.empty()) ::unsetenv(env.c_str());
  env.clear();

  const unsigned control = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (control % 3 == 2) {
    std::vector<std::string> keys;
    for (const auto& entry : EncodeRecord(Config{})) keys.push_back(entry.first.Scalar());
    env = "KEDRA_" + ToUpper(keys[(control / 3) % keys.size()]);
    if (text.find('\0') == std::string::npos) ::setenv(env.c_str(), text.c_str(), 1);
  } else {
    const std::string_view ext = kConfigExtensions[(control / 3) % kConfigExtensions.size()];
    const std::string path =
        dir + "/" + (control % 3 == 0 ? "validator" : "node_servers") + "." + std::string(ext);
    std::ofstream(path, std::ios::binary) << text;
    written.push_back(path);
  }

  Loader main = InitConfig();
  Loader servers = InitServerConfig();
  Config config;
  ServerConfig serverConfig;
  std::vector<FieldError> errors;
  (void)Decode(main, config, &errors);
  (void)Decode(servers, serverConfig, &errors);
  (void)AllSettingsText(main);
  (void)AllSettingsText(servers);
  (void)ExpandEnv(text);
  (void)CleanPath(text);
  return 0;
}
