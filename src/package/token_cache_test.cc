/*
 * Checks how DropwellClient keeps, replaces and fails to get bearer tokens, and how strictly
 * ParseExpirationDate reads an expiry. The TokenCache tests inject their own assertion and request
 * functions, and a clock where time matters, so no network is used and expiry is reached by moving
 * that clock. The TokenEndpointTest cases run a default-built client against the fake package
 * server, so signing, transport and decoding take part too. Both groups also search captured logs
 * or error messages for credentials, which must not appear there.
 */
#include "package/token_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_package_server.h"
#include "log/log.h"
#include "package/testing/fake_server_test.h"
#include "package/testing/keys.h"
#include "util/testing/temp_dir.h"

namespace validator::package {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// These two texts travel through the scripted exchange as the credentials. They are distinctive,
// so finding either in a log or an error message means that the client printed it.
constexpr const char* kSecretAssertion = "SECRET-ASSERTION-e30.e30.c2ln";
constexpr const char* kSecretToken = "SECRET-TOKEN-42";

TEST(ParseExpirationDate, OnlyThreeFractionDigitsAndZ) {
  using namespace std::chrono;
  // Built from calendar parts rather than parsed, so the check does not lean on the parser. The
  // fraction .007 has leading zeros on purpose: it must become 7 ms, not 700 ms.
  const SystemClock::time_point expected =
      sys_days(year_month_day{year{2024}, month{1}, day{18}}) + 16h + 46min + 52s + 7ms;
  Result<SystemClock::time_point> good = ParseExpirationDate("2024-01-18T16:46:52.007Z");
  ASSERT_TRUE(good.ok()) << good.error().Message();
  EXPECT_EQ(*good, expected);

  // The first six entries break the shape: no fraction, an offset in place of Z, two or four
  // fraction digits, a lower-case z, a blank in place of T. The next five have the right shape but
  // impossible values: month 13, 29 February in 2023 (not a leap year), hour 24, minute 60 and
  // second 60.
  const char* bad[] = {
      "2024-01-18T16:46:52Z",      "2024-01-18T16:46:52.000+00:00", "2024-01-18T16:46:52.00Z",
      "2024-01-18T16:46:52.0000Z", "2024-01-18T16:46:52.000z",      "2024-01-18 16:46:52.000Z",
      "2024-13-18T16:46:52.000Z",  "2023-02-29T16:46:52.000Z",      "2024-01-18T24:00:00.000Z",
      "2024-01-18T16:60:52.000Z",  "2024-01-18T16:46:60.000Z",      "",
  };
  for (const char* text : bad) {
    Result<SystemClock::time_point> t = ParseExpirationDate(text);
    ASSERT_FALSE(t.ok()) << text;
    // The message must quote the text that was refused, so that a log line shows what the server
    // sent.
    EXPECT_THAT(t.error().Message(), HasSubstr(std::string("\"") + text + "\"")) << text;
  }
}

// A token endpoint that the test scripts, with a clock the test moves.
class ScriptedEndpoint {
 public:
  // The lambdas capture this object, so it must outlive the client. The client holds a mutex and
  // cannot be moved; returning it as a temporary builds it directly in the caller's variable.
  DropwellClient Client() {
    return DropwellClient(
        [](const config::Config&, const std::string&) { return Result<std::string>(kSecretAssertion); },
        [this](const config::Config&, const APITokenRequest& request) { return post(request); },
        [this] { return now(); });
  }

  SystemClock::time_point now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Expiry(std::string text) {
    std::lock_guard lock(mu_);
    expiry_ = std::move(text);
  }
  int Requests() const { return requests_; }
  // delay_ is not guarded by mu_, so set it before other threads call the client.
  void Delay(std::chrono::milliseconds d) { delay_ = d; }

  TokenAnswer post(const APITokenRequest& request) {
    EXPECT_EQ(request.Assertion, kSecretAssertion);
    EXPECT_EQ(request.GrantType, JWTGrantType);
    // Sleeps before taking mu_: callers read the clock through now(), which needs the same lock,
    // and must be able to go on and queue in the client meanwhile.
    std::this_thread::sleep_for(delay_);
    // The request number becomes the end of the token's text, so the first fetch gives
    // "SECRET-TOKEN-421" and the second "SECRET-TOKEN-422". A test can thus tell which fetch a
    // token came from.
    const int n = ++requests_;
    std::lock_guard lock(mu_);
    return TokenAnswer{201, APIToken{kSecretToken + std::to_string(n), "Bearer", expiry_}, std::nullopt, Error()};
  }

