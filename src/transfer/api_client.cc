/*
 * Carries the daemon's exchanges with the transfer servers over HTTP and JSON. The constructor
 * fills baseUrls_ and clients_ in list order and sets each server's ID to its position, so one
 * number picks the URL, the client and the list entry from then on. Polls and probes share poll(),
 * which refuses redirects; RequestTransfers then decodes the answer and marks each record with its
 * server, and UpdateFilesStatus sends verdicts back through the same client. After construction
 * the methods only read the members, so workers can call them at the same time.
 */
#include "transfer/api_client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "http/client.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"
#include "transfer/poll_answer.h"
#include "util/fields_json.h"
#include "util/redact.h"

namespace validator::transfer {
namespace {

// A request with a JSON body that asks for a JSON answer.
http::Request JsonRequest(const char* method, std::string url, std::string body) {
  // Built once and copied into each request; C++ makes the first initialisation of a local static
  // thread-safe, which matters because several workers build requests at once.
  static const http::Headers kHeaders{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  http::Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = kHeaders;
  request.body = std::move(body);
  return request;
}

// An unset password stays empty, so a log line still shows which of the two fields is in use.
std::string Masked(const std::string& secret) { return secret.empty() ? "" : std::string(config::kPasswordMask); }

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Pass wins over ObfuscatedPass; a User without either sends no credentials.
http::ClientOptions ClientOptionsFor(const config::Config& config, const config::Server& server,
                                     const Timeouts& timeouts) {
  http::ClientOptions options;
  options.rootCertificatePaths = config.RootCertificatePaths;
  options.insecure = config.Insecure;
  options.proxy = config.Proxy;
  if (!server.User.empty()) {
    if (!server.Pass.empty()) {
      options.user = server.User;
      options.password = server.Pass;
    } else if (!server.ObfuscatedPass.empty()) {
      options.user = server.User;
      options.password = obfuscation::DeobfuscatePassword(server.ObfuscatedPass, config.ObfuscationKey);
    }
  }
  // A transfer server that redirects is misconfigured or impersonated:
  // credentials must not follow it anywhere.
  options.maxRedirects = 0;
  options.connectTimeout = timeouts.connect;
  options.idleTimeout = timeouts.idle;
  options.totalTimeout = timeouts.total;
  // A cookie set by one answer goes back with later polls and updates of the same server, as they
  // share this client.
  options.cookies = true;
  options.trace = config.Debug;
  return options;
}

}  // namespace

std::string Rfc3339Local(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(stamp) + "Z";
  // The sign is split off first, because dividing a negative offset would put a minus in both
  // fields. For -19800 seconds the magnitude gives 19800 / 3600 = 5 and 1800 / 60 = 30, written as
  // "-05:30".
  const long magnitude = std::labs(offset);
  return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', magnitude / 3600,
                     magnitude % 3600 / 60);
}

ApiFilter PollFilter(const std::string& validatorId, std::time_t cutoff, int64_t maxResults) {
  ApiFilter filter;
  filter.Validation.ValidatorId = validatorId;
  filter.FileTransferFilter.FileStatuses = {std::string(kAwaitingValidation)};
  filter.FileTransferFilter.MaxFileEndDate = Rfc3339Local(cutoff);
  // Negative limits mean nothing to a server; they go out as "no limit".
  filter.FileTransferFilter.MaxResults = maxResults > 0 ? maxResults : 0;
  return filter;
}

std::string ServerEntryText(const config::Server& server) {
  return fmt::format("{{{} {} {} {} {} {}}}", server.ID, server.Name, RedactUrl(server.URL), server.User,
                     Masked(server.Pass), Masked(server.ObfuscatedPass));
}

APIClient::APIClient(const config::Config& config, std::vector<config::Server>& servers, Timeouts timeouts)
    : servers_(servers),
      validatorId_(config.ValidatorID),
      apiMaxResults_(config.FileQueueLimit),
      fileWait_(config.FileWait) {
  log::Debugf("Initializing {} servers", servers.size());
  clients_.reserve(servers.size());
  baseUrls_.reserve(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    config::Server& server = servers[i];
    // The guard spares building the text when debug lines are off. The ID in it is still the
    // configured one, since the entry is renumbered at the end of the pass.
    if (log::Enabled(log::Level::kDebug))
      log::Debugf("Initializing server {}: {}", i, ServerEntryText(server));
    // Such a value stands for the empty password; say so once, without it.
    if (!server.User.empty() && server.Pass.empty() && !server.ObfuscatedPass.empty() &&
        !obfuscation::IsHex(server.ObfuscatedPass)) {
      log::Warning(fmt::format("ObfuscatedPass of server ({}) is not valid hexadecimal: its requests go with an "
                               "empty password",
                               server.Name),
                   {{"ServerId", static_cast<int64_t>(i)}});
    }
    baseUrls_.push_back(TrimTrailingSlashes(server.URL));
    clients_.push_back(std::make_unique<http::Client>(ClientOptionsFor(config, server, timeouts)));
    server.ID = static_cast<int64_t>(i);
  }
}

// Defined here because the header only forward-declares http::Client, and unique_ptr needs the
// complete type to delete it.
APIClient::~APIClient() = default;

std::vector<int64_t> APIClient::ServerIDs() const {
  std::vector<int64_t> ids;
  ids.reserve(servers_.size());
  for (const auto& server : servers_) ids.push_back(server.ID);
  return ids;
}

Error APIClient::validID(int64_t serverId) const {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned number.
  if (serverId >= 0 && static_cast<std::size_t>(serverId) < clients_.size()) return Error::None();
  std::string message = fmt::format("Invalid serverID: {}", serverId);
  log::Error(message);
  return Error(std::move(message));
}

std::string APIClient::ServerURL(int64_t serverId) const {
  for (const auto& server : servers_) {
    if (server.ID == serverId) return server.URL;
  }
  return {};
}

std::string APIClient::serverName(int64_t serverId) const {
  for (const auto& server : servers_) {
    if (server.ID == serverId) return server.Name;
  }
  return {};
}

Result<ApiResponse> APIClient::RequestTransfers(int64_t serverId) const {
  if (Error err = validID(serverId)) return err;
  const std::size_t index = static_cast<std::size_t>(serverId);

  // The cutoff lies FileWait seconds in the past: with 60, a poll at 11:00:30 asks for files that
  // ended by 10:59:30, and newer ones are left to a later poll.
  Result<http::Response> answer =
      poll(index, PollFilter(validatorId_, std::time(nullptr) - fileWait_, apiMaxResults_));
  // A failed poll is returned, not logged: the poller reports a run of them.
  if (!answer.ok()) return answer.error().Wrap("Error requesting file transfer statistics");
  // Checked before decoding, so an error page is reported by its status line and not as bad JSON.
  if (answer->status >= 400) return Error("Error requesting file transfer statistics: " + answer->StatusLine());

  const std::string name = serverName(serverId);
  Result<PollAnswer> decoded = DecodePollAnswer(answer->body);
  if (!decoded.ok()) return decoded.error().Wrap("Error decoding file transfer statistics");
  // One bad record costs only itself: the others go on to the scripts.
  for (const SkippedRecord& skipped : decoded->skipped) {
    log::Fields fields{{"ServerId", serverId}, {"ServerName", name}, {"position", static_cast<int64_t>(skipped.position)}};
    if (skipped.fileId) fields.push_back({"FileId", *skipped.fileId});
    fields.push_back({"error", skipped.reason});
    log::Error("Skipping a file record of the poll answer", fields);
  }

  ApiResponse response = std::move(decoded->frame);
  FileTransferStatisticsResult& result = response.FileTransferStatisticsResult;
  for (FileTransferStatistic& record : result.FileTransferStatistics) {
    // Overwrites whatever the answer held, so that the verdict for this record can be sent to the
    // server it came from.
    record.ServerId = serverId;
    record.ServerName = name;
  }
  if (result.ResultCount > 0) {
    log::Info("Recieved files from api", {{"ResultCount", result.ResultCount}, {"ServerId", serverId}});
  }
  return response;
}

Result<http::Response> APIClient::poll(std::size_t index, const ApiFilter& filter) const {
  const http::Request request =
      JsonRequest("POST", baseUrls_[index] + std::string(kPollPath), fields::EncodeJson(filter));
  Result<http::Response> answer = clients_[index]->Do(request);
  // The client follows no redirect and returns it as an ordinary answer. Its status is below 400,
  // so callers would take it for a success if it were not turned into an error here. Both URLs are
  // redacted, since they can carry a password.
  if (answer.ok() && answer->IsRedirect()) {
    return Error(fmt::format("POST \"{}\": redirect to \"{}\" refused ({})", http::RedactUrl(request.url),
                             http::RedactUrl(answer->Header("Location").value_or("")), answer->StatusLine()));
  }
  return answer;
}

Error APIClient::Probe(int64_t serverId) const {
  // Repeats the test of validID() instead of calling it, because validID() logs and a probe must
  // not.
  if (serverId < 0 || static_cast<std::size_t>(serverId) >= clients_.size()) {
    return Error(fmt::format("Invalid serverID: {}", serverId));
  }
  Result<http::Response> answer = poll(static_cast<std::size_t>(serverId), PollFilter(validatorId_, 0, 1));
  if (!answer.ok()) return answer.error();
  if (answer->status >= 400) return Error(answer->StatusLine());
  return fields::DecodeJson<ApiResponse>(answer->body).error().Wrap("the answer does not decode");
}

UpdateResult APIClient::UpdateFilesStatus(int64_t serverId, const FileTransferStatistics& payload,
                                          std::stop_token cancel) const {
  if (Error err = validID(serverId)) return {0, err};
  const std::size_t index = static_cast<std::size_t>(serverId);

  http::Request request =
      JsonRequest("PUT", baseUrls_[index] + std::string(kUpdatePath), fields::EncodeJson(payload));
  request.cancel = std::move(cancel);

  Result<http::Response> answer = clients_[index]->Do(request);
  if (!answer.ok()) return {0, answer.error()};
  // No answer gives status 0 and an error, a redirect gives its status and an error, and another
  // answer gives its status alone, so a 500 comes back without an error.
  if (answer->IsRedirect()) {
    return {answer->status, Error(fmt::format("PUT \"{}\": redirect refused ({})",
                                              http::RedactUrl(request.url), answer->StatusLine()))};
  }
  return {answer->status, Error::None()};
}

}  // namespace validator::transfer
