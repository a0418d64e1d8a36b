/*
 * Keeps one access token for many threads and fetches a new one when it has run out or was
 * refused. Token() answers from the cache under a shared lock; failing that, setToken takes the
 * exclusive lock and refreshLocked makes an assertion, posts it and stores the token.
 * PostTokenRequest sorts the server's answer into a token, an API error or a plain error, from
 * which the failure text is built. The mutex covers the token and the flags that limit logging to
 * one line an outage.
 */
#include "package/token_cache.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "http/client.h"
#include "log/log.h"
#include "metrics/run_metrics.h"
#include "package/assertion.h"
#include "package/dropwell_http.h"
#include "package/wire_text.h"
#include "util/fields_json.h"

namespace validator::package {
namespace {

// Serves as the length check, the pattern to match and the text of the error. ParseExpirationDate
// reads its parts at fixed positions, so a change here needs matching changes there.
constexpr std::string_view kExpirationForm = "YYYY-MM-DDTHH:MM:SS.mmmZ";
// What went wrong with a token request, the parts it has: "An Error occurred
// in requesting JWT access token using Dropwell-API, error message
// connection refused, api-request ..." or "..., api error invalid_client:
// bad signature, api-request ...".
std::string RequestFailed(const TokenAnswer& answer, const APITokenRequest& request) {
  std::string text = "An Error occurred in requesting JWT access token using Dropwell-API";
  if (answer.error) text += ", error message " + answer.error.Message();
  if (answer.authError) text += ", api error " + ErrorRecordText(*answer.authError);
  // Reached for a 204, which PostTokenRequest leaves with neither kind of error: ", answered 204
  // without a token".
  if (!answer.error && !answer.authError) text += fmt::format(", answered {} without a token", answer.status);
  // String() masks the assertion, so this text can go into a log.
  return text + ", api-request " + request.String();
}

}  // namespace

Result<DropwellAuthError> GetDropwellAuthError(std::string_view body) {
  return fields::DecodeJson<DropwellAuthError>(body);
}

TokenAnswer PostTokenRequest(const config::Config& config, const APITokenRequest& request) {
  http::Request req;
  req.method = "POST";
  req.url = config.DropwellURL + std::string(kTokenPath);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = CompactJson(request) + "\n";
  req.traceBody = false;  // the assertion going out, the token coming back

  TokenAnswer answer;
  Result<http::Response> res = GetNewDropwellHTTPClient()->Do(req);
  if (!res.ok()) {
    answer.error = res.error();
    return answer;
  }
  answer.status = res->status;
  // Only a 201 is read for a token and a 204 is left empty. Any other status, 200 included, is
  // decoded as an error record.
  if (res->status == 201) {
    Result<APIToken> token = fields::DecodeJson<APIToken>(res->body);
    if (token.ok()) {
      answer.token = std::move(token).value();
    } else {
      answer.error = token.error();
    }
  } else if (res->status != 204) {
    Result<DropwellAuthError> authError = GetDropwellAuthError(res->body);
    if (authError.ok()) {
      answer.authError = std::move(authError).value();
    } else {
      // The error body did not decode either; the decoding error is reported, and answer.status
      // still tells what the server answered.
      answer.error = authError.error();
    }
  }
  return answer;
}

Result<std::chrono::system_clock::time_point> ParseExpirationDate(std::string_view text) {
  auto fail = [&](std::string_view why) { return Error(fmt::format("parsing time \"{}\": {}", text, why)); };
  // Checked first, so that text[i] stays in range in the loop below.
  if (text.size() != kExpirationForm.size()) return fail(fmt::format("not of the form {}", kExpirationForm));
  // Indexed by position in the text; the places of separators stay 0 and are not read.
  int digits[24] = {};
  for (std::size_t i = 0; i < kExpirationForm.size(); ++i) {
    const char want = kExpirationForm[i];
    const char got = text[i];
    const bool isDigit = got >= '0' && got <= '9';
    // Capitals stand for digits, except T and Z, which must appear as they are. M serves both
    // month and minute, as only the position tells them apart.
    if (want >= 'A' && want <= 'Z' && want != 'T' && want != 'Z') {
      if (!isDigit) return fail(fmt::format("not of the form {}", kExpirationForm));
      digits[i] = got - '0';
    } else if (want == 'm') {
      if (!isDigit) return fail(fmt::format("not of the form {}", kExpirationForm));
      digits[i] = got - '0';
    } else if (got != want) {
      return fail(fmt::format("not of the form {}", kExpirationForm));
    }
  }
  // Joins n digits from position at: for "2024-05-01T..." number(0, 4) goes 2, 20, 202, 2024 and
  // number(5, 2) gives 5.
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + digits[i];
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  // Asked before the whole date, which would fail for month 13 too but would blame the day.
  if (!date.month().ok()) return fail("month out of range");
  // Knows the length of each month and leap years: 2024-02-29 passes, 2023-02-29 does not.
  if (!date.ok()) return fail("day out of range");
  const int h = number(11, 2), m = number(14, 2), s = number(17, 2);
  if (h > 23) return fail("hour out of range");
  if (m > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  // The closing Z means UTC, which is also what sys_days counts in, so no time zone is applied.
  return system_clock::time_point(sys_days(date) + hours(h) + minutes(m) + seconds(s) +
                                  milliseconds(number(20, 3)));
}

// An empty function selects the real assertion, HTTP call or clock, so a caller can replace just
// the ones it needs to.
DropwellClient::DropwellClient(AssertionFunc assertion, PostTokenFunc post, Clock now)
    : assertion_(assertion ? std::move(assertion) : AssertionFunc(&GetAssertion)),
      post_(post ? std::move(post) : PostTokenFunc(&PostTokenRequest)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<std::shared_ptr<const APIToken>> DropwellClient::Token(const config::Config& config) {
  {
    // The inner scope drops this lock before setToken asks for the exclusive one; holding both
    // would make the thread wait for itself.
    std::shared_lock lock(mu_);
    if (std::shared_ptr<const APIToken> token = validLocked()) return token;
  }
  return setToken(config);
}

void DropwellClient::Refused(const std::shared_ptr<const APIToken>& token) {
  std::unique_lock lock(mu_);
  // Compares pointers, so a late refusal cannot drop a newer token. If two calls used token A and
  // the first refusal has already led to token B, the second one finds B here and leaves it alone.
  if (apiToken_ == token) apiToken_.reset();
}

// The caller holds mu_; a shared lock is enough, since nothing is changed here.
std::shared_ptr<const APIToken> DropwellClient::validLocked() const {
  if (apiToken_ == nullptr) return nullptr;
  Result<std::chrono::system_clock::time_point> expiry = ParseExpirationDate(apiToken_->ExpirationDate);
  if (!expiry.ok()) {
    // Counts as expired: the token is used no more.
    log::Warning(fmt::format("Invalid token expiration time {} Date received {}", expiry.error().Message(),
                             apiToken_->ExpirationDate));
    return nullptr;
  }
  // No safety margin: a token serves up to its last millisecond.
  return *expiry > now_() ? apiToken_ : nullptr;
}

Result<std::shared_ptr<const APIToken>> DropwellClient::setToken(const config::Config& config) {
  // Held during the HTTP request as well, so other callers wait for its outcome and do not send
  // requests of their own.
  std::unique_lock lock(mu_);
  // Callers that found the token expired together queue up here; the first
  // one refreshes, the others take its token.
  if (std::shared_ptr<const APIToken> token = validLocked()) return token;

  // Stays 0 when no request was made, as when the assertion failed.
  long status = 0;
  Result<std::shared_ptr<const APIToken>> token = refreshLocked(config, status);
  if (token.ok()) {
    if (failing_) log::Info("Access token fetched again: the token endpoint answers");
    failing_ = false;
    hadToken_ = true;
    return token;
  }
  // Before the first token the start-up reports the failure (fatal); once
  // the run is under way one line tells the outage, not every call in it.
  if (hadToken_ && !failing_) {
    // Only the logging is held back; each caller still gets the error. Two failures in a row and
    // then a success give one error line and one info line.
    log::Error(token.error().Message(), {{"status", static_cast<int64_t>(status)}});
  }
  failing_ = true;
  return token;
}

// The caller holds mu_ exclusively. On failure the old token stays in place, but validLocked goes
// on rejecting it by its date.
Result<std::shared_ptr<const APIToken>> DropwellClient::refreshLocked(const config::Config& config, long& status) {
  const std::string subject = "client:" + config.DropwellAPIClientID;
  Result<std::string> assertion = assertion_(config, subject);
  if (!assertion.ok()) {
    // A key that is not in the right form says so in its own words.
    if (assertion.error().Message().rfind(kIncorrectKeyFormat, 0) == 0) return assertion.error();
    return Error(fmt::format(
        "Invalid value present in pello configuration. Check values for ({}) and ({}) in the environment "
        "variables. Error Message ({}). Program Exit.",
        config.DropwellAPIClientID, config.DropwellAPIClientPrivateKeyFile, assertion.error().Message()));
  }
  const APITokenRequest request{config.DropwellAPIClientID, std::string(JWTGrantType),
                                std::move(assertion).value()};
  TokenAnswer answer = post_(config, request);
  status = answer.status;
  if (answer.error) {
    return Error(RequestFailed(answer, request));
  }
  // An API error ends up here too, since it comes without a token; its text is added by
  // RequestFailed.
  if (!answer.token) {
    return Error("Improper response from API. You may have a bad key pair or incorrect client ID. " +
                 RequestFailed(answer, request));
  }
  // A new object for each fetch: threads still using the old token keep it alive through their own
  // pointers, and Refused can tell the two apart.
  apiToken_ = std::make_shared<const APIToken>(std::move(*answer.token));
  if (fetched_ != nullptr) fetched_->Increment();
  return apiToken_;
}

}  // namespace validator::package
