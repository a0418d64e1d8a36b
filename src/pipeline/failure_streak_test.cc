#include "pipeline/failure_streak.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/log.h"

namespace validator::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  FailureStreak::Clock Fn() {
    return [this] { return now; };
  }
};

PollTarget Target() {
  return {{{"ServerId", int64_t{0}}, {"ServerName", "transfer-1"}, {"URL", "http://svc:xxxxx@127.0.0.1:1"}},
          "check User/Pass of server 0 'transfer-1' in node_servers.yaml"};
}

// Message and fields of each captured line, without its time.
std::vector<std::string> Lines(const log::CaptureForTesting& capture) {
  std::vector<std::string> lines;
  for (const std::string& line : capture.Lines()) lines.push_back(line.substr(line.find("level=")));
  return lines;
}

// A server down for 2m30s, polled every second: the first failure, one
// reminder a minute with the count and the last error, and the recovery.
TEST(FailureStreakTest, SaysTheFirstFailureThenOnceAMinuteThenTheRecovery) {
  FakeClock clock;
  FailureStreak streak(Target(), clock.Fn());
  log::CaptureForTesting capture(log::Level::kInfo);
  streak.Answered();  // no streak: nothing to say
  for (int second = 0; second < 150; ++second) {
    streak.Failed(Error(second < 100 ? "Error requesting file transfer statistics: 503 Service Unavailable"
                                     : "Error requesting file transfer statistics: POST \"x\": refused"));
    clock.now += 1s;
  }
  streak.Answered();
  streak.Answered();  // said once
  const std::string where = "ServerId=0 ServerName=transfer-1 URL=\"http://svc:xxxxx@127.0.0.1:1\"";
  EXPECT_THAT(
      Lines(capture),
      ElementsAre(
          "level=error msg=\"Error requesting file transfer statistics: 503 Service Unavailable\" " + where,
          "level=error msg=\"Polls still failing\" " + where +
              " error=\"Error requesting file transfer statistics: 503 Service Unavailable\" failures=61 for=1m0s",
          "level=error msg=\"Polls still failing\" " + where +
              " error=\"Error requesting file transfer statistics: POST \\\"x\\\": refused\" failures=121 for=2m0s",
          "level=info msg=\"Polls answered again\" " + where + " failed_for=2m30s failures=150"));

  // A new streak starts afresh.
  capture.Clear();
  streak.Failed(Error("the dropwell error: 500 Internal Server Error"));
  EXPECT_THAT(Lines(capture), ElementsAre("level=error msg=\"the dropwell error: 500 Internal Server Error\" " + where));
}

TEST(FailureStreakTest, ARefusalNamesTheSettingToCheck) {
  struct Case {
    const char* error;
    bool hinted;
  } cases[] = {
      {"Error requesting file transfer statistics: 401 Unauthorized", true},
      {"the dropwell error: 403 Forbidden", true},
      {"the dropwell error: 401", true},
      {"Error requesting file transfer statistics: 404 Not Found", false},
      {"Error requesting file transfer statistics: 4010 Odd", false},
      {"Error requesting file transfer statistics: POST \"http://h/401\": refused", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeClock clock;
    FailureStreak streak(Target(), clock.Fn());
    log::CaptureForTesting capture(log::Level::kInfo);
    streak.Failed(Error(c.error));
    const auto hint = HasSubstr("hint=\"check User/Pass of server 0 'transfer-1' in node_servers.yaml\"");
    if (c.hinted) {
      EXPECT_THAT(capture.Text(), hint);
    } else {
      EXPECT_THAT(capture.Text(), Not(hint));
    }
  }
}

TEST(FailureStreakTest, DurationsReadAsAnOperatorWritesThem) {
  EXPECT_EQ(FailureStreak::DurationText(0s), "0s");
  EXPECT_EQ(FailureStreak::DurationText(1500ms), "1s");
  EXPECT_EQ(FailureStreak::DurationText(65s), "1m5s");
  EXPECT_EQ(FailureStreak::DurationText(2h + 7s), "2h0m7s");
}

}  // namespace
}  // namespace validator::pipeline
