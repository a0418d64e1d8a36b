#pragma once
// A fake file-transfer server for tests, the demo and the benchmark. It speaks
// the transfer servers' HTTP JSON interface on a loopback port:
//
//   POST /services/rest/transfers/v1/files/stats  the poll: files awaiting validation
//   PUT  /services/rest/transfers/v1/files        the status update: a batch of verdicts
//
// and the debug endpoints of every fake (fake_server.h; no auth, no faults),
// whose faults are ParseFault's on the endpoints "poll" and "update".
//
// Its JSON is written by hand here, independently of the daemon's own record
// code, so that a mistake there cannot hide itself in both ends.
//
// A file is offered while it awaits validation. Once handed out it is not
// offered again for `offerAgainAfter` (like a visibility time-out), unless a
// verdict arrives; a verdict with any status other than "to_be_validated" or
// the progress status "validating" is final and the file is never offered
// again. Progress changes nothing but the verdict table, where it never
// replaces a final verdict. The fake remembers which
// validator a file was last handed to (its lease) and which validators sent
// it a final verdict, and counts what a well-behaved set of validators never
// does: verdicts from a validator that does not hold the lease, final
// verdicts for a file already judged, files judged by two validators.
//
// SaveState/LoadState carry the files' states, leases, verdicts and counters
// across a restart of the process (--state FILE).
//
// Thread-safe: all state sits behind one lock; the observers return copies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "fakes/fake_server.h"
#include "fakes/tls.h"
#include "util/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace validator::fakes {

inline constexpr const char* kPollPath = "/services/rest/transfers/v1/files/stats";
inline constexpr const char* kUpdatePath = "/services/rest/transfers/v1/files";
inline constexpr const char* kAwaitingStatus = "to_be_validated";
// A scan under way reports its progress with this status: not a verdict.
inline constexpr const char* kProgressStatus = "validating";

// A file that the fake offers for validation.
struct OfferedFile {
  std::string fileId;
  std::string path;
  std::string sessionUuid;
  int64_t size = 0;
  int64_t localId = 0;
  // When its transfer ended; the poll's cut-off ("max_file_end_date") is
  // compared with it. A second ago by default: the validator takes its
  // cut-off from the coarse clock in whole seconds, which can still be in the
  // second before the one this file's end falls in.
  std::chrono::system_clock::time_point endTime = std::chrono::system_clock::now() - std::chrono::seconds(1);
};

// One verdict as the fake received it.
struct ReceivedVerdict {
  std::string validatorId;  // of the batch that carried it
  std::string fileId;
  std::string status;
  int64_t bytesProcessed = 0;
  int64_t errorCode = 0;
  std::string errorDescription;
  bool knownFile = false;  // the fake offered a file with this id
  nlohmann::json raw;      // the file object exactly as sent
};

// One accepted status update.
struct ReceivedUpdate {
  std::string validatorId;
  nlohmann::json body;  // as sent
  std::vector<ReceivedVerdict> verdicts;
};

enum class Endpoint { kPoll, kUpdate };

// How the fake misbehaves on a request.
struct Fault {
  enum class Kind {
    kStatus,         // answer with `status` (e.g. 500, 503, 404) and a short JSON error body
    kRedirect,       // answer 302 with a Location on the same server
    kMalformedJson,  // answer 200 with a body that is not JSON
    kWrongTypes,     // answer 200 with JSON whose values have the wrong types
    kSlow,           // answer as usual after `delay` (sooner at ClearFaults(); 503 at Stop())
    kSilent,         // accept and never answer until ClearFaults() or Stop()
    kBody,           // answer 200 with `body` as given (a poll answer with bad records)
    kReset,          // handle the request as usual, then send half the answer and reset the connection
  };
  Kind kind = Kind::kStatus;
  int status = 500;
  std::chrono::milliseconds delay{0};
  std::string body;

  static Fault Status(int code) { return {Kind::kStatus, code, {}}; }
  static Fault Redirect() { return {Kind::kRedirect, 302, {}}; }
  static Fault MalformedJson() { return {Kind::kMalformedJson, 200, {}}; }
  static Fault WrongTypes() { return {Kind::kWrongTypes, 200, {}}; }
  static Fault Slow(std::chrono::milliseconds d) { return {Kind::kSlow, 200, d}; }
  static Fault Silent() { return {Kind::kSilent, 0, {}}; }
  static Fault Body(std::string text) { return {Kind::kBody, 200, {}, std::move(text)}; }
  static Fault Reset() { return {Kind::kReset, 200, {}, {}}; }
};

// "silent", "slow:MS", "status:CODE", "redirect", "malformed", "reset": a
// fault as the process's --fault option and its /debug/fault endpoint take it.
std::optional<Fault> ParseFault(const std::string& text);

struct FakeTransferServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  // Basic authentication demanded when user is not empty (401 otherwise).
  std::string user;
  std::string password;
  // Serve HTTPS with this certificate and key.
  std::optional<TlsFiles> tls;
  // When not empty, polls and updates naming another validator get 403.
  std::string validatorId;
  // A file handed out and not judged is offered again after this long.
  // Zero: offered with every poll until it is judged.
  std::chrono::milliseconds offerAgainAfter{60'000};
  // Name of the session cookie the fake sets and expects back.
  std::string cookieName = "fake_session";
  // Keep every accepted update's body and verdicts (Updates()). The latest
  // verdict per file is always kept.
  bool recordUpdates = true;
  // Status updates with a larger body get 413, as from a server with a body
  // limit; 0: no limit.
  std::size_t maxBodyBytes = 0;
  int threads = 8;
  int keepAliveSeconds = 2;
};

