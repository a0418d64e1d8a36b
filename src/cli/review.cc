#include "cli/review.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <regex>

#include "cli/command_tree.h"
#include "config/records.h"
#include "config/value.h"
#include "http/client.h"
#include "metrics/metrics_server.h"
#include "obfuscation/obfuscation.h"
#include "script/script_source.h"
#include "util/posix.h"

namespace validator::cli {

std::string At(std::string_view file, int line, int column) {
  std::string place(file);
  if (line > 0) place += fmt::format(":{}", line);
  if (line > 0 && column > 0) place += fmt::format(":{}", column);
  return place;
}

std::string PlaceOf(const config::Loader& loader, std::string_view key) {
  const config::Origin origin = loader.OriginOf(key);
  switch (origin.layer) {
    case config::Origin::Layer::kFlag:
      return "command line";
    case config::Origin::Layer::kEnvironment:
      return origin.name;
    case config::Origin::Layer::kFile:
      return At(origin.name, origin.line);
    case config::Origin::Layer::kDefault:
    case config::Origin::Layer::kNone:
      break;
  }
  // Not set anywhere: the file where it would belong, if there is one.
  return loader.ConfigFileUsed();
}

std::string PlaceOfItem(const config::Loader& loader, std::string_view key, std::size_t index) {
  const config::Origin origin = loader.OriginOf(key);
  const std::optional<YAML::Node> list = loader.Get(key);
  if (origin.layer == config::Origin::Layer::kFile && list && list->IsSequence() && index < list->size()) {
    return At(origin.name, (*list)[index].Mark().line + 1);
  }
  return origin.layer == config::Origin::Layer::kDefault ? std::string() : PlaceOf(loader, key);
}

std::string SourcesOf(const config::Loader& loader, std::string_view key) {
  const std::string file =
      loader.ConfigFileUsed().empty() ? "validator.yaml (none was found)" : loader.ConfigFileUsed();
  const std::string env = loader.EnvironmentName(key);
  for (const auto& [flagKey, flag] : kFlagKeys) {
    if (flagKey == key) return fmt::format("set {} in {}, {} or --{}", key, file, env, flag);
  }
  return fmt::format("set {} in {} or {}", key, file, env);
}

namespace {

template <class Record>
std::set<std::string> DecodeReported(Findings& findings, const config::Loader& loader, Record& out) {
  std::vector<config::FieldError> errors;
  config::Decode(loader, out, &errors);
  std::set<std::string> failed;
  for (const config::FieldError& e : errors) {
    const std::string where =
        e.line > 0 ? At(loader.ConfigFileUsed(), e.line) : PlaceOf(loader, e.field.substr(0, e.field.find('[')));
    findings.Fail(where, fmt::format("{}: {}", e.field, e.message));
    failed.insert(e.field.substr(0, e.field.find('[')));
  }
  return failed;
}

// ---- settings of the main file --------------------------------------------------

struct Bound {
  std::string_view key;
  int64_t config::Config::*field;
  int64_t min;
  bool fatal;              // an error, else a warning
  std::string_view what;   // what a smaller value does
  int64_t max = std::numeric_limits<int64_t>::max();  // beyond it: an error
  std::string_view whatAbove = {};                     // what a larger value does
};

constexpr Bound kBounds[] = {
    {"MaxRoutines", &config::Config::MaxRoutines, 1, true, "no script worker would run and no file be validated",
     config::kMaxRoutinesLimit, "every worker is a thread with a Lua state of its own"},
    {"FileQueueLimit", &config::Config::FileQueueLimit, 0, true, "0 asks for no limit; a negative limit means nothing"},
    {"FileWait", &config::Config::FileWait, 0, true,
     "the cut-off would lie in the future, so files still arriving would be offered"},
    {"UpdateBatchSize", &config::Config::UpdateBatchSize, 1, false, "every verdict is sent on its own"},
    {"UpdateMaxInterval", &config::Config::UpdateMaxInterval, 1, false,
     "no timed sends: a verdict waits until its batch is full or the run stops"},
    {"ReportWindow", &config::Config::ReportWindow, 1, false,
     "package-server mode: a verdict waits until its batch is full or the run stops"},
    {"LogConfigMaxSizeMB", &config::Config::LogConfigMaxSizeMB, 0, true, "a size cannot be negative"},
    {"LogConfigMaxFilesRetained", &config::Config::LogConfigMaxFilesRetained, 0, true,
     "a number of files cannot be negative"},
    {"LogConfigMaxAgeDays", &config::Config::LogConfigMaxAgeDays, 0, true, "an age cannot be negative"},
    {"StatsInterval", &config::Config::StatsInterval, 0, false, "no stats line is written, as with 0"},
    {"HealthWindow", &config::Config::HealthWindow, 1, false, "the window is taken as 1 second"},
    {"ScriptTimeout", &config::Config::ScriptTimeout, 0, true, "0 asks for no limit; a negative limit means nothing"},
    {"StopGrace", &config::Config::StopGrace, 0, true, "0 asks for no grace; a negative grace means nothing"},
    {"ScriptMemoryLimit", &config::Config::ScriptMemoryLimit, 0, true,
     "0 asks for no limit; a negative limit means nothing"},
    {"MaxUndelivered", &config::Config::MaxUndelivered, 0, false,
     "the bound is taken as 0: max(10 x UpdateBatchSize, 1000) verdicts"},
};

bool IsRelative(const std::string& path) { return !path.empty() && path.front() != '/'; }

// A path that the daemon opens later: relative paths depend on the working
// directory, which for the installed service is not the one check runs in.
void WarnIfRelative(Findings& findings, const config::Loader& loader, std::string_view key, const std::string& path) {
  if (IsRelative(path)) {
    findings.Warn(PlaceOf(loader, key), fmt::format("{} {} is relative: it is taken from the working directory, "
                                                  "which for the installed service is /",
                                                  key, config::Quote(path)));
  }
}

// ---- the script -------------------------------------------------------------------

// Lua's compile message "<chunk>:<line>: <text>" split into its line and text.
bool SplitLuaMessage(const std::string& message, int& line, std::string& text) {
  static const std::regex kLocated("^.*?:([0-9]+): (.*)$");
  std::smatch m;
  if (!std::regex_match(message, m, kLocated)) return false;
  line = std::stoi(m[1].str());
  text = m[2].str();
  return true;
}

// A server's PassFile, read into its Pass as a run reads it; false when it
// cannot be read.
bool ReadPassFile(Findings& findings, const std::string& where, config::Server& server) {
  std::vector<std::string_view> ignored;
  if (!server.Pass.empty()) ignored.push_back("Pass");
  if (!server.ObfuscatedPass.empty()) ignored.push_back("ObfuscatedPass");
  if (!ignored.empty()) {
    findings.Warn(where, fmt::format("PassFile and {} are set: PassFile is used", fmt::join(ignored, " and ")));
  }
  Result<std::string> pass = config::ReadSecretFile(server.PassFile);
  if (!pass.ok()) {
    findings.Fail(where, "PassFile cannot be read: " + pass.error().Message());
    return false;
  }
  const std::string path = config::CredentialPath(server.PassFile);
  if (std::string exposed = config::ExposedSecretWarning(path); !exposed.empty()) findings.Warn(where, exposed);
  if (pass->empty()) {
    findings.Warn(where, fmt::format("PassFile {} is empty: the password is empty", path));
  } else {
    findings.Good(where, fmt::format("password read from PassFile {}", path));
  }
  server.Pass = std::move(pass).value();
  server.ObfuscatedPass.clear();
  return true;
}

// Whether `url` has a user part ("https://user:password@host/").
bool UrlCarriesUser(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = url.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos;
}

// How a server's credentials are written; false when they cannot work.
bool CheckCredentials(Findings& findings, const std::string& where, config::Server& server) {
  if (!server.PassFile.empty() && !ReadPassFile(findings, where, server)) return false;
  const bool hasPass = !server.Pass.empty() || !server.PassFile.empty();
  const bool hasObfuscated = !server.ObfuscatedPass.empty();
  if (hasPass && hasObfuscated) {
    findings.Warn(where, "both Pass and ObfuscatedPass are set: Pass is used");
  } else if (!hasPass && !hasObfuscated) {
    if (server.User.empty() && UrlCarriesUser(server.URL)) {
      // curl takes them from the URL when no User is set.
      findings.Good(where, "no User and no password: requests carry the user and password written in the URL");
    } else if (server.User.empty()) {
      // A server without a login needs no password.
      findings.Good(where, "no User and no password: requests go without credentials");
    } else {
      findings.Fail(where,
                    "User is set but none of Pass, ObfuscatedPass and PassFile: requests go without credentials");
      return false;
    }
  }
  if (!hasPass && hasObfuscated && !obfuscation::IsHex(server.ObfuscatedPass)) {
    findings.Fail(where, "ObfuscatedPass is not hexadecimal: it gives the empty password");
    return false;
  }
  if ((hasPass || hasObfuscated) && server.User.empty()) {
    findings.Warn(where, "a password without User: requests go without credentials");
  }
  return true;
}

}  // namespace

void ReviewFile(Findings& findings, const config::Loader& loader, std::string_view role, FileReview review) {
  if (!loader.ConfigFileUsed().empty() && loader.ReadError().ok()) {
    findings.Good(loader.ConfigFileUsed(), fmt::format("read as the {}", role));
  }
  const bool check = review == FileReview::kCheck;
  for (const config::Loader::SecretFile& secret : loader.SecretFilesRead()) {
    findings.Good(secret.variable, fmt::format("{} read from {}", secret.key, secret.path));
  }
  for (const config::Diagnostic& d : loader.Diagnostics()) {
    if (!check && d.file.empty()) continue;  // no file found
    const std::string where = At(d.file, d.line, d.column);
    if (d.unreadable || (check && d.severity == config::Diagnostic::Severity::kError)) {
      findings.Fail(where, d.message);
    } else {
      findings.Warn(where, d.message);
    }
  }
}

std::set<std::string> ReviewDecode(Findings& findings, const config::Loader& loader, config::Config& out) {
  return DecodeReported(findings, loader, out);
}

std::set<std::string> ReviewDecode(Findings& findings, const config::Loader& loader, config::ServerConfig& out) {
  return DecodeReported(findings, loader, out);
}

void ReviewSettings(Findings& findings, const config::Loader& loader, const config::Config& config,
                   const std::set<std::string>& failed) {
  for (const Bound& b : kBounds) {
    const int64_t value = config.*(b.field);
    if (failed.count(std::string(b.key)) > 0 || (value >= b.min && value <= b.max)) continue;
    if (value > b.max) {
      findings.Fail(PlaceOf(loader, b.key),
                    fmt::format("{} is {}; it should be at most {}: {}", b.key, value, b.max, b.whatAbove));
      continue;
    }
    const std::string message = fmt::format("{} is {}; it should be at least {}: {}", b.key, value, b.min, b.what);
    if (b.fatal) {
      findings.Fail(PlaceOf(loader, b.key), message);
    } else {
      findings.Warn(PlaceOf(loader, b.key), message);
    }
  }
  if (!config.MetricsAddress.empty() && failed.count("MetricsAddress") == 0) {
    if (Error err = metrics::CheckAddress(config.MetricsAddress)) {
      findings.Fail(PlaceOf(loader, "MetricsAddress"), err.Message());
    }
  }
  if (config.LogConfigFormat != "text" && config.LogConfigFormat != "json") {
    findings.Fail(PlaceOf(loader, "LogConfigFormat"),
                fmt::format("LogConfigFormat {} is neither \"text\" nor \"json\": the log is written as text",
                            config::Quote(config.LogConfigFormat)));
  }
  if (config.LogConfigFilename != "-") {
    // What the run would open, tested without creating or touching anything.
    const std::string& file = config.LogConfigFilename;
    const auto slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const bool exists = ::access(file.c_str(), F_OK) == 0;
    const std::string& tested = exists ? file : dir;
    if (::access(tested.c_str(), W_OK) != 0) {
      findings.Fail(PlaceOf(loader, "LogConfigFilename"),
                  fmt::format("log file {} cannot be written: {}: {}", config::Quote(file), tested, ErrnoText(errno)));
    }
  }
  if (config.ValidatorID.empty()) {
    findings.Fail(PlaceOf(loader, "ValidatorID"), "ValidatorID is empty (and the host name could not be read)");
  }
  if (config.ObfuscationKey != loader.GetString("ObfuscationKey")) {
    findings.Warn(PlaceOf(loader, "ObfuscationKey"),
                "ObfuscationKey is not 36 characters in UUID form: the built-in key is used");
  }
}

void ReviewScript(Findings& findings, const config::Loader& loader, const config::Config& config) {
  const std::string& path = config.LuaFilePath;
  if (path.empty()) {
    findings.Fail(PlaceOf(loader, "LuaFilePath"),
                  "LuaFilePath is empty: there is no script to run; " + SourcesOf(loader, "LuaFilePath"));
    return;
  }
  WarnIfRelative(findings, loader, "LuaFilePath", path);
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    findings.Fail(PlaceOf(loader, "LuaFilePath"), fmt::format("script cannot be read: {}", text.error().Message()));
    return;
  }
  const Error err = script::CompileError(*text, path);
  if (!err) {
    findings.Good(path, "script compiles");
    return;
  }
  int line = 0;
  std::string detail;
  if (SplitLuaMessage(err.Message(), line, detail)) {
    findings.Fail(At(path, line), "script does not compile: " + detail);
  } else {
    findings.Fail(path, "script does not compile: " + err.Message());
  }
}

