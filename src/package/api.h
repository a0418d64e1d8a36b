#pragma once
// The package server's file-processing and package calls: list the files
// that await processing, report results, and read one package's details.
// Every call takes a bearer token from the token cache; none retries or logs a
// transport failure itself. The listing and the report keep their connection
// to the package server between calls (one client per DropwellAPI, which
// holds a few idle connections); a package read bounded by a script's time
// limit uses a fresh client (dropwell_http.h).

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "http/client.h"
#include "package/dropwell_http.h"
#include "package/records.h"
#include "package/token_cache.h"
#include "script/package_details.h"
#include "util/record_list.h"
#include "util/result.h"

namespace validator::package {

// The package record lives below both modes (pkg_env returns it in each).
using script::DecodePackageDetails;
using script::PackageDetails;

inline constexpr std::string_view kFileProcessingPath = "/kedra/dropwell/api/v5/file_processing";
inline constexpr std::string_view kPackagesPath = "/kedra/dropwell/api/v5/packages/";
// The listing's limit when FileQueueLimit is 0.
inline constexpr int64_t kDefaultListingLimit = 25;

// The two outcomes the package server knows.
inline constexpr std::string_view kProcessingCompleted = "processing_completed";
inline constexpr std::string_view kProcessingFailed = "processing_failed";

// The report entry for a verdict: "completed" → processing_completed with the
// record's Message; "error" → processing_failed with its ErrorDescription.
// Any other status is no outcome the server knows (a progress report such as
// "validating", or a word meant for another kind of server): nullopt, and the
// verdict is not reported, so the file stays awaiting processing.
std::optional<Response> ReportEntry(const DropwellFileTransferStatistic& record);

// `id` percent-encoded as one path segment: every byte but the unreserved
// ones (letters, digits, "-", ".", "_", "~") as %XX, so that "a/b?c" stays
// one package id ("a%2Fb%3Fc") instead of becoming a path and a query.
std::string EscapePathSegment(std::string_view id);

// The outcome of one report.
struct ReportOutcome {
  long status = 0;                           // 0: no answer
  std::string body;                          // the answer body as received
  std::optional<DropwellError> serverError;  // an error status whose body decodes
  Error error;  // no answer, an unreadable 200/207 body, or an undecodable error body
};

// A listing decoded record by record: a record that does not decode or has
// no id is left out and named in `skipped`.
using Listing = RecordList<DropwellFileTransferStatisticsResult>;
Result<Listing> DecodeListing(std::string_view body);

// Decodes the report call's error body.
Result<DropwellError> GetDropwellError(std::string_view body);

// The calls, for one configuration. It holds a copy of the configuration, its
// HTTP client and a reference to the token source, which must outlive it.
// Thread-safe: calls share the token source and the client (itself
// thread-safe), each call on a connection of its own at a time.
class DropwellAPI {
 public:
  // `tokens` (the run's token cache) must outlive the API.
  DropwellAPI(config::Config config, TokenSource& tokens);

  // POST .../file_processing?limit=N with an empty body. An answer with
  // status 400 or above is an error naming its status; so is one whose frame
  // does not decode.
  // `cancel` abandons the exchange (an error).
  Result<Listing> PostFileProcessing(std::stop_token cancel = {}) const;

  // PUT .../file_processing with one entry per record (ReportEntry); the
  // caller leaves out records without an entry. Status 200 or 207 with a
  // JSON body is acceptance.
  ReportOutcome PutFileProcessing(const std::vector<Response>& entries, std::stop_token cancel = {}) const;

  // GET .../packages/<id>. An answer with status 400 or above is an error
  // naming its status; one that does not decode is logged at info level and
  // gives its decoding error. The exchange takes at most `limit` (and never
  // more than the client's own limit).
  Result<PackageDetails> GetPackageDetails(std::string_view packageId,
                                           std::chrono::milliseconds limit = kExchangeTimeout) const;

  const config::Config& Config() const { return config_; }

 private:
  // Token, headers, one request: on the API's client, or on a fresh one when
  // `limit` is shorter than the client's. A URL that does not parse fails
  // before any token is fetched.
  Result<http::Response> exchange(std::string_view method, const std::string& url, std::string body,
                                  std::stop_token cancel = {},
                                  std::chrono::milliseconds limit = kExchangeTimeout) const;

  const config::Config config_;
  TokenSource& tokens_;
  const std::shared_ptr<const http::Client> client_;  // bounded by kExchangeTimeout
};

}  // namespace validator::package
