#pragma once
// The layered configuration loader: built-in defaults, one configuration file
// found on a search path, environment variables with a prefix, and bound
// command-line flags. Keys match without regard to case; the loader keeps them
// in lower case.
//
// Effective value of a key, first hit wins:
//   1. a flag bound to the key;
//   2. <PREFIX>_<KEY IN UPPER CASE>, when automatic environment lookup is on
//      and the variable is set and not empty;
//   3. the file (a null value there counts as absent);
//   4. the default.
//
// A Loader is built, read and queried within one call and never shared between
// threads; copies are independent enough for that (values are only read).

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/records.h"
#include "log/log.h"
#include "util/result.h"

namespace validator::config {

// File extensions tried in each search directory, in this order.
extern const std::vector<std::string_view> kConfigExtensions;

// Something a loader noticed while looking for and reading its file. `validator
// check` reports every one; a run warns of each, and ends when the file found
// cannot be read or parsed.
struct Diagnostic {
  enum class Severity { kWarning, kError };
  Severity severity = Severity::kError;
  std::string file;  // the file concerned; empty when none was found
  int line = 0;      // 1-based; 0 when the finding is about no single line
  int column = 0;    // 1-based; 0 when unknown
  std::string message;
  bool unreadable = false;  // the file found cannot be read or parsed
};

// Where the effective value of a key comes from.
struct Origin {
  enum class Layer { kNone, kFlag, kEnvironment, kFile, kDefault };
  Layer layer = Layer::kNone;
  std::string name;  // the environment variable (kEnvironment) or the file (kFile)
  int line = 0;      // of the key in the file (kFile, YAML only); 0 when unknown
};

class Loader {
 public:
  Loader() = default;

  // The file's base name, without extension ("validator").
  void SetConfigName(std::string baseName) { baseName_ = std::move(baseName); }
  // Adds a search directory, made absolute (from the working directory) and
  // cleaned; a directory already on the list is not added again.
  void AddConfigPath(std::string_view dir);
  const std::vector<std::string>& ConfigPaths() const { return paths_; }

  void SetEnvPrefix(std::string prefix) { envPrefix_ = std::move(prefix); }
  void AutomaticEnv() { automaticEnv_ = true; }

  // A key with a default is a known key: the file's other keys are reported
  // as unknown (Diagnostics), with the nearest known key as a hint.
  void SetDefault(std::string_view key, YAML::Node value);
  // The keys that the maps of the list `key` may hold (for Servers: the
  // fields of Server); other keys there are reported as unknown.
  void SetItemKeys(std::string_view key, std::vector<std::string> itemKeys);
  void BindFlag(std::string_view key, std::string value);
  // A key that carries a secret. With automatic environment lookup its value
  // can also come from the file that <PREFIX>_<KEY>_FILE names (read by
  // ReadInConfig with ReadSecretFile; <PREFIX>_<KEY> comes first). A
  // kWholeValue secret is masked in AllSettingsText; a kUrlPassword one only
  // has the password of its URL masked, as every value has.
  enum class Secret { kWholeValue, kUrlPassword };
  void MarkSecret(std::string_view key, Secret shown = Secret::kWholeValue);
  // Whether the whole value of `key` is masked.
  bool IsSecret(std::string_view key) const;

  // A secret that came from a file: the key, the variable that named the
  // file, and the file read.
  struct SecretFile {
    std::string key;
    std::string variable;
    std::string path;
  };
  const std::vector<SecretFile>& SecretFilesRead() const { return secretFilesRead_; }
  // The first <PREFIX>_<KEY>_FILE whose file could not be read, naming the
  // variable and the key (never the content); no error when all could be.
  const Error& SecretFileError() const { return secretFileError_; }

  // Finds the file on the search path (directories in order, extensions in
  // kConfigExtensions order within each) and reads it. Errors:
  //   Config File "validator" Not Found in "[/a /b]"
  //   While parsing config: <parser's message>
  //   open <path>: <reason>, read <path>: <reason>
  Error ReadInConfig();
  // The path of the file read, empty if none was.
  const std::string& ConfigFileUsed() const { return fileUsed_; }
  // The error ReadInConfig returned, if any.
  const Error& ReadError() const { return readError_; }
  // What ReadInConfig noticed, in file order: a missing file, files of the
  // same base name that are never read (shadowed), a read or parse error
  // (with line and column where the parser gives them), unknown keys, keys
  // given twice; then the secret files of the environment that cannot be
  // read (unreadable, `file` the variable) or are not used. None of it
  // changes what the loader yields.
  const std::vector<Diagnostic>& Diagnostics() const { return diagnostics_; }

  // Where Get(key) takes its value from.
  Origin OriginOf(std::string_view key) const;
  // The environment variable of `key` ("KEDRA_MAXROUTINES").
  std::string EnvironmentName(std::string_view key) const;

  // The effective value, or nullopt when no layer has one.
  std::optional<YAML::Node> Get(std::string_view key) const;

