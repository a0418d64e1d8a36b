#pragma once
// The two configuration files: the main file (base name "validator", decoded
// into Config) and the server file (base name "node_servers", decoded into
// ServerConfig). Each is read through a layered Loader: built-in defaults, the
// file found on the search path, KEDRA_<KEY> environment variables and, for
// the main file, the command-line flags that were given.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace validator::config {

struct Config {
  bool Debug = false;
  std::string LogConfigFilename = "-";
  bool LogConfigEnableLogRotation = false;
  int64_t LogConfigMaxSizeMB = 100;
  int64_t LogConfigMaxFilesRetained = 10;
  int64_t LogConfigMaxAgeDays = 60;
  bool LogConfigCompress = true;
  bool LogConfigUseLocalTime = true;
  std::string LogConfigFormat = "text";
  int64_t MaxRoutines = 5;
  std::string LuaFilePath;
  bool DropwellFileProcessingEnabled = true;
  std::string DropwellURL = "https://localhost:3000";
  std::string DropwellAPIClientID;
  std::string DropwellAPIClientPrivateKeyFile;
  std::string ValidatorID;  // default: the host name
  std::vector<std::string> RootCertificatePaths;
  bool Insecure = false;
  std::string Proxy;
  int64_t UpdateBatchSize = 25;
  int64_t FileQueueLimit = 25;
  int64_t UpdateMaxInterval = 2;
  int64_t FileWait = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Pass;            // left out of a written file when empty
  std::string ObfuscatedPass;  // left out of a written file when empty

  friend bool operator==(const Server&, const Server&) = default;
};

struct ServerConfig {
  std::vector<Server> Servers;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// A layered key-value loader for one file. Keys match without regard to case.
// Effective value of a key: bound flag (if given) > KEDRA_<KEY> (if set and not
// empty) > the file > the default.
class Loader;  // defined in config/loader.h

// Records a command-line flag that was given, bound to a key of the main file.
// Every main loader built afterwards in the process sees it. Thread-safe.
void BindFlag(std::string_view key, std::string value);
// Forgets every flag recorded with BindFlag (tests).
void ClearBoundFlags();

// Builds both loaders afresh (searching for and reading both files) and decodes
// them. A decode error of the main file is returned at once.
Result<std::pair<Config, ServerConfig>> GetConfig();

// Writes `servers` as YAML to <executable dir>/../config/node_servers.yaml.
// A new file gets mode 0664 less the umask; an existing one is truncated and
// keeps its mode. Errors read like "open <path>: permission denied".
Error WriteServerConfig(const ServerConfig& servers);
// The same, to `path`.
Error WriteServerConfig(const ServerConfig& servers, const std::string& path);
// The YAML text that WriteServerConfig writes:
//   Servers:
//   - ID: 0
//     Name: ""
//     URL: http://localhost:40001
//     User: ""
std::string ServerConfigYaml(const ServerConfig& servers);

// A copy with every Pass and ObfuscatedPass replaced by one '*' per byte.
ServerConfig RedactConfig(const ServerConfig& servers);

// The key of the password obfuscation: the main file's setting ObfuscationKey
// (environment KEDRA_OBFUSCATIONKEY), 36 characters in UUID text form. A value
// not of that form is reported with a warning and the built-in default is used
// instead. Reads the main configuration afresh without logging about it; the
// value itself is never logged.
std::string ObfuscationKey();

}  // namespace validator::config
