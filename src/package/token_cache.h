#pragma once
// The bearer token of every package-server call: obtained by exchanging a
// signed assertion (assertion.h) at the token endpoint, kept for the whole
// run (the run owns the cache) until its stated expiry or until the server
// refuses it, then replaced. A failure on the way fails the call that needed the token (an
// error value): at start-up the run ends with it (fatal, on the main thread);
// later, while the run goes on, the call is tried again as its caller does
// (a listing after its pause, a report after its back-off), and the outage
// is logged once, with the token endpoint's status, not once per call.
//
// The access token and the assertion are credentials: no log line, at any
// level, shows either.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "package/records.h"
#include "util/result.h"

namespace validator::metrics {
class Counter;
}  // namespace validator::metrics

namespace validator::package {

inline constexpr std::string_view kTokenPath = "/kedra/dropwell/auth/token";
inline constexpr std::string_view JWTGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";

// What the token endpoint gave: a token (status 201), an error record (any
// other status but 204, when its body decodes), or neither; `error` holds a
// transport or decoding failure.
struct TokenAnswer {
  long status = 0;  // the answer's status code; 0 when no answer came
  std::optional<APIToken> token;
  std::optional<DropwellAuthError> authError;
  Error error;
};

// POSTs the token request to DropwellURL + "/kedra/dropwell/auth/token".
TokenAnswer PostTokenRequest(const config::Config& config, const APITokenRequest& request);

// Decodes the token endpoint's error body.
Result<DropwellAuthError> GetDropwellAuthError(std::string_view body);

// "2024-01-18T16:46:52.000Z" (exactly three fractional digits and "Z", read
// as UTC) as a point in time; any other form is an error.
Result<std::chrono::system_clock::time_point> ParseExpirationDate(std::string_view text);

// What package-server calls need of the cache. Thread-safe.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A token that has not expired, or why none could be had (the error's
  // message is the line to log). `config` supplies the URL, client id and
  // key file.
  virtual Result<std::shared_ptr<const APIToken>> Token(const config::Config& config) = 0;
  // The server refused `token` (it forgot its tokens, say in a restart): the
  // next Token() fetches a new one, unless another caller already has.
  virtual void Refused(const std::shared_ptr<const APIToken>& token) = 0;
};

// The token cache. Thread-safe: readers share a lock while they look at the
// cached token; a refresh holds the lock exclusively for the whole exchange,
// so callers that find the token expired wait for that one refresh and then
// use its token. A cached token is never modified: a refresh replaces it, and
// a caller may keep using the one it was given.
class DropwellClient final : public TokenSource {
 public:
  using AssertionFunc = std::function<Result<std::string>(const config::Config&, const std::string& subject)>;
  using PostTokenFunc = std::function<TokenAnswer(const config::Config&, const APITokenRequest&)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The defaults are the real assertion, the real request and the system
  // clock; tests pass their own.
  explicit DropwellClient(AssertionFunc assertion = nullptr, PostTokenFunc post = nullptr,
                          Clock now = nullptr);

  Result<std::shared_ptr<const APIToken>> Token(const config::Config& config) override;
  void Refused(const std::shared_ptr<const APIToken>& token) override;

  // Counts every token fetched in `fetched` (the run's counter); none:
  // nothing is counted. Call before any other thread uses the client;
  // `fetched` must outlive it.
  void CountFetchesIn(metrics::Counter* fetched) { fetched_ = fetched; }

 private:
  // REQUIRES: mu_ held (shared or exclusive).
  std::shared_ptr<const APIToken> validLocked() const;
  // Takes the lock exclusively and refreshes, unless another caller did
  // while this one waited for the lock.
  Result<std::shared_ptr<const APIToken>> setToken(const config::Config& config);
  // REQUIRES: mu_ held exclusively. The refresh itself.
  Result<std::shared_ptr<const APIToken>> refreshLocked(const config::Config& config, long& status);

  const AssertionFunc assertion_;
  const PostTokenFunc post_;
  const Clock now_;
  metrics::Counter* fetched_ = nullptr;
  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<const APIToken> apiToken_;
  bool hadToken_ = false;  // a token was had once: failures from then on are outages
  bool failing_ = false;   // the last refresh failed (an outage is under way)
};

}  // namespace validator::package
