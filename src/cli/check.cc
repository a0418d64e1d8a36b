#include "cli/check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <lua.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/loader.h"
#include "config/records.h"
#include "config/value.h"
#include "http/client.h"
#include "lua/lua_state.h"
#include "metrics/metrics_server.h"
#include "obfuscation/obfuscation.h"
#include "package/assertion.h"
#include "package/private_key.h"
#include "package/token_cache.h"
#include "pipeline/dropwell_ping.h"
#include "script/lua_worker.h"
#include "transfer/api_client.h"
#include "util/posix.h"

namespace validator::cli {
namespace {

// The findings so far: each is written as it is made (a server that is slow
// to answer should not hide what was found before it).
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Good(std::string_view where, std::string_view message) { add("OK", where, message); }
  void Warn(std::string_view where, std::string_view message) {
    ++warnings_;
    add("WARNING", where, message);
  }
  void Fail(std::string_view where, std::string_view message) {
    ++errors_;
    add("ERROR", where, message);
  }

  // The summary line; the exit status.
  int Finish() {
    out_ << fmt::format("check: {} error{}, {} warning{}\n", errors_, errors_ == 1 ? "" : "s", warnings_,
                        warnings_ == 1 ? "" : "s")
         << std::flush;
    return errors_ == 0 ? 0 : 1;
  }

 private:
  void add(std::string_view severity, std::string_view where, std::string_view message) {
    out_ << severity << ' ';
    if (!where.empty()) out_ << where << ": ";
    out_ << message << '\n' << std::flush;
  }

