#pragma once
// A fake package server for tests, the demo and the benchmark, on a loopback
// port:
//
//   GET  /kedra/dropwell/api/v5/configuration/ping   200 "pong"
//   POST /kedra/dropwell/auth/token                  assertion → bearer token
//   POST /kedra/dropwell/api/v5/file_processing      the listing (?limit=N)
//   PUT  /kedra/dropwell/api/v5/file_processing      the report
//   GET  /kedra/dropwell/api/v5/packages/<id>        one package's details
//
// and the debug endpoints of every fake (fake_server.h), whose faults are
// ParseDropwellFault's on the endpoints "token", "listing", "report" and
// "package".
//
// The token endpoint checks the assertion as a real server would: the RS256
// signature against the client's public key, the header, audience, issuer,
// subject, lifetime and a fresh "jti". Its JSON is written by hand here,
// independently of the daemon's record code, so that a mistake there cannot
// hide itself in both ends.
//
// A file is offered while it awaits processing; once handed out it is not
// offered again for `offerAgainAfter` unless reported; "processing_completed"
// and "processing_failed" are final.
//
// SaveState/LoadState carry the files' states (judged, and the time left on
// a hand-out), the verdicts and the counters across a restart of the process
// (--state FILE). Tokens are not carried: a restarted server knows none of
// those it issued.
//
// Thread-safe: all state sits behind one lock; observers return copies.
// Faults and token settings can be changed while it serves.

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
#include <vector>

#include "fakes/fake_server.h"
#include "util/result.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace validator::fakes {

inline constexpr const char* kDropwellPingPath = "/kedra/dropwell/api/v5/configuration/ping";
inline constexpr const char* kDropwellTokenPath = "/kedra/dropwell/auth/token";
inline constexpr const char* kDropwellFilesPath = "/kedra/dropwell/api/v5/file_processing";
inline constexpr const char* kDropwellPackagesPath = "/kedra/dropwell/api/v5/packages/";

// A package file that the fake offers.
struct PackageFile {
  std::string id;
  std::string path;
  std::string fileName;
  std::string sessionUuid;
  std::string packageId;
  int64_t size = 0;
};

// One report entry as received.
struct PackageVerdict {
  std::string fileId;
  std::string status;
  std::string message;
  bool knownFile = false;
};

enum class DropwellEndpoint { kToken, kListing, kReport, kPackage };

struct DropwellFault {
  enum class Kind {
    kJson,        // `status` with a JSON error record
    kHtml,        // `status` with an HTML error page
    kEmpty,       // `status` with an empty body (201, 204...)
    kNoToken,     // 201 with JSON that lacks "access_token"
    kWrongTypes,  // 200 with members of the wrong JSON types
    kSilent,      // accept and never answer until ClearFaults() or Stop()
    kSlow,        // answer as usual, after `delay` (sooner at ClearFaults() or Stop())
    kBadRecord,   // listing: as usual, with a record of the wrong types put second
    kReset,       // handle the request as usual, then send half the answer and reset the connection
  };
  Kind kind = Kind::kJson;
  int status = 500;
  std::chrono::milliseconds delay{0};

  static DropwellFault Json(int status) { return {Kind::kJson, status}; }
  static DropwellFault Html(int status) { return {Kind::kHtml, status}; }
  static DropwellFault Empty(int status) { return {Kind::kEmpty, status}; }
  static DropwellFault NoToken() { return {Kind::kNoToken, 201}; }
  static DropwellFault WrongTypes() { return {Kind::kWrongTypes, 200}; }
  static DropwellFault Silent() { return {Kind::kSilent, 0}; }
  static DropwellFault Slow(std::chrono::milliseconds delay) { return {Kind::kSlow, 0, delay}; }
  static DropwellFault BadRecord() { return {Kind::kBadRecord, 200}; }
  static DropwellFault Reset() { return {Kind::kReset, 200}; }
};

// "json:CODE", "html:CODE", "empty:CODE", "notoken", "wrongtypes", "silent",
// "slow:MS", "badrecord", "reset": a fault as the process's --fault option and the
// /debug/fault endpoint take it.
std::optional<DropwellFault> ParseDropwellFault(const std::string& text);

struct FakePackageServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string clientId = "validator-client";
  // PEM of the client's RSA public key ("PUBLIC KEY"); assertions signed by
  // any other key are refused.
  std::string publicKeyPem;
  std::chrono::seconds tokenLifetime{3600};
  std::chrono::milliseconds offerAgainAfter{60'000};
  // Reports with a larger body get 413, as from a server with a body limit;
  // 0: no limit.
  std::size_t maxBodyBytes = 0;
  // Keep every accepted report's body (Reports()).
  bool recordReports = true;
  int threads = 8;
};

class FakePackageServer final : public FakeServer {
 public:
  struct Stats {
    std::size_t files = 0;
    std::size_t judged = 0;  // files with a final verdict
    std::size_t tokenRequests = 0;
    std::size_t tokensIssued = 0;
    std::size_t assertionsRefused = 0;
    std::size_t listings = 0;  // listing requests (all outcomes)
    std::size_t filesHandedOut = 0;
    std::size_t reports = 0;  // report requests (all outcomes)
    std::size_t reportsAccepted = 0;
    std::size_t verdictsReceived = 0;  // entries of accepted reports
    std::size_t largestBatch = 0;      // entries of the largest accepted report
    std::size_t tooLarge = 0;          // reports refused for a body above maxBodyBytes
    std::size_t verdictsAfterFinal = 0;  // final verdicts for a file already judged
    std::size_t packageRequests = 0;
    std::size_t unauthorized = 0;  // requests without a valid bearer token
    std::size_t faultsServed = 0;
  };

