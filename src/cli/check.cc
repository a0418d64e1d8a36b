/*
 * Reads the configuration, reviews its settings and then asks the configured servers themselves,
 * writing one line per finding and returning an exit status. RunCheck creates one Report and
 * passes it to the review functions and the probes here, so their findings add up in its two
 * counters until Finish turns them into a summary. The main configuration is decoded first,
 * because DropwellFileProcessingEnabled in it decides whether the package server or the transfer
 * servers are checked. Local review comes before network calls in both modes, and its results
 * decide which calls are made.
 */
#include "cli/check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/review.h"
#include "config/loader.h"
#include "config/value.h"
#include "http/client.h"
#include "package/assertion.h"
#include "package/private_key.h"
#include "package/token_cache.h"
#include "package/ping.h"
#include "transfer/api_client.h"

namespace validator::cli {
namespace {

// The findings so far: each is written as it is made (a server that is slow
// to answer should not hide what was found before it).
class Report : public Findings {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void Good(std::string_view where, std::string_view message) override { add("OK", where, message); }
  void Warn(std::string_view where, std::string_view message) override {
    ++warnings_;
    add("WARNING", where, message);
  }
  void Fail(std::string_view where, std::string_view message) override {
    ++errors_;
    add("ERROR", where, message);
  }

  // The summary line; the exit status.
  int Finish() {
    out_ << fmt::format("check: {} error{}, {} warning{}\n", errors_, errors_ == 1 ? "" : "s", warnings_,
                        warnings_ == 1 ? "" : "s")
         << std::flush;
    // Warnings do not affect the status: no errors and two warnings print "check: 0 errors, 2
    // warnings" and return 0, while a single error makes it 1.
    return errors_ == 0 ? 0 : 1;
  }

 private:
  void add(std::string_view severity, std::string_view where, std::string_view message) {
    out_ << severity << ' ';
    // A finding that belongs to no place passes an empty `where` and gets no stray ": " after its
    // severity.
    if (!where.empty()) out_ << where << ": ";
    out_ << message << '\n' << std::flush;
  }