  std::ostream& out_;
  int errors_ = 0;
  int warnings_ = 0;
};

std::string At(std::string_view file, int line = 0, int column = 0) {
  std::string place(file);
  if (line > 0) place += fmt::format(":{}", line);
  if (line > 0 && column > 0) place += fmt::format(":{}", column);
  return place;
}

// Where the effective value of `key` comes from: "file:line", the
// environment variable or "command line"; for a default, the file read.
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

// Item `index` of the list `key`: its line when the list came from the file.
std::string PlaceOfItem(const config::Loader& loader, std::string_view key, std::size_t index) {
  const config::Origin origin = loader.OriginOf(key);
  const std::optional<YAML::Node> list = loader.Get(key);
  if (origin.layer == config::Origin::Layer::kFile && list && list->IsSequence() && index < list->size()) {
    return At(origin.name, (*list)[index].Mark().line + 1);
  }
  return origin.layer == config::Origin::Layer::kDefault ? std::string() : PlaceOf(loader, key);
}

// ---- files and keys -----------------------------------------------------------

// The file read and everything the loader noticed on the way.
void CheckFile(Report& report, const config::Loader& loader, std::string_view role) {
  if (!loader.ConfigFileUsed().empty() && loader.ReadError().ok()) {
    report.Good(loader.ConfigFileUsed(), fmt::format("read as the {}", role));
  }
  for (const config::Diagnostic& d : loader.Diagnostics()) {
    const std::string where = At(d.file, d.line, d.column);
    if (d.severity == config::Diagnostic::Severity::kError) {
      report.Fail(where, d.message);
    } else {
      report.Warn(where, d.message);
    }
  }
}

// Decodes with every field's error reported; returns the fields that failed
// (they keep their defaults, which later checks should not judge).
template <class Record>
std::set<std::string> DecodeReported(Report& report, const config::Loader& loader, Record& out) {
  std::vector<config::FieldError> errors;
  config::Decode(loader, out, &errors);
  std::set<std::string> failed;
  for (const config::FieldError& e : errors) {
    const std::string where =
        e.line > 0 ? At(loader.ConfigFileUsed(), e.line) : PlaceOf(loader, e.field.substr(0, e.field.find('[')));
    report.Fail(where, fmt::format("{}: {}", e.field, e.message));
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
};

constexpr Bound kBounds[] = {
    {"MaxRoutines", &config::Config::MaxRoutines, 1, true, "no script worker would run and no file be validated"},
    {"FileQueueLimit", &config::Config::FileQueueLimit, 0, true, "0 asks for no limit; a negative limit means nothing"},
    {"FileWait", &config::Config::FileWait, 0, true,
     "the cut-off would lie in the future, so files still arriving would be offered"},
    {"UpdateBatchSize", &config::Config::UpdateBatchSize, 1, false, "every verdict is sent on its own"},
    {"UpdateMaxInterval", &config::Config::UpdateMaxInterval, 1, false,
     "no timed sends: a verdict waits until its batch is full or the run stops"},
    {"LogConfigMaxSizeMB", &config::Config::LogConfigMaxSizeMB, 0, true, "a size cannot be negative"},
    {"LogConfigMaxFilesRetained", &config::Config::LogConfigMaxFilesRetained, 0, true,
     "a number of files cannot be negative"},
    {"LogConfigMaxAgeDays", &config::Config::LogConfigMaxAgeDays, 0, true, "an age cannot be negative"},
    {"StatsInterval", &config::Config::StatsInterval, 0, false, "no stats line is written, as with 0"},
    {"HealthWindow", &config::Config::HealthWindow, 1, false, "the window is taken as 1 second"},
};

bool IsRelative(const std::string& path) { return !path.empty() && path.front() != '/'; }

// A path that the daemon opens later: relative paths depend on the working
// directory, which for the installed service is not the one check runs in.
void WarnIfRelative(Report& report, const config::Loader& loader, std::string_view key, const std::string& path) {
  if (IsRelative(path)) {
    report.Warn(PlaceOf(loader, key), fmt::format("{} {} is relative: it is taken from the working directory, "
                                                  "which for the installed service is /",
                                                  key, config::Quote(path)));
  }
}

void CheckSettings(Report& report, const config::Loader& loader, const config::Config& config,
                   const std::set<std::string>& failed) {
  for (const Bound& b : kBounds) {
    const int64_t value = config.*(b.field);
    if (failed.count(std::string(b.key)) > 0 || value >= b.min) continue;
    const std::string message = fmt::format("{} is {}; it should be at least {}: {}", b.key, value, b.min, b.what);
    if (b.fatal) {
      report.Fail(PlaceOf(loader, b.key), message);
    } else {
      report.Warn(PlaceOf(loader, b.key), message);
    }
  }
  if (!config.MetricsAddress.empty() && failed.count("MetricsAddress") == 0) {
    if (Error err = metrics::CheckAddress(config.MetricsAddress)) {
      report.Fail(PlaceOf(loader, "MetricsAddress"), err.Message());
    }
  }
  if (config.LogConfigFormat != "text" && config.LogConfigFormat != "json") {
    report.Fail(PlaceOf(loader, "LogConfigFormat"),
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
      report.Fail(PlaceOf(loader, "LogConfigFilename"),
                  fmt::format("log file {} cannot be written: {}: {}", config::Quote(file), tested, ErrnoText(errno)));
    }
  }
  if (config.ValidatorID.empty()) {
    report.Fail(PlaceOf(loader, "ValidatorID"), "ValidatorID is empty (and the host name could not be read)");
  }
  if (config.ObfuscationKey != loader.GetString("ObfuscationKey")) {
    report.Warn(PlaceOf(loader, "ObfuscationKey"),
                "ObfuscationKey is not 36 characters in UUID form: the built-in key is used");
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

// Compiles the script as the workers load it (the same wrapper, so the same
// messages and line numbers), in a fresh state, without running any of it.
void CheckScript(Report& report, const config::Loader& loader, const config::Config& config) {
  const std::string& path = config.LuaFilePath;
  if (path.empty()) {
    report.Fail(PlaceOf(loader, "LuaFilePath"), "LuaFilePath is empty: there is no script to run");
    return;
  }
  WarnIfRelative(report, loader, "LuaFilePath", path);
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    report.Fail(PlaceOf(loader, "LuaFilePath"), fmt::format("script cannot be read: {}", text.error().Message()));
    return;
  }
  Result<lua::LuaState> state = lua::LuaState::New();
  if (!state.ok()) {
    report.Fail(path, state.error().Message());
    return;
  }
  std::string wrapped;
  wrapped.append(script::kMainPrefix).append(*text).append(script::kMainSuffix);
  const std::string chunkName = "@" + path;
  lua_State* L = state->get();
  if (luaL_loadbuffer(L, wrapped.data(), wrapped.size(), chunkName.c_str()) == 0) {
    report.Good(path, "script compiles");
    return;
  }
  const std::string message = lua::TextForm(L, -1);
  int line = 0;
  std::string detail;
  if (SplitLuaMessage(message, line, detail)) {
    report.Fail(At(path, line), "script does not compile: " + detail);
  } else {
    report.Fail(path, "script does not compile: " + message);
  }
}

// ---- the servers --------------------------------------------------------------------

// Whether the package server answers its ping; true when it does.
bool CheckPing(Report& report, const config::Loader& loader, const config::Config& config) {
  const pipeline::PingOutcome ping = pipeline::PingDropwell(config);
  const std::string where = PlaceOf(loader, "DropwellURL");
  const std::string url = http::RedactUrl(ping.url);
  if (ping.kind == pipeline::PingOutcome::Kind::kAnswered) {
    report.Good(where, fmt::format("package server answers its ping at {}", url));
    return true;
  }
  const std::string why = ping.kind == pipeline::PingOutcome::Kind::kRefused
                              ? "answered " + ping.answer.StatusLine()
                              : http::RedactUrl(ping.error);
  if (config.DropwellFileProcessingEnabled) {
    report.Fail(where, fmt::format("package server does not answer its ping at {}: {}", url, why));
  } else {
    report.Warn(PlaceOf(loader, "Dropwell"),
                fmt::format("Dropwell is true, so every start first waits for the package server's ping "
                            "({} tries, {} s apart), which fails at {}: {}; set Dropwell: false in "
                            "transfer-server mode",
                            pipeline::kPingAttempts, pipeline::kPingPause.count(), url, why));
  }
  return false;
}

void CheckTransferSettings(Report& report, const config::Loader& loader, const config::Config& config) {
  if (config.Insecure) {
    report.Warn(PlaceOf(loader, "Insecure"), "Insecure is true: the transfer servers' certificates are not verified");
  }
  if (!config.Proxy.empty()) {
    if (Error err = http::CheckProxyUrl(config.Proxy)) {
      report.Fail(PlaceOf(loader, "Proxy"), "Proxy does not parse, so requests would go direct: " + err.Message());
    }
  }
  for (const std::string& path : config.RootCertificatePaths) {
    Result<std::string> pem = ReadFile(path);
    if (!pem.ok()) {
      report.Fail(PlaceOf(loader, "RootCertificatePaths"),
                  fmt::format("root certificate file cannot be read: {}", pem.error().Message()));
    } else if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      report.Fail(PlaceOf(loader, "RootCertificatePaths"),
                  fmt::format("root certificate file {} holds no PEM certificate", config::Quote(path)));
    }
  }
}

// How a server's credentials are written; false when they cannot work.
bool CheckCredentials(Report& report, const std::string& where, const config::Server& server) {
  const bool hasPass = !server.Pass.empty();
  const bool hasObfuscated = !server.ObfuscatedPass.empty();
  if (hasPass && hasObfuscated) {
    report.Warn(where, "both Pass and ObfuscatedPass are set: Pass is used");
  } else if (!hasPass && !hasObfuscated) {
    if (server.User.empty()) {
      report.Warn(where, "neither Pass nor ObfuscatedPass: requests go without credentials");
    } else {
      report.Fail(where, "User is set but neither Pass nor ObfuscatedPass: requests go without credentials");
      return false;
    }
  }
  if (!hasPass && hasObfuscated && !obfuscation::IsHex(server.ObfuscatedPass)) {
    report.Fail(where, "ObfuscatedPass is not hexadecimal: it gives the empty password");
    return false;
  }
  if ((hasPass || hasObfuscated) && server.User.empty()) {
    report.Warn(where, "a password without User: requests go without credentials");
  }
  return true;
}

std::string ServerLabel(std::size_t position, const config::Server& server) {
  return fmt::format("server {} {} ({})", position, config::Quote(server.Name), http::RedactUrl(server.URL));
}

void CheckTransferServers(Report& report, const config::Loader& loader, const config::Config& config,
                          std::vector<config::Server> servers) {
  if (servers.empty()) {
    report.Fail(PlaceOf(loader, "Servers"), "no transfer server is configured: nothing would be validated");
    return;
  }
  // Without a file, or with one that could not be read, the loader's lines
  // have said so already.
  if (loader.OriginOf("Servers").layer == config::Origin::Layer::kDefault && !loader.ConfigFileUsed().empty() &&
      loader.ReadError().ok()) {
    report.Warn(loader.ConfigFileUsed(), "no Servers key: the default server is used");
  }
  std::vector<bool> reachable(servers.size(), true);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const config::Server& server = servers[i];
    const std::string where = PlaceOfItem(loader, "Servers", i);
    if (Error err = http::CheckRequestUrl(server.URL)) {
      report.Fail(where, fmt::format("{}: URL does not parse: {}", ServerLabel(i, server), err.Message()));
      reachable[i] = false;
      continue;
    }
    if (!CheckCredentials(report, where + ": " + ServerLabel(i, server), server)) continue;
    const bool sendsPassword = !server.User.empty() && (!server.Pass.empty() || !server.ObfuscatedPass.empty());
    if (sendsPassword && server.URL.rfind("https", 0) != 0) {
      report.Warn(where, ServerLabel(i, server) + ": the password goes over plain HTTP");
    }
  }
  // One poll per server, for files that finished arriving before 1970: the
  // request proves address, TLS, credentials and validator id, and no file
  // can be handed out by it.
  transfer::APIClient api(config, servers, transfer::kProbeTimeouts);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!reachable[i]) continue;
    const std::string where = PlaceOfItem(loader, "Servers", i);
    if (Error err = api.Probe(static_cast<int64_t>(i))) {
      report.Fail(where, fmt::format("{} does not accept the poll: {}", ServerLabel(i, servers[i]), err.Message()));
    } else {
      report.Good(where, ServerLabel(i, servers[i]) + " answers the poll");
    }
  }
}