 private:
  mutable std::mutex mu_;
  SystemClock::time_point now_ =
      SystemClock::time_point(std::chrono::seconds(1705596412));  // 2024-01-18T16:46:52Z
  std::string expiry_ = "2024-01-18T16:56:52.000Z";               // ten minutes later
  // Atomic because Requests() reads it without taking mu_.
  std::atomic<int> requests_{0};
  std::chrono::milliseconds delay_{0};
};

// The clock starts at 16:46:52 and the token expires at 16:56:52.000. At 16:56:51.999 it is still
// served from the cache; one millisecond later it is replaced. The scripted expiry does not move,
// so the second token has already expired when it arrives, yet the call that fetched it still gets
// it.
TEST(TokenCache, KeptUntilItsLastMillisecond) {
  ScriptedEndpoint endpoint;
  DropwellClient client = endpoint.Client();
  config::Config config;

  auto first = *client.Token(config);
  EXPECT_EQ(first->AccessToken, std::string(kSecretToken) + "1");
  endpoint.Advance(10min - 1ms);
  EXPECT_EQ(*client.Token(config), first);  // the same record, not a copy
  EXPECT_EQ(endpoint.Requests(), 1);

  endpoint.Advance(1ms);  // expiry equals now: expired
  auto second = *client.Token(config);
  EXPECT_EQ(second->AccessToken, std::string(kSecretToken) + "2");
  EXPECT_EQ(first->AccessToken, std::string(kSecretToken) + "1");  // a caller's record never changes
}

// An expiry that cannot be read gives the cache no time until which it may reuse the token, so
// three calls make three requests. The two texts name valid moments in other notations, which the
// parser refuses.
TEST(TokenCache, AnExpiryInAnotherFormRefreshesEveryCallWithAWarning) {
  for (const char* text : {"2024-01-18T16:56:52Z", "2024-01-18T16:56:52.000+00:00"}) {
    ScriptedEndpoint endpoint;
    endpoint.Expiry(text);
    DropwellClient client = endpoint.Client();
    log::CaptureForTesting capture;
    for (int i = 0; i < 3; ++i) client.Token(config::Config());
    EXPECT_EQ(endpoint.Requests(), 3) << text;
    EXPECT_THAT(capture.Text(),
                AllOf(HasSubstr("level=warning msg=\"Invalid token expiration time parsing time"),
                      HasSubstr(std::string("Date received ") + text)));
    // The warning repeats a part of the server's answer, the date, so the same text is searched
    // for the parts that must stay out of it.
    EXPECT_THAT(capture.Text(), AllOf(Not(HasSubstr(kSecretToken)), Not(HasSubstr(kSecretAssertion))));
  }
}

// Round 1 starts without a token and round 2 with an expired one; in both, sixteen callers must
// cause one request. The count does not depend on thread timing: a caller that starts late finds
// the new token in the cache and sends nothing.
TEST(TokenCache, CallersThatFindItExpiredTogetherShareOneRefresh) {
  ScriptedEndpoint endpoint;
  endpoint.Delay(50ms);  // long enough for every caller to queue behind the first
  DropwellClient client = endpoint.Client();
  const config::Config config;

  for (int round = 1; round <= 2; ++round) {
    std::vector<std::thread> callers;
    std::vector<std::string> got(16);
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Each thread writes only its own element, and the vector is not resized while they run, so
      // the results need no lock.
      callers.emplace_back([&, i] { got[i] = (*client.Token(config))->AccessToken; });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(endpoint.Requests(), round);
    for (const std::string& token : got) EXPECT_EQ(token, std::string(kSecretToken) + std::to_string(round));
    // Moves the clock to 16:57:52, past the first token's expiry. The later expiry set next is
    // needed for round 2: with the old one, the new token would arrive expired and the callers
    // waiting for the lock would each fetch again.
    endpoint.Advance(11min);
    endpoint.Expiry("2024-01-18T18:00:00.000Z");
  }
}

// Messages are compared whole, because the error's message is the very line that gets logged. Each
// case builds a new client, so no cached token can hide the failure.
TEST(TokenCache, EveryFailedRefreshIsAnErrorWithItsLineAndWithoutTheSecrets) {
  const std::string request =
      "api-request APITokenRequest: [ client_id: client-7 | grant_type: "
      "urn:ietf:params:oauth:grant-type:jwt-bearer "
      "| assertion: ***** ]";
  const std::string improper =
      "Improper response from API. You may have a bad key pair or incorrect client ID. An Error occurred in "
      "requesting JWT access token using Dropwell-API, ";
  // An empty `assertionError` lets signing succeed, and `answer` is then what the token request
  // returns. When signing fails, the expected message comes from that step alone and `answer`
  // plays no part.
  const struct {
    const char* name;
    Error assertionError;
    TokenAnswer answer;
    std::string expected;
  } cases[] = {
      {"signing fails",
       Error("cannot sign"),
       {},
       "Invalid value present in pello configuration. Check values for (client-7) and (/keys/client.pem) in "
       "the "
       "environment variables. Error Message (cannot sign). Program Exit."},
      {"no answer",
       Error(),
       {0, std::nullopt, std::nullopt, Error("connection refused")},
       "An Error occurred in requesting JWT access token using Dropwell-API, error message connection "
       "refused, " +
           request},
      {"error record",
       Error(),
       {400, std::nullopt, DropwellAuthError{"invalid_client", 0, "some text"}, Error()},
       improper + "api error invalid_client: some text, " + request},
      {"204", Error(), {204, std::nullopt, std::nullopt, Error()}, improper + "answered 204 without a token, " + request},
  };
  config::Config config;
  config.DropwellAPIClientID = "client-7";
  config.DropwellAPIClientPrivateKeyFile = "/keys/client.pem";
  for (const auto& c : cases) {
    DropwellClient client(
        [&](const config::Config&, const std::string&) {
          return c.assertionError ? Result<std::string>(c.assertionError)
                                  : Result<std::string>(kSecretAssertion);
        },
        [&](const config::Config&, const APITokenRequest&) { return c.answer; });
    Result<std::shared_ptr<const APIToken>> token = client.Token(config);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(token.error().Message(), c.expected) << c.name;
    EXPECT_THAT(token.error().Message(), Not(HasSubstr(kSecretAssertion))) << c.name;
  }
}

// Two outages of three failing calls each give six errors to the callers but two error lines in
// the log. The successful fetch between them ends the first outage, which is why the second is
// logged again.
TEST(TokenCache, AnOutageAfterTheFirstTokenIsLoggedOnceWithItsStatus) {
  ScriptedEndpoint endpoint;
  std::atomic<bool> down{false};
  DropwellClient client(
      [](const config::Config&, const std::string&) { return Result<std::string>(kSecretAssertion); },
      [&](const config::Config&, const APITokenRequest& request) {
        if (down) return TokenAnswer{500, std::nullopt, DropwellAuthError{"server_error", 0, "down"}, Error()};
        return endpoint.post(request);
      },
      [&] { return endpoint.now(); });
  log::CaptureForTesting capture;
  // One token must be had first: only failures after that count as outages, and earlier ones are
  // left to the caller to report.
  ASSERT_TRUE(client.Token(config::Config()).ok());
  down = true;
  for (int outage = 1; outage <= 2; ++outage) {
    endpoint.Advance(11min);  // the token has expired
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client.Token(config::Config()).ok());
    down = false;
    ASSERT_TRUE(client.Token(config::Config()).ok());
    down = true;
  }
  const std::string log = capture.Text();
  std::size_t lines = 0;
  for (std::size_t at = log.find("level=error"); at != std::string::npos; at = log.find("level=error", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_THAT(log, AllOf(HasSubstr("status=500"), HasSubstr("msg=\"Improper response from API."),
                         HasSubstr("Access token fetched again"), Not(HasSubstr(kSecretAssertion))));
}

// The real request and assertion against the fake package server, which
// verifies the assertion with the client's public key.
// A second key pair, "other", stands for a key the server does not know.
class TokenEndpointTest : public testing::FakePackageServerTest {
 protected:
  // This static function hides the base's, and GoogleTest calls only the one found in the derived
  // class. The base set-up must therefore be called here, and before keys_ is used.
  static void SetUpTestSuite() {
    FakePackageServerTest::SetUpTestSuite();
    ASSERT_TRUE(testing::MakeRsaKeyPair(keys_->path(), "other"));
  }
};

TEST_F(TokenEndpointTest, TheServerAcceptsTheAssertionAndItsTokenIsCached) {
  log::CaptureForTesting capture;
  DropwellClient client;
  auto token = *client.Token(config_);
  EXPECT_FALSE(token->AccessToken.empty());
  // Compares pointers: the second call must return the very record that the first one stored,
  // which the server's count of one issued token confirms.
  EXPECT_EQ(*client.Token(config_), token);
  EXPECT_EQ(server_->GetStats().tokensIssued, 1u) << server_->LastRefusal();
  ASSERT_TRUE(server_->LastClaims().has_value());
  EXPECT_EQ((*server_->LastClaims())["sub"], "client:client-7");
  EXPECT_THAT(capture.Text(), Not(HasSubstr(token->AccessToken)));
}

// With a lifetime of zero a token expires at the moment it is issued, so nothing can be reused and
// three calls need three tokens.
TEST_F(TokenEndpointTest, TokensThatExpireAtOnceAreFetchedForEveryCall) {
  server_->SetTokenLifetime(0s);
  DropwellClient client;
  for (int i = 0; i < 3; ++i) client.Token(config_);
  EXPECT_EQ(server_->GetStats().tokensIssued, 3u);
}

TEST_F(TokenEndpointTest, A201WithoutATokenIsStoredAsItIs) {
  server_->InjectFault(fakes::DropwellEndpoint::kToken, fakes::DropwellFault::NoToken());
  DropwellClient client;
  EXPECT_EQ((*client.Token(config_))->AccessToken, "");
}

// Two families of message are told apart. `requestFailed` stands where no answer came or its body
// could not be decoded (201 with an empty body, 400 with HTML, server down); `improper` stands
// where the server's answer was understood but held no token (an error record, or 204).
TEST_F(TokenEndpointTest, AnswersThatGiveNoToken) {
  const std::string requestFailed =
      "An Error occurred in requesting JWT access token using Dropwell-API, error message ";
  const std::string improper =
      "Improper response from API. You may have a bad key pair or incorrect client ID. ";
  const struct {
    const char* name;
    std::optional<fakes::DropwellFault> fault;
    bool otherKey;
    bool serverDown;
    std::vector<std::string> expected;
  } cases[] = {
      {"a key the server does not hold",
       std::nullopt,
       true,
       false,
       {improper, "api error invalid_client: bad signature"}},
      {"201 with an empty body",
       fakes::DropwellFault::Empty(201),
       false,
       false,
       {requestFailed, "error message "}},
      {"204",
       fakes::DropwellFault::Empty(204),
       false,
       false,
       {improper, "Dropwell-API, answered 204 without a token"}},
      {"400 with JSON",
       fakes::DropwellFault::Json(400),
       false,
       false,
       {improper, "api error invalid_client: injected failure"}},
      {"400 with HTML",
       fakes::DropwellFault::Html(400),
       false,
       false,
       {requestFailed, "error message "}},
      {"server down", std::nullopt, false, true, {requestFailed, "error message "}},
  };
  for (const auto& c : cases) {
    // A copy, so that the key or URL changed for one case does not carry over into the next.
    config::Config config = config_;
    if (c.fault) server_->InjectFault(fakes::DropwellEndpoint::kToken, *c.fault);
    if (c.otherKey) config.DropwellAPIClientPrivateKeyFile = *keys_ / "other.pem";
    if (c.serverDown) config.DropwellURL = "http://127.0.0.1:1";
    ::testing::Matcher<const std::string&> all = HasSubstr("assertion: ***** ]");
    for (const std::string& e : c.expected) all = AllOf(all, HasSubstr(e));
    // A new client for each case, so a token from an earlier one cannot answer.
    Result<std::shared_ptr<const APIToken>> token = DropwellClient().Token(config);
    ASSERT_FALSE(token.ok()) << c.name;
    // "eyJ" is how an encoded JWT begins, so its absence shows that the assertion was masked.
    // "<nil>" and "&{" belong to the raw value form of records; these messages must put errors
    // into words instead.
    EXPECT_THAT(token.error().Message(),
                AllOf(all, Not(HasSubstr("eyJ")), Not(HasSubstr("<nil>")), Not(HasSubstr("&{"))))
        << c.name;
    // Removes the injected fault, so that the next case meets only its own.
    server_->ClearFaults();
  }
}

}  // namespace
}  // namespace validator::package
