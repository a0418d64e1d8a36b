#pragma once
// The start-up check that the package server answers its ping, made before
// the workers of either mode start when the setting Dropwell is true.

#include <chrono>
#include <string>

#include "concurrency/exit_signal.h"
#include "config/config.h"
#include "http/client.h"

namespace validator::package {

inline constexpr std::string_view kPingPath = "/kedra/dropwell/api/v5/configuration/ping";
inline constexpr int kPingAttempts = 31;
inline constexpr std::chrono::seconds kPingPause{2};
inline constexpr std::chrono::seconds kPingTimeout{8};

// What one ping of the package server gave.
struct PingOutcome {
  enum class Kind {
    kBadUrl,    // no request could be built for `url`; `error` says why
    kNoAnswer,  // connection, TLS or time-out failure; `error` says which
    kAnswered,  // status 200
    kRefused,   // any other status, in `answer`
  };
  Kind kind = Kind::kNoAnswer;
  std::string url;  // DropwellURL + kPingPath
  std::string error;
  http::Response answer;
};

// One GET of DropwellURL + kPingPath, as configureDropwell sends it, without
// any log line.
PingOutcome PingDropwell(const config::Config& config);

// One GET of DropwellURL + kPingPath, without credentials, redirects
// followed (at most 10), 8 seconds at most. Returns 200 when the server
// answered 200 and -1 on any other outcome, each with its log line. The
// transfer servers' Proxy, Insecure and RootCertificatePaths settings do not
// apply: the system's trust store is used, and a proxy only as the
// environment names one (ProxyFromEnvironment).
int configureDropwell(const config::Config& config);

// Calls configureDropwell up to kPingAttempts times, kPingPause apart, with
// "Configuring dropwell-core service" before and "Retrying..." after every
// failed try (the last one too). The outcome does not stop the start. Ends
// early, without a further try or pause, once the exit signal is raised.
void CheckDropwell(const config::Config& config, const concurrency::ExitSignal& exitSignal);

// The proxy that the standard environment variables name for `url`:
// HTTPS_PROXY/https_proxy for https, HTTP_PROXY/http_proxy for http (upper
// case first); none for localhost and loopback addresses, and none for a
// host that NO_PROXY/no_proxy lists ("*", a host name, a domain suffix such as
// ".example.com" or "example.com", each optionally with ":port").
std::string ProxyFromEnvironment(const std::string& url);

}  // namespace validator::package