  // Lenient getters: a value that cannot be converted counts as empty, false
  // or 0.
  std::string GetString(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  int64_t GetInt64(std::string_view key) const;
  std::vector<std::string> GetStringList(std::string_view key) const;

  // Every key with a default, a file value or a bound flag; lower case, sorted.
  std::vector<std::string> AllKeys() const;
  // A map of AllKeys() to their effective values (keys without one left out).
  YAML::Node AllSettings() const;

 private:
  Error readInConfig();
  // The environment's value of a key and the variable it came from.
  struct EnvValue {
    std::string value;
    std::string variable;
  };
  std::optional<EnvValue> envValue(const std::string& lowerKey) const;
  void readSecretFiles();
  std::string envName(const std::string& lowerKey) const;
  void noteShadowed(const std::vector<std::string>& found);
  void noteUnknownKeys(const YAML::Node& root);
  void noteUnknownItemKeys(const YAML::Node& list, const std::string& listKey);
  void note(Diagnostic::Severity severity, int line, int column, std::string message);
  void noteUnreadable(int line, int column, std::string message);

  std::string baseName_;
  std::vector<std::string> paths_;
  std::string envPrefix_;
  bool automaticEnv_ = false;
  std::map<std::string, YAML::Node> defaults_;
  std::map<std::string, YAML::Node> file_;
  std::map<std::string, std::string> flags_;
  std::map<std::string, std::pair<std::string, Secret>> secrets_;  // lower-case key -> as marked, how shown
  std::map<std::string, std::string> secretFileValues_;            // lower-case key -> the file's secret
  std::vector<SecretFile> secretFilesRead_;
  Error secretFileError_;
  std::string fileUsed_;
  Error readError_;
  std::map<std::string, std::string> spellings_;  // lower-case key -> as SetDefault was given it
  std::map<std::string, std::vector<std::string>> itemKeys_;  // lower-case list key -> item keys
  std::map<std::string, int> fileLines_;          // lower-case key -> its line in the file
  std::vector<Diagnostic> diagnostics_;
};

// The main file's loader: the defaults of every Config field, `flags` bound,
// the SecretSettings marked secret, base name "validator", read with
// readConfigFile.
Loader InitConfig(const Flags& flags = {});
// The server file's loader: the default Servers list, base name
// "node_servers", read with readConfigFile.
Loader InitServerConfig();
// Sets the search path, the "KEDRA" prefix and automatic environment lookup,
// and reads the file. It logs nothing: a failure stays with the loader
// (ReadError, Diagnostics), which goes on with defaults and environment; the
// start of a run (cli/start_up.h) says which files were read and ends on one
// that cannot be.
Loader& readConfigFile(Loader& loader);

// Decoding of a loader's effective values into a record. Field names match
// keys without regard to case; keys with no field are ignored. Errors name the
// field: "decoding 'MaxRoutines': cannot parse 'seven' as int". An
// ObfuscationKey not in UUID form is replaced by the built-in key, with a
// warning that never shows the value. A relative DropwellAPIClientPrivateKeyFile
// is made a name in $CREDENTIALS_DIRECTORY when that is set (CredentialPath).
// With `errors`, each field that fails is also listed there, with the line of
// its value when it came from the file.
Error Decode(const Loader& loader, Config& out, std::vector<FieldError>* errors = nullptr);
Error Decode(const Loader& loader, ServerConfig& out, std::vector<FieldError>* errors = nullptr);

// Points the shared logger at the destination the main loader describes
// (LogConfigFilename, Debug, LogConfigEnableLogRotation, LogConfigMaxSizeMB,
// LogConfigMaxAgeDays, LogConfigMaxFilesRetained, LogConfigUseLocalTime,
// LogConfigCompress, LogConfigFormat), "-" meaning `console`, or the file
// that kServiceLogVariable names when it is set. Returns log::Configure's
// error.
Error ConfigureLogging(const Loader& loader, log::Console console = log::Console::kStandardOutput);

// Every key of the loader with its effective value, in the form
// "map[debug:false dropwell:true ...]" (keys lower case and sorted, values as
// %v prints them). Secret values are printed as "*****" (kPasswordMask), and so
// is the password of a URL written with one ("http://user:*****@proxy:3128").
std::string AllSettingsText(const Loader& loader);

// The search directories of readConfigFile: only $VALIDATOR_CONFIG_PATH
// (expanded) when it is set and not empty, otherwise <exe dir>/../config,
// <exe dir>/config and /opt/kedra/etc. Not yet made absolute or de-duplicated.
std::vector<std::string> SearchDirectories(bool* fromEnv = nullptr);

// $NAME, ${NAME} (and so a leading $HOME) replaced by the variables' values;
// an unset variable gives the empty text.
std::string ExpandEnv(std::string_view text);
// Lexically cleaned path: no "." or empty elements, ".." resolved where it can
// be, no trailing slash ("" becomes ".").
std::string CleanPath(std::string_view path);
// CleanPath of the path made absolute against the working directory.
std::string AbsolutePath(std::string_view path);

// The directory of the running executable, symbolic links resolved. Ends the
// process with a fatal log line if it cannot be determined.
std::string ExecutableDir();
// Tests: make ExecutableDir() return `dir` instead (empty to undo).
void SetExecutableDirForTesting(std::string dir);

}  // namespace validator::config