  // A package request as it arrived.
  struct PackageRequest {
    std::string target;     // the request target exactly as sent
    std::string packageId;  // the id after percent-decoding
  };

  explicit FakePackageServer(FakePackageServerOptions options);
  ~FakePackageServer() override { Stop(); }

  void AddFile(PackageFile file);
  // One file per regular file of `dir` (not recursive), in name order, all in
  // one package "demo-package" (whose details the fake also serves).
  Result<std::size_t> AddDirectory(const std::string& dir) override;
  // `count` files held only in memory, 25 to a package.
  void AddSynthetic(std::size_t count) override;
  // The details served for package `id` (the JSON object as given).
  void AddPackage(const std::string& id, nlohmann::json details);

  // The next `times` requests on `endpoint` get `fault`; times < 0: every
  // request until ClearFaults().
  void InjectFault(DropwellEndpoint endpoint, DropwellFault fault, int times = 1);

  // Lifetime of tokens issued from now on (zero or negative: already expired
  // when issued).
  void SetTokenLifetime(std::chrono::seconds lifetime);
  // Sent as "expiration_date" instead of the real expiry (e.g. without
  // fractions); nullopt: the real one.
  void SetExpirationText(std::optional<std::string> text);
  // Every token issued so far is refused from now on (a server restart).
  void RevokeTokens();
  // A token valid for the token lifetime, as the token endpoint issues one,
  // for tests that are not about the assertion.
  std::string IssueToken();

  Stats GetStats() const;
  std::map<std::string, PackageVerdict> Verdicts() const;  // latest per file id
  std::vector<nlohmann::json> Reports() const;             // accepted report bodies, in order
  std::vector<PackageRequest> PackageRequests() const;
  std::optional<nlohmann::json> LastClaims() const;  // claims of the last accepted assertion
  std::string LastRefusal() const;                   // why the last assertion was refused
  std::vector<std::string> ListingTargets() const;   // request targets of the listings
  bool AllJudged() const;
  // Per file id: how many times a listing handed it out.
  std::map<std::string, std::size_t> HandOuts() const;
  // Per file id: from its first hand-out to the report that carried its
  // verdict (the latest such report).
  std::map<std::string, std::chrono::milliseconds> VerdictDelays() const;

  bool WaitFor(const std::function<bool(const Stats&)>& done, std::chrono::milliseconds timeout) const;

  // One line per reported file: id, status, message, path.
  std::string VerdictTable() const override;

 private:
  struct Slot {
    PackageFile file;
    bool judged = false;
    std::optional<std::chrono::steady_clock::time_point> handedOutUntil;
    std::optional<std::chrono::steady_clock::time_point> firstHandedOut;
    std::size_t handOuts = 0;
    std::optional<std::chrono::milliseconds> verdictDelay;
  };
  void route(httplib::Server& server) override;
  nlohmann::json statusLocked() const override;
  bool switchFaultLocked(const std::string& endpoint, const std::string& fault) override;
  void clearFaultsLocked() override { faults_.Clear(); }
  nlohmann::json saveStateLocked() const override;
  Error loadStateLocked(const nlohmann::json& state) override;

  // REQUIRES: mu_ held.
  void addLocked(PackageFile file);
  bool serveFault(DropwellEndpoint endpoint, const DropwellFault& fault, std::unique_lock<std::mutex>& lock,
                  httplib::Response& res);
  bool bearerLocked(const httplib::Request& req);
  // A new token and its expiry; counted as issued.
  std::pair<std::string, std::chrono::system_clock::time_point> issueTokenLocked();
  std::string checkAssertionLocked(const std::string& assertion);

  // Counts the request, serves the endpoint's fault if one is set, else the
  // endpoint itself; a reset fault breaks the answer made.
  void serve(DropwellEndpoint endpoint, const httplib::Request& req, httplib::Response& res);
  // The endpoints, after the fault. REQUIRES: mu_ held.
  void tokenLocked(const httplib::Request& req, httplib::Response& res);
  void listingLocked(const httplib::Request& req, httplib::Response& res, bool badRecord);
  void reportLocked(const httplib::Request& req, httplib::Response& res);
  void packageLocked(const httplib::Request& req, httplib::Response& res);
  std::string tableLocked() const;

  const FakePackageServerOptions options_;

  // State below is guarded by mu_.
  std::vector<Slot> files_;
  std::map<std::string, std::size_t> byId_;
  std::size_t nextOffer_ = 0;  // files before it have all been handed out once
  std::map<std::string, nlohmann::json> packages_;
  FaultSwitches<DropwellEndpoint, DropwellFault> faults_;
  std::chrono::seconds tokenLifetime_;
  std::optional<std::string> expirationText_;
  std::map<std::string, std::chrono::system_clock::time_point> tokens_;  // token → expiry
  std::set<std::string> jtis_;
  Stats stats_;
  std::map<std::string, PackageVerdict> verdicts_;
  std::vector<nlohmann::json> reports_;
  std::vector<PackageRequest> packageRequests_;
  std::vector<std::string> listingTargets_;
  std::optional<nlohmann::json> lastClaims_;
  std::string lastRefusal_;
};

}  // namespace validator::fakes