PackageSettings ReviewPackageSettings(Findings& findings, const config::Loader& loader, const config::Config& config) {
  PackageSettings out;
  const Error badUrl = http::CheckRequestUrl(config.DropwellURL);
  if (badUrl) {
    findings.Fail(PlaceOf(loader, "DropwellURL"),
                  config.DropwellURL.empty()
                      ? "DropwellURL is empty: the package server cannot be reached; " + SourcesOf(loader, "DropwellURL")
                      : "DropwellURL does not parse: " + badUrl.Message());
  }
  out.urlParses = !badUrl;
  if (config.DropwellAPIClientID.empty()) {
    findings.Fail(PlaceOf(loader, "DropwellAPIClientID"),
                  "DropwellAPIClientID is empty: the package server issues no token without it; " +
                      SourcesOf(loader, "DropwellAPIClientID"));
  }
  const std::string& keyFile = config.DropwellAPIClientPrivateKeyFile;
  if (keyFile.empty()) {
    findings.Fail(PlaceOf(loader, "DropwellAPIClientPrivateKeyFile"),
                  "DropwellAPIClientPrivateKeyFile is empty: no token can be asked for without the client's key; " +
                      SourcesOf(loader, "DropwellAPIClientPrivateKeyFile"));
    return out;
  }
  WarnIfRelative(findings, loader, "DropwellAPIClientPrivateKeyFile", keyFile);
  if (Result<std::string> key = ReadFile(keyFile); !key.ok()) {
    findings.Fail(PlaceOf(loader, "DropwellAPIClientPrivateKeyFile"),
                  "the key file of DropwellAPIClientPrivateKeyFile cannot be read: " + key.error().Message());
  } else {
    out.keyText = std::move(key).value();
    if (std::string exposed = config::ExposedSecretWarning(keyFile); !exposed.empty()) {
      findings.Warn(PlaceOf(loader, "DropwellAPIClientPrivateKeyFile"), exposed);
    }
  }
  return out;
}