// Whether the key signs an assertion, and whether the package server issues
// a token for it: the exchange that every package-server call starts with.
// The token is not used for anything else.
void CheckToken(Report& report, const config::Loader& loader, const config::Config& config,
                const std::string& keyText) {
  const std::string keyPlace = PlaceOf(loader, "DropwellAPIClientPrivateKeyFile");
  Result<package::EvpPkey> key = package::ParseRsaPrivateKey(keyText);
  if (!key.ok()) {
    report.Fail(keyPlace, "key file holds no key that can sign: " + key.error().Message());
    return;
  }
  Result<std::string> jti = package::NewUuidV4();
  if (!jti.ok()) {
    report.Fail(keyPlace, "no assertion can be made: " + jti.error().Message());
    return;
  }
  const std::string& clientId = config.DropwellAPIClientID;
  Result<std::string> assertion =
      package::SignAssertion(key->get(), {clientId, "client:" + clientId, std::time(nullptr), *jti});
  if (!assertion.ok()) {
    report.Fail(keyPlace, "the key does not sign: " + assertion.error().Message());
    return;
  }
  report.Good(keyPlace, package::KeyTypeName(key->get()) + " key signs an assertion");

  const std::string serverPlace = PlaceOf(loader, "DropwellURL");
  const package::TokenAnswer answer =
      package::PostTokenRequest(config, {clientId, std::string(package::JWTGrantType), *assertion});
  if (answer.token) {
    if (answer.token->AccessToken.empty()) {
      report.Fail(serverPlace, "the package server's token answer holds no access_token");
    } else if (Result<std::chrono::system_clock::time_point> expiry =
                   package::ParseExpirationDate(answer.token->ExpirationDate);
               !expiry.ok()) {
      report.Warn(serverPlace, "the token's expiration_date does not read as expected, so every call would fetch "
                               "a new token: " + expiry.error().Message());
    } else {
      report.Good(serverPlace, fmt::format("package server issues a token to client {}", config::Quote(clientId)));
    }
  } else if (answer.authError) {
    report.Fail(serverPlace,
                fmt::format("package server refuses a token to client {}: {} {}", config::Quote(clientId),
                            answer.authError->Error, answer.authError->ErrorDescription));
  } else {
    report.Fail(serverPlace, "token request failed: " +
                                 (answer.error ? answer.error.Message() : std::string("no token in the answer")));
  }
}