  std::ostream& out_;
  int errors_ = 0;
  int warnings_ = 0;
};

// Whether the package server answers its ping; true when it does.
bool CheckPing(Report& report, const config::Loader& loader, const config::Config& config) {
  const package::PingOutcome ping = package::PingDropwell(config);
  const std::string where = PlaceOf(loader, "DropwellURL");
  // Both the URL and the error text below go through RedactUrl before they reach the output.
  const std::string url = http::RedactUrl(ping.url);
  if (ping.kind == package::PingOutcome::Kind::kAnswered) {
    report.Good(where, fmt::format("package server answers its ping at {}", url));
    return true;
  }
  // A refusal still has an answer, so its status line is the reason; otherwise the reason is the
  // error text.
  const std::string why = ping.kind == package::PingOutcome::Kind::kRefused
                              ? "answered " + ping.answer.StatusLine()
                              : http::RedactUrl(ping.error);
  // The same failed ping is an error when packages are processed through this server. In
  // transfer-server mode it is only a warning, placed at the Dropwell setting, since the cost
  // there is the wait at each start.
  if (config.DropwellFileProcessingEnabled) {
    report.Fail(where, fmt::format("package server does not answer its ping at {}: {}", url, why));
  } else {
    report.Warn(PlaceOf(loader, "Dropwell"),
                fmt::format("Dropwell is true, so every start first waits for the package server's ping "
                            "({} tries, {} s apart), which fails at {}: {}; set Dropwell: false in "
                            "transfer-server mode",
                            package::kPingAttempts, package::kPingPause.count(), url, why));
  }
  return false;
}

// One poll per server worth asking, for files that finished arriving before
// 1970: the request proves address, TLS, credentials and validator id, and no
// file can be handed out by it.
void ProbeTransferServers(Report& report, const config::Loader& loader, const config::Config& config,
                          std::vector<config::Server> servers, const std::vector<bool>& worthAsking) {
  if (servers.empty()) return;
  // `servers` is passed without a move because the loop below still reads it for its labels.
  transfer::APIClient api(config, servers, transfer::kProbeTimeouts);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    // A server not worth asking is skipped, not removed, so that `i` stays the same position in
    // `worthAsking`, in the client and in the server file's list. `worthAsking` must therefore
    // have an entry for each server.
    if (!worthAsking[i]) continue;
    const std::string where = PlaceOfItem(loader, "Servers", i);
    if (Error err = api.Probe(static_cast<int64_t>(i))) {
      report.Fail(where, fmt::format("{} does not accept the poll: {}", ServerLabel(i, servers[i]), err.Message()));
    } else {
      report.Good(where, ServerLabel(i, servers[i]) + " answers the poll");
    }
  }
}

// The token is not used for anything else.
void CheckToken(Report& report, const config::Loader& loader, const config::Config& config,
                const std::string& keyText) {
  // Findings about the key or the signing point at the key file setting; those about the server's
  // answer point at DropwellURL.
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
  // For the client id "abc" the assertion is made with "abc", "client:abc", the current time and
  // the fresh UUID.
  Result<std::string> assertion =
      package::SignAssertion(key->get(), {clientId, "client:" + clientId, std::time(nullptr), *jti});
  if (!assertion.ok()) {
    report.Fail(keyPlace, "the key does not sign: " + assertion.error().Message());
    return;
  }
  // Written before the request, so a later refusal is seen to concern the server or the client id,
  // not the ability to sign.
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
      // Only a warning, because the server did issue a token.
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
    // The answer may hold neither a token, nor a decoded refusal, nor an error; the fixed text
    // covers that last case.
    report.Fail(serverPlace, "token request failed: " +
                                 (answer.error ? answer.error.Message() : std::string("no token in the answer")));
  }
}

// Package-server mode: the settings, then whether the server answers its
// ping (whatever Dropwell says: without the server the mode does nothing)
// and issues a token.
void CheckPackageServer(Report& report, const config::Loader& loader, const config::Config& config) {
  const PackageSettings settings = ReviewPackageSettings(report, loader, config);
  // Each step needs the one before it: no ping without a URL that parses, and no token request
  // without an answered ping, a key text and a client id.
  if (!settings.urlParses) return;
  if (!CheckPing(report, loader, config)) return;
  if (settings.keyText && !config.DropwellAPIClientID.empty()) CheckToken(report, loader, config, *settings.keyText);
}

}  // namespace

int RunCheck(const config::Flags& flags, std::ostream& out) {
  Report report(out);
  const config::Loader main = config::InitConfig(flags);
  ReviewFile(report, main, "main configuration file");
  config::Config config;
  const std::set<std::string> failed = ReviewDecode(report, main, config);
  // `failed`, what ReviewDecode returned for the main configuration, is handed on so that the
  // settings review can take it into account.
  ReviewSettings(report, main, config, failed);
  ReviewScript(report, main, config);

  if (config.DropwellFileProcessingEnabled) {
    CheckPackageServer(report, main, config);
  } else {
    const config::Loader serverLoader = config::InitServerConfig();
    ReviewFile(report, serverLoader, "server file");
    config::ServerConfig servers;
    ReviewDecode(report, serverLoader, servers);
    ReviewTransferSettings(report, main, config);
    const std::vector<bool> worthAsking = ReviewTransferServers(report, serverLoader, servers.Servers);
    // The list is moved only here, after ReviewTransferServers has read it; `servers.Servers` must
    // not be used afterwards.
    ProbeTransferServers(report, serverLoader, config, std::move(servers.Servers), worthAsking);
    // File processing is off in this branch, so a ping that fails here adds a warning and leaves
    // the exit status alone.
    if (config.Dropwell) CheckPing(report, main, config);
  }
  return report.Finish();
}

}  // namespace validator::cli