void ReviewTransferSettings(Findings& findings, const config::Loader& loader, const config::Config& config) {
  if (config.Insecure) {
    findings.Warn(PlaceOf(loader, "Insecure"), "Insecure is true: the transfer servers' certificates are not verified");
  }
  if (!config.Proxy.empty()) {
    if (Error err = http::CheckProxyUrl(config.Proxy)) {
      findings.Fail(PlaceOf(loader, "Proxy"), "Proxy does not parse, so requests would go direct: " + err.Message());
    }
  }
  for (const std::string& path : config.RootCertificatePaths) {
    Result<std::string> pem = ReadFile(path);
    if (!pem.ok()) {
      findings.Fail(PlaceOf(loader, "RootCertificatePaths"),
                  fmt::format("root certificate file cannot be read: {}", pem.error().Message()));
    } else if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      findings.Fail(PlaceOf(loader, "RootCertificatePaths"),
                  fmt::format("root certificate file {} holds no PEM certificate", config::Quote(path)));
    }
  }
}

std::string ServerLabel(std::size_t position, const config::Server& server) {
  return fmt::format("server {} {} ({})", position, config::Quote(server.Name), http::RedactUrl(server.URL));
}

std::vector<bool> ReviewTransferServers(Findings& findings, const config::Loader& loader,
                                        std::vector<config::Server>& servers) {
  if (servers.empty()) {
    findings.Fail(PlaceOf(loader, "Servers"), "no transfer server is configured: nothing would be validated");
    return {};
  }
  // Without a file, or with one that could not be read, the loader's lines
  // have said so already.
  if (loader.OriginOf("Servers").layer == config::Origin::Layer::kDefault && !loader.ConfigFileUsed().empty() &&
      loader.ReadError().ok()) {
    findings.Warn(loader.ConfigFileUsed(), "no Servers key: the default server is used");
  }
  std::vector<bool> reachable(servers.size(), true);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    config::Server& server = servers[i];
    const std::string where = PlaceOfItem(loader, "Servers", i);
    if (Error err = http::CheckRequestUrl(server.URL)) {
      findings.Fail(where, fmt::format("{}: URL does not parse: {}", ServerLabel(i, server), err.Message()));
      reachable[i] = false;
      continue;
    }
    if (!CheckCredentials(findings, where + ": " + ServerLabel(i, server), server)) {
      // Without its password the poll would only be refused.
      if (!server.PassFile.empty()) reachable[i] = false;
      continue;
    }
    const bool sendsPassword = !server.User.empty() && (!server.Pass.empty() || !server.ObfuscatedPass.empty());
    if (sendsPassword && server.URL.rfind("https", 0) != 0) {
      findings.Warn(where, ServerLabel(i, server) + ": the password goes over plain HTTP");
    }
  }
  return reachable;
}

}  // namespace validator::cli