// Package-server mode: the settings, then whether the server answers its
// ping (whatever Dropwell says: without the server the mode does nothing)
// and issues a token.
void CheckPackageServer(Report& report, const config::Loader& loader, const config::Config& config) {
  const Error badUrl = http::CheckRequestUrl(config.DropwellURL);
  if (badUrl) report.Fail(PlaceOf(loader, "DropwellURL"), "DropwellURL does not parse: " + badUrl.Message());
  if (config.DropwellAPIClientID.empty()) {
    report.Fail(PlaceOf(loader, "DropwellAPIClientID"), "DropwellAPIClientID is empty");
  }
  const std::string& keyFile = config.DropwellAPIClientPrivateKeyFile;
  std::optional<std::string> keyText;
  if (keyFile.empty()) {
    report.Fail(PlaceOf(loader, "DropwellAPIClientPrivateKeyFile"), "DropwellAPIClientPrivateKeyFile is empty");
  } else {
    WarnIfRelative(report, loader, "DropwellAPIClientPrivateKeyFile", keyFile);
    if (Result<std::string> key = ReadFile(keyFile); !key.ok()) {
      report.Fail(PlaceOf(loader, "DropwellAPIClientPrivateKeyFile"),
                  "key file cannot be read: " + key.error().Message());
    } else {
      keyText = std::move(key).value();
    }
  }
  if (badUrl) return;
  if (!CheckPing(report, loader, config)) return;
  if (keyText && !config.DropwellAPIClientID.empty()) CheckToken(report, loader, config, *keyText);
}

}  // namespace

int RunCheck(const config::Flags& flags, std::ostream& out) {
  Report report(out);
  const config::Loader main = config::InitConfig(flags);
  CheckFile(report, main, "main configuration file");
  config::Config config;
  const std::set<std::string> failed = DecodeReported(report, main, config);
  CheckSettings(report, main, config, failed);
  CheckScript(report, main, config);

  if (config.DropwellFileProcessingEnabled) {
    CheckPackageServer(report, main, config);
  } else {
    const config::Loader serverLoader = config::InitServerConfig();
    CheckFile(report, serverLoader, "server file");
    config::ServerConfig servers;
    DecodeReported(report, serverLoader, servers);
    CheckTransferSettings(report, main, config);
    CheckTransferServers(report, serverLoader, config, std::move(servers.Servers));
    if (config.Dropwell) CheckPing(report, main, config);
  }
  return report.Finish();
}

}  // namespace validator::cli
