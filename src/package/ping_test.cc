#include "package/ping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "fakes/fake_ping_server.h"
#include "log/log.h"
#include "util/testing/scoped_env.h"

namespace validator::package {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using PingServer = fakes::FakePingServer;

config::Config WithUrl(const std::string& url) {
  config::Config config;
  config.DropwellURL = url;
  return config;
}

TEST(ConfigureDropwellTest, TellsWhetherThePackageServerAnswers) {
  PingServer up({500});
  const std::string ping = up.url() + std::string(kPingPath);
  struct Case {
    const char* name;
    std::string url;
    int want;
    std::string line;
  } cases[] = {
      {"error status", up.url(), -1,
       "level=error msg=\"Error in configuring dropwell-core instance. URL " + ping +
           " with http response code 500 and body not yet\""},
      {"answers", up.url(), 200,
       "level=info msg=\"Connected to dropwell-core instance url " + ping + " and response body pong\""},
      {"redirect followed", up.url() + "/moved", 200,
       "Connected to dropwell-core instance url " + up.url() + "/moved"},
      {"nobody listening", "http://127.0.0.1:1", -1,
       "level=info msg=\"Error in configuring dropwell-core instance. URL http://127.0.0.1:1" +
           std::string(kPingPath) + " with an error message "},
      {"request cannot be built", "http://host/%zz", -1,
       "level=warning msg=\"Error in connecting to dropwell-core instance. URL http://host/%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTesting capture(log::Level::kInfo);
    EXPECT_EQ(configureDropwell(WithUrl(c.url)), c.want);
    EXPECT_THAT(capture.Text(), HasSubstr(c.line));
  }
}

TEST(CheckDropwellTest, RetriesUntilThePackageServerAnswers) {
  PingServer server({503});
  log::CaptureForTesting capture(log::Level::kInfo);
  concurrency::ExitSignal exit;
  CheckDropwell(WithUrl(server.url()), exit);
  EXPECT_EQ(server.requests(), 2u);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u) << capture.Text();
  EXPECT_THAT(lines[0], HasSubstr("msg=\"Configuring dropwell-core service\""));
  EXPECT_THAT(lines[1], HasSubstr("with http response code 503"));
  EXPECT_THAT(lines[2], HasSubstr("msg=\"Retrying...\""));
  EXPECT_THAT(lines[3], HasSubstr("msg=\"Connected to dropwell-core instance"));
}

// A server that never answers 200 would hold the start for a minute; a stop
// ends the check during its pause.
TEST(CheckDropwellTest, AStopEndsTheCheck) {
  PingServer server({503, 503, 503, 503, 503, 503, 503, 503, 503, 503});
  log::CaptureForTesting capture(log::Level::kInfo);
  concurrency::ExitSignal exit;
  std::thread stopper([&] {
    while (server.requests() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    exit.Raise();
  });
  CheckDropwell(WithUrl(server.url()), exit);
  stopper.join();
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_THAT(capture.Text(), Not(HasSubstr("Retrying...")));
}

using ::validator::testing::ScopedEnv;

TEST(ProxyFromEnvironmentTest, FollowsTheStandardVariables) {
  ScopedEnv https("HTTPS_PROXY", "http://proxy:3128");
  ScopedEnv httpsLower("https_proxy", nullptr);
  ScopedEnv http("HTTP_PROXY", nullptr);
  ScopedEnv httpLower("http_proxy", "http://plain-proxy:8080");
  ScopedEnv noProxy("NO_PROXY", "internal.example, .corp.example,  other:8443");
  ScopedEnv noProxyLower("no_proxy", nullptr);
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://dropwell.example.com:3000", "http://proxy:3128"},
      {"http://dropwell.example.com", "http://plain-proxy:8080"},
      {"https://localhost:3000", ""},
      {"https://127.0.0.1:3000", ""},
      {"https://[::1]:3000", ""},
      {"https://internal.example", ""},
      {"https://a.internal.example", ""},
      {"https://notinternal.example", "http://proxy:3128"},
      {"https://x.corp.example", ""},
      {"https://other:8443", ""},
      {"https://other:9443", "http://proxy:3128"},
      {"ftp://dropwell.example.com", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyFromEnvironment(c.url), c.want) << c.url;

  ScopedEnv all("NO_PROXY", "*");
  EXPECT_EQ(ProxyFromEnvironment("https://dropwell.example.com"), "");
}

}  // namespace
}  // namespace validator::package