class FakeTransferServer final : public FakeServer {
 public:
  struct Stats {
    std::size_t files = 0;           // files offered in total
    std::size_t judged = 0;          // files with a final verdict
    std::size_t pollRequests = 0;    // requests on the poll path (all outcomes)
    std::size_t updateRequests = 0;  // requests on the update path (all outcomes)
    std::size_t updatesAccepted = 0;
    std::size_t verdictsReceived = 0;  // verdicts in accepted updates
    std::size_t largestBatch = 0;      // verdicts in the largest accepted update
    std::size_t tooLarge = 0;          // updates refused for a body above maxBodyBytes
    std::size_t filesHandedOut = 0;    // records sent in poll answers
    std::size_t unauthorized = 0;      // requests refused for want of valid credentials
    std::size_t forbidden = 0;         // requests naming another validator
    std::size_t withCookie = 0;        // requests that carried the cookie set earlier
    std::size_t faultsServed = 0;
    std::size_t verdictsWithoutLease = 0;  // from a validator the file was not last handed to
    std::size_t verdictsAfterFinal = 0;    // final verdicts for a file already judged
    std::size_t judgedByTwo = 0;           // files with final verdicts from two validators
  };

  explicit FakeTransferServer(FakeTransferServerOptions options = {});
  ~FakeTransferServer() override { Stop(); }

  void AddFile(OfferedFile file);
  // One file per regular file of `dir` (not recursive), in name order, with
  // ids continuing the count of files already added. Returns how many.
  Result<std::size_t> AddDirectory(const std::string& dir) override;
  // `count` files held only in memory, with paths under /synthetic/.
  void AddSynthetic(std::size_t count) override;

  // The next `times` requests on `endpoint` get `fault`; times < 0 means every
  // request until ClearFaults().
  void InjectFault(Endpoint endpoint, Fault fault, int times = 1);

  Stats GetStats() const;
  std::vector<ReceivedUpdate> Updates() const;
  std::map<std::string, ReceivedVerdict> Verdicts() const;  // latest per file id
  std::optional<nlohmann::json> LastPollFilter() const;     // body of the last poll
  bool AllJudged() const;

  // Waits until `done(stats)` holds or `timeout` passes; true if it holds.
  bool WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) const;

  // The verdicts received, one line per file: id, status, bytes, error, path.
  std::string VerdictTable() const override;


 private:
  enum class State { kAwaiting, kHandedOut, kJudged };
  struct FileSlot {
    OfferedFile file;
    int64_t endSeconds = 0;  // endTime as seconds since the epoch
    State state = State::kAwaiting;
    std::chrono::steady_clock::time_point offerAgainAt;
    std::string leasedTo;  // the validator it was last handed to
    std::string judgedBy;  // the validator of its first final verdict
    bool judgedByTwo = false;
  };
  void route(httplib::Server& server) override;
  nlohmann::json statusLocked() const override;
  bool switchFaultLocked(const std::string& endpoint, const std::string& fault) override;
  void clearFaultsLocked() override { faults_.Clear(); }
  nlohmann::json saveStateLocked() const override;
  Error loadStateLocked(const nlohmann::json& state) override;

  // REQUIRES: mu_ held.
  void addLocked(OfferedFile file);
  void reofferExpiredLocked(std::chrono::steady_clock::time_point now);
  std::optional<Fault> takeFaultLocked(Endpoint endpoint);
  bool authorizedLocked(const httplib::Request& req);
  void cookieLocked(const httplib::Request& req, httplib::Response& res);

  // Serves a fault; false when the request should then be handled normally.
  bool serveFault(const Fault& fault, std::unique_lock<std::mutex>& lock, const httplib::Request& req,
                  httplib::Response& res);
  // Both endpoints: counts, cookie, fault, authentication, then the answer.
  void handle(Endpoint endpoint, const httplib::Request& req, httplib::Response& res);
  // REQUIRES: mu_ held.
  void pollLocked(const httplib::Request& req, httplib::Response& res);
  void updateLocked(const httplib::Request& req, httplib::Response& res);
  void handOutLocked(std::size_t index, std::chrono::steady_clock::time_point until);
  std::string tableLocked() const;

  const FakeTransferServerOptions options_;
  const std::string cookieValue_;

  // State below is guarded by mu_.
  std::vector<FileSlot> files_;
  std::unordered_map<std::string, std::size_t> byId_;
  std::set<std::pair<int64_t, std::size_t>> awaiting_;  // (end seconds, index), not handed out
  std::multimap<std::chrono::steady_clock::time_point, std::size_t> handedOut_;
  FaultSwitches<Endpoint, Fault> faults_;
  Stats stats_;
  std::vector<ReceivedUpdate> updates_;
  std::map<std::string, ReceivedVerdict> verdicts_;
  std::optional<nlohmann::json> lastPollFilter_;
};

// Parses an RFC 3339 date and time ("2024-01-02T11:59:30+01:00", "...Z",
// fractions allowed) into seconds since the epoch.
std::optional<int64_t> ParseRfc3339(const std::string& text);

}  // namespace validator::fakes
