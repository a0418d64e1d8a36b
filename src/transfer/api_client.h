#pragma once
// The daemon's only way of talking to the configured transfer servers: one
// HTTP client per server, the poll for files awaiting validation and the
// status update that carries a batch of verdicts back.
//
// A server is addressed by its position in the configured list, counted from
// 0. Making the client renumbers the list in place (ID = position), so from
// then on the records' ServerId, the poll workers' numbers, the update
// worker's cache slots and these calls all mean the same thing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "transfer/records.h"
#include "util/result.h"

namespace validator::http {
class Client;
struct Response;
}

namespace validator::transfer {

inline constexpr std::string_view kPollPath = "/services/rest/transfers/v1/files/stats";
inline constexpr std::string_view kUpdatePath = "/services/rest/transfers/v1/files";
inline constexpr std::string_view kAwaitingValidation = "to_be_validated";

// Bounds on every exchange with a transfer server. A poll or an update is a
// few kilobytes of JSON, so a server that moves no byte for `idle` is taken
// as gone: a silent server holds its poll worker (or the update worker, and
// behind it the scripts) for at most that long, and a stop signal is never
// delayed by more than that per pending request. `total` caps a server that
// answers in a slow trickle.
struct Timeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::seconds idle{20};
  std::chrono::milliseconds total{60'000};
};

// Bounds for a one-off request whose answer someone waits for at a terminal.
inline constexpr Timeouts kProbeTimeouts{std::chrono::milliseconds{5'000}, std::chrono::seconds{10},
                                         std::chrono::milliseconds{15'000}};

// `t` in the process's local time zone as an RFC 3339 date and time to the
// second, with the local UTC offset ("Z" when the offset is zero):
// "2024-01-02T11:59:30+01:00".
std::string Rfc3339Local(std::time_t t);

// The body of a poll: files with status "to_be_validated" that finished
// arriving at or before `cutoff`, at most `maxResults` of them (no limit sent
// when it is 0 or below).
ApiFilter PollFilter(const std::string& validatorId, std::time_t cutoff, int64_t maxResults);

// "{0 local http://localhost:40001 admin ****** }": a server entry as the log
// lines show it, the password fields and a password in the URL masked.
std::string ServerEntryText(const config::Server& server);

// The outcome of one status update.
struct UpdateResult {
  long status = 0;  // the answer's status code; 0 when no answer came
  Error error;      // the request's error, if any
};

// What the status update worker needs of the client. An interface so that
// the worker's cache rules can be exercised against a scripted sender.
class StatusSender {
 public:
  virtual ~StatusSender() = default;
  // Number of servers, and so of cache slots.
  virtual std::size_t ServerCount() const = 0;
  // URL of the server whose ID equals `serverId`; empty when there is none.
  virtual std::string ServerURL(int64_t serverId) const = 0;
  // `cancel`: once requested, a send under way is abandoned (an error, status 0).
  virtual UpdateResult UpdateFilesStatus(int64_t serverId, const FileTransferStatistics& payload,
                                         std::stop_token cancel) const = 0;
};

// Read-only after construction and safe for concurrent use: each server's
// poll worker calls RequestTransfers while the update worker sends to the
// same server. The server list is borrowed from the configuration and must
// outlive the client.
class APIClient final : public StatusSender {
 public:
  // Copies the settings, makes one HTTP client per server and renumbers
  // `servers` 0, 1, 2... in list order.
  APIClient(const config::Config& config, std::vector<config::Server>& servers, Timeouts timeouts = {});
  ~APIClient() override;
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // The servers' IDs in list order: 0 to n - 1.
  std::vector<int64_t> ServerIDs() const;

  // One poll of server `serverId`. A failed poll is returned, not logged, as
  // the error line to log: a failed request (no answer, a refused redirect)
  // and an answer with status 400 or above read "Error requesting file
  // transfer statistics: <error or status line>", a body that does not decode
  // "Error decoding file transfer statistics: <why>". A record that
  // does not decode, has no file_id or a NUL byte in its path is logged and
  // left out; the others come back stamped with the server's position and
  // name.
  Result<ApiResponse> RequestTransfers(int64_t serverId) const;

  // One poll of server `serverId` that can hand out no file: at most one
  // file, and only one that finished arriving before 1970. It proves the
  // address, TLS, the credentials and the validator id, and changes nothing
  // on the server. None when the answer's status is below 400 and its body
  // decodes; otherwise what went wrong ("401 Unauthorized", the transport or
  // decoding error). Logs nothing.
  Error Probe(int64_t serverId) const;

  // Sends one batch of verdicts. The caller judges the status code.
  UpdateResult UpdateFilesStatus(int64_t serverId, const FileTransferStatistics& payload,
                                 std::stop_token cancel = {}) const override;

  std::size_t ServerCount() const override { return clients_.size(); }
  std::string ServerURL(int64_t serverId) const override;

  // None when 0 <= serverId < number of servers; otherwise logs and returns
  // "Invalid serverID: <id>".
  Error validID(int64_t serverId) const;

 private:
  std::string serverName(int64_t serverId) const;
  // Sends `filter` as the poll of server `index`; a redirect is an error.
  Result<http::Response> poll(std::size_t index, const ApiFilter& filter) const;

  const std::vector<config::Server>& servers_;
  const std::string validatorId_;
  const int64_t apiMaxResults_;
  const int64_t fileWait_;
  std::vector<std::string> baseUrls_;  // each server's URL without trailing '/'
  std::vector<std::unique_ptr<http::Client>> clients_;
};

}  // namespace validator::transfer
