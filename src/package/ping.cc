#include "package/ping.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "http/client.h"
#include "log/log.h"
#include "util/redact.h"

namespace validator::package {
namespace {

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets
  std::string port;    // as written, or the scheme's default
};

// Enough of a URL for choosing a proxy: scheme, host and port.
UrlParts SplitUrl(const std::string& url) {
  UrlParts parts;
  std::size_t sep = url.find("://");
  if (sep == std::string::npos) return parts;
  parts.scheme = Lower(url.substr(0, sep));
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      parts.port = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    parts.host = authority.substr(0, colon);
    parts.port = authority.substr(colon + 1);
  } else {
    parts.host = authority;
  }
  parts.host = Lower(parts.host);
  if (parts.port.empty()) parts.port = parts.scheme == "https" ? "443" : "80";
  return parts;
}

bool IsLoopback(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || host.starts_with("127.") || host == "::1";
}

bool NoProxyMatches(const std::string& noProxy, const UrlParts& url) {
  std::stringstream in(noProxy);
  for (std::string entry; std::getline(in, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    entry = Lower(entry);
    std::string port;
    if (std::size_t colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && entry.front() != '[') {
      port = entry.substr(colon + 1);
      entry.erase(colon);
    }
    if (!port.empty() && port != url.port) continue;
    if (entry.front() == '.') entry.erase(0, 1);
    if (url.host == entry || url.host.ends_with("." + entry)) return true;
  }
  return false;
}

// Whether a request for `url` can be built at all: no blanks or control
// characters, and every '%' followed by two hexadecimal digits.
bool BuildableUrl(const std::string& url, std::string& why) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) {
      why = fmt::format("parse \"{}\": invalid character in URL", RedactUrl(url));
      return false;
    }
    if (c == '%' && (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(url[i + 2])))) {
      why = fmt::format("parse \"{}\": invalid URL escape \"{}\"", RedactUrl(url), url.substr(i, 3));
      return false;
    }
  }
  return true;
}

}  // namespace

std::string ProxyFromEnvironment(const std::string& url) {
  const UrlParts parts = SplitUrl(url);
  std::string proxy;
  if (parts.scheme == "https") {
    proxy = Getenv("HTTPS_PROXY", "https_proxy");
  } else if (parts.scheme == "http") {
    proxy = Getenv("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty() || IsLoopback(parts.host)) return {};
  if (NoProxyMatches(Getenv("NO_PROXY", "no_proxy"), parts)) return {};
  return proxy;
}

PingOutcome PingDropwell(const config::Config& config) {
  PingOutcome outcome;
  outcome.url = config.DropwellURL + std::string(kPingPath);
  if (!BuildableUrl(outcome.url, outcome.error)) {
    outcome.kind = PingOutcome::Kind::kBadUrl;
    return outcome;
  }

  http::ClientOptions options;
  options.proxy = ProxyFromEnvironment(outcome.url);
  options.maxRedirects = 10;
  options.connectTimeout = kPingTimeout;
  options.idleTimeout = kPingTimeout;
  options.totalTimeout = kPingTimeout;
  options.cookies = false;
  const http::Client client(std::move(options));

  Result<http::Response> answer = client.Get(outcome.url);
  if (!answer.ok()) {
    outcome.kind = PingOutcome::Kind::kNoAnswer;
    outcome.error = answer.error().Message();
    return outcome;
  }
  outcome.answer = std::move(answer).value();
  outcome.kind = outcome.answer.status == 200 ? PingOutcome::Kind::kAnswered : PingOutcome::Kind::kRefused;
  return outcome;
}

int configureDropwell(const config::Config& config) {
  const PingOutcome ping = PingDropwell(config);
  const std::string shown = RedactUrl(ping.url);  // for log lines
  switch (ping.kind) {
    case PingOutcome::Kind::kBadUrl:
      log::Warningf("Error in connecting to dropwell-core instance. URL {} with an error message {}", shown,
                    ping.error);
      return -1;
    case PingOutcome::Kind::kNoAnswer:
      log::Infof("Error in configuring dropwell-core instance. URL {} with an error message {}", shown,
                 ping.error);
      return -1;
    case PingOutcome::Kind::kAnswered:
      log::Infof("Connected to dropwell-core instance url {} and response body {}", shown, ping.answer.body);
      return 200;
    case PingOutcome::Kind::kRefused:
      break;
  }
  log::Errorf("Error in configuring dropwell-core instance. URL {} with http response code {} and body {}",
              shown, ping.answer.status, ping.answer.body);
  return -1;
}

void CheckDropwell(const config::Config& config, const concurrency::ExitSignal& exitSignal) {
  log::Info("Configuring dropwell-core service");
  // A stop ends the check at once (after the request in hand): the workers
  // then start with the signal raised and the run stops in order.
  for (int attempt = 0; attempt < kPingAttempts && !exitSignal.Raised(); ++attempt) {
    if (configureDropwell(config) == 200) return;
    if (exitSignal.WaitFor(kPingPause)) return;
    log::Info("Retrying...");
  }
}

}  // namespace validator::package
