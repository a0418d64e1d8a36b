#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>

#include "config/config.h"
#include "config/loader.h"
#include "config/records.h"
#include "config/value.h"
#include "log/log.h"

namespace validator::config {
namespace {

constexpr std::string_view kMainFile = "validator";
constexpr std::string_view kServerFile = "node_servers";
constexpr std::string_view kEnvPrefix = "KEDRA";

// The settings of the main file that carry a secret, and how each does.
enum class SecretKind {
  kValue,        // the value is the secret: masked wherever settings are shown
  kUrlPassword,  // a URL that may carry a password, which is masked
  kFileName,     // names the file that holds the secret
};
struct SecretSetting {
  std::string_view key;
  std::string Config::*field;
  SecretKind kind;
};
const SecretSetting kSecretSettings[] = {
    // The password obfuscation's key is a setting like any other so that a
    // site can choose its own.
    {"ObfuscationKey", &Config::ObfuscationKey, SecretKind::kValue},
    {"Proxy", &Config::Proxy, SecretKind::kUrlPassword},
    {"DropwellAPIClientPrivateKeyFile", &Config::DropwellAPIClientPrivateKeyFile, SecretKind::kFileName},
};

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

void SetDefaults(Loader& loader, const YAML::Node& record) {
  for (const auto& entry : record) loader.SetDefault(entry.first.Scalar(), entry.second);
}

// The main loader before reading: defaults and the flags given.
Loader NewMainLoader(const Flags& flags) {
  Loader loader;
  Config defaults;
  defaults.ValidatorID = HostName();
  SetDefaults(loader, EncodeRecord(defaults));
  for (const SecretSetting& secret : kSecretSettings) {
    if (secret.kind == SecretKind::kFileName) continue;
    loader.MarkSecret(secret.key, secret.kind == SecretKind::kValue ? Loader::Secret::kWholeValue
                                                                    : Loader::Secret::kUrlPassword);
  }
  for (const auto& [key, value] : flags) loader.BindFlag(key, value);
  loader.SetConfigName(std::string(kMainFile));
  return loader;
}

// "http://user:secret@proxy:3128" -> "http://user:*****@proxy:3128", for
// every URL in `text`: a proxy or server URL may carry a password.
std::string MaskUrlPasswords(std::string text) {
  for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t start = scheme + 3;
    const std::size_t end = text.find_first_of("/ ]@", start);
    if (end == std::string::npos || text[end] != '@') continue;
    const std::size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > end) continue;
    text.replace(colon + 1, end - colon - 1, kPasswordMask);
  }
  return text;
}

bool IsUuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Loader& readConfigFile(Loader& loader) {
  for (const auto& dir : SearchDirectories()) loader.AddConfigPath(dir);
  loader.SetEnvPrefix(std::string(kEnvPrefix));
  loader.AutomaticEnv();
  loader.ReadInConfig();
  return loader;
}

Loader InitConfig(const Flags& flags) {
  Loader loader = NewMainLoader(flags);
  readConfigFile(loader);
  return loader;
}

Loader InitServerConfig() {
  Loader loader;
  ServerConfig defaults;
  Server local;
  local.URL = "http://localhost:40001";
  defaults.Servers.push_back(local);
  SetDefaults(loader, EncodeRecord(defaults));
  loader.SetItemKeys("Servers", ServerKeys());
  loader.SetConfigName(std::string(kServerFile));
  readConfigFile(loader);
  return loader;
}

std::vector<std::string_view> SecretSettings() {
  std::vector<std::string_view> keys;
  for (const SecretSetting& secret : kSecretSettings) {
    if (secret.kind != SecretKind::kFileName) keys.push_back(secret.key);
  }
  return keys;
}

Error Decode(const Loader& loader, Config& out, std::vector<FieldError>* errors) {
  if (Error err = DecodeRecord(loader.AllSettings(), out, errors)) return err;
  for (const SecretSetting& secret : kSecretSettings) {
    if (secret.kind == SecretKind::kFileName) out.*secret.field = CredentialPath(out.*secret.field);
  }
  if (!IsUuidText(out.ObfuscationKey)) {
    log::Warning("ObfuscationKey is not 36 characters in UUID form; the built-in key is used");
    out.ObfuscationKey = std::string(kDefaultObfuscationKey);
  }
  return {};
}
Error Decode(const Loader& loader, ServerConfig& out, std::vector<FieldError>* errors) {
  return DecodeRecord(loader.AllSettings(), out, errors);
}

Result<std::pair<Config, ServerConfig>> GetConfig(const Flags& flags) {
  const Loader main = InitConfig(flags);
  const Loader servers = InitServerConfig();
  std::pair<Config, ServerConfig> out;
  if (Error err = main.SecretFileError()) return err;
  if (Error err = Decode(main, out.first)) return err;
  if (Error err = Decode(servers, out.second)) return err;
  return out;
}

Error ConfigureLogging(const Loader& loader, log::Console console) {
  log::Settings settings;
  settings.filename = loader.GetString("LogConfigFilename");
  if (const char* serviceLog = std::getenv(kServiceLogVariable);
      settings.filename == "-" && serviceLog != nullptr && *serviceLog != '\0') {
    settings.filename = serviceLog;
  }
  settings.console = console;
  settings.debug = loader.GetBool("Debug");
  settings.enableRotation = loader.GetBool("LogConfigEnableLogRotation");
  settings.maxSizeMB = loader.GetInt64("LogConfigMaxSizeMB");
  settings.maxAgeDays = loader.GetInt64("LogConfigMaxAgeDays");
  settings.maxFilesRetained = loader.GetInt64("LogConfigMaxFilesRetained");
  settings.useLocalTime = loader.GetBool("LogConfigUseLocalTime");
  settings.compress = loader.GetBool("LogConfigCompress");
  settings.format = loader.GetString("LogConfigFormat");
  return log::Configure(settings);
}

std::string AllSettingsText(const Loader& loader) {
  std::string out = "map[";
  bool first = true;
  for (const auto& key : loader.AllKeys()) {
    const auto value = loader.Get(key);
    if (!value) continue;
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += loader.IsSecret(key) ? std::string(kPasswordMask) : MaskUrlPasswords(FormatValue(*value));
  }
  return out + "]";
}

}  // namespace validator::config
