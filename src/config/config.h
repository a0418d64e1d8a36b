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

// The key of the password obfuscation unless a site sets its own. Files
// written under one key can only be read back under the same key.
inline constexpr std::string_view kDefaultObfuscationKey = "4710b569-43c5-4803-a3ac-959e9cf55e75";

// Set by the System V and upstart service definitions to the service's log
// file. A daemon whose LogConfigFilename is "-" writes there itself instead of
// to the standard output those managers append to the same file, so that a
// SIGHUP can reopen it after a log rotation.
inline constexpr const char* kServiceLogVariable = "VALIDATOR_SERVICE_LOG";

// The most script workers (MaxRoutines) a run starts: each is a thread with a
// Lua state of its own, and far more than a machine has processors only
// spends memory.
inline constexpr int64_t kMaxRoutinesLimit = 4096;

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
  // Package-server mode: seconds the first verdict of a batch waits for
  // others before the batch is reported; 0 or less: batches go when full and
  // at the stop.
  int64_t ReportWindow = 30;
  int64_t FileWait = 0;
  // Whether a run first waits for the package server to answer its ping.
  bool Dropwell = true;
  // The password obfuscation's key: 36 characters in UUID text form. Never
  // printed (masked among the settings) nor logged.
  std::string ObfuscationKey = std::string(kDefaultObfuscationKey);
  // Seconds one run of the script on one file may take before it is
  // interrupted and the file fails; 0: no limit (negative: refused).
  int64_t ScriptTimeout = 600;
  // Seconds that scripts still running at a stop may go on before they are
  // interrupted (their files get no verdict); 0: interrupted at once
  // (negative: refused).
  int64_t StopGrace = 10;
  // MiB that the Lua state of one script worker may hold; an allocation
  // beyond it fails the file with "not enough memory"; 0: no limit.
  int64_t ScriptMemoryLimit = 512;
  // Where the metrics endpoint listens ("127.0.0.1:9464"); empty: no endpoint.
  std::string MetricsAddress;
  // Seconds between two stats lines in the log; 0 or less: none.
  int64_t StatsInterval = 60;
  // Seconds that a server's polls may keep failing before the health check
  // calls it late.
  int64_t HealthWindow = 60;
  // Verdicts held for one server (judged, not yet accepted by it) at which
  // its poller stops taking files; 0 or less: max(10 x UpdateBatchSize, 1000).
  int64_t MaxUndelivered = 0;

  friend bool operator==(const Config&, const Config&) = default;
};

struct Server {
  int64_t ID = 0;
  std::string Name;
  std::string URL;
  std::string User;
  std::string Pass;            // left out of a written file when empty
  std::string ObfuscatedPass;  // left out of a written file when empty
  // A file whose content (without its final line break) is the password
  // (ReadSecretFile); left out of a written file when empty. It comes before
  // Pass and ObfuscatedPass, and `obfuscate` leaves such a server alone.
  std::string PassFile = {};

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

// The command-line flags that were given, by the configuration key each is
// bound to ("MaxRoutines" -> "4"). They override every other source.
using Flags = std::map<std::string, std::string>;

// Builds both loaders afresh (searching for and reading both files, `flags`
// bound to the main one) and decodes them. A KEDRA_<KEY>_FILE that cannot be
// read is returned first (Loader::SecretFileError), then a decode error of the
// main file. PassFiles are not read here: a command that needs the servers'
// passwords reads them (ReadPassFiles). An ObfuscationKey not in UUID form is reported with a
// warning and replaced by the built-in key.
Result<std::pair<Config, ServerConfig>> GetConfig(const Flags& flags = {});

// Why the server file that `loader` found cannot be taken for a list of
// servers, beginning with its place: "<path>:1:1: the top level is a list,
// not a map with the key Servers", a file that holds nothing or no key
// Servers, a Servers that is no list, a file that cannot be read or parsed.
// No error when the file holds a Servers list, when no file was found (the
// default list applies), or when KEDRA_SERVERS gives the list.
Error ServerListError(const Loader& loader);

// Writes `servers` as YAML to <executable dir>/../config/node_servers.yaml.
// A new file gets mode 0664 less the umask; an existing one is truncated and
// keeps its mode. Errors read like "open <path>: permission denied".
Error WriteServerConfig(const ServerConfig& servers);
// The same, to `path`.
Error WriteServerConfig(const ServerConfig& servers, const std::string& path);
// Writes `text` to the server file `path`, as WriteServerConfig does (mode,
// error texts).
Error WriteServerFile(const std::string& path, std::string_view text);
// The YAML text that WriteServerConfig writes:
//   Servers:
//   - ID: 0
//     Name: ""
//     URL: http://localhost:40001
//     User: ""
std::string ServerConfigYaml(const ServerConfig& servers);

// ---- secrets handed over as files ---------------------------------------------
// Container and service managers hand secrets over as files (systemd's
// LoadCredential=, mounted secrets): a server's PassFile, and KEDRA_<KEY>_FILE
// for each setting of the main file that carries a secret (SecretSettings).

// The variable in which systemd names a service's credentials directory.
inline constexpr const char* kCredentialsDirectoryVariable = "CREDENTIALS_DIRECTORY";

// Where the secret file `name` is: a relative name in $CREDENTIALS_DIRECTORY
// when that is set and not empty, otherwise as it is (from the working
// directory); an absolute name as it is.
std::string CredentialPath(std::string_view name);

// The secret in the file `name` (found as CredentialPath says): its content
// without one final line break ("\n" or "\r\n"). Errors name the path and
// never the content: "open /run/credentials/x/east.pass: No such file or
// directory", with a hint for a relative name when $CREDENTIALS_DIRECTORY is
// not set.
// A FIFO, a device or a file over kMaxSecretFileBytes is refused ("read
// PATH: not a regular file", "read PATH: larger than 65536 bytes").
Result<std::string> ReadSecretFile(std::string_view name);

inline constexpr std::size_t kMaxSecretFileBytes = 64 * 1024;

// Empty when the file at `path` (a secret's or a private key's) can be read
// by its owner only, or cannot be examined; else a warning that names its
// mode: "/etc/kedra/east.pass can be read by group or others (mode 0644):
// chmod 600 keeps it to its owner".
std::string ExposedSecretWarning(const std::string& path);

// Fills the Pass of every server that has a PassFile from that file. The
// first file that cannot be read is the error, naming the server and the
// setting: "PassFile of server (east) cannot be read: open ...".
Error ReadPassFiles(ServerConfig& servers);

// The main file's settings that carry a secret, each of which can also be
// handed over in the file that KEDRA_<KEY>_FILE names: their values are never
// printed in full (ObfuscationKey masked, a password in the Proxy URL masked).
// DropwellAPIClientPrivateKeyFile names a secret's file already: a relative
// name there is looked for in $CREDENTIALS_DIRECTORY when that is set.
std::vector<std::string_view> SecretSettings();

// What stands for a password or secret in log lines and printed settings,
// whatever its length.
inline constexpr std::string_view kPasswordMask = "*****";

// A copy for log lines: every Pass and ObfuscatedPass that is set replaced by
// kPasswordMask, and a password inside a URL masked (RedactUrl).
ServerConfig RedactConfig(const ServerConfig& servers);

}  // namespace validator::config
