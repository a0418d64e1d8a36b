/*
 * Checks the poll and update client in two parts. The text helpers are compared with exact
 * strings, those that write a time under a fixed TZ, so the machine's time zone cannot change the
 * outcome. The rest runs a real APIClient against a fake transfer server: a test calls
 * StartServer(), takes an Entry() holding the server's URL, passes it to Client() and then looks
 * at the returned value, the captured log or what the server counted.
 */
#include "transfer/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_transfer_server.h"
#include "log/log.h"
#include "obfuscation/obfuscation.h"
#include "util/fields_json.h"
#include "util/testing/scoped_env.h"

namespace validator::transfer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::ScopedEnv;

// 2024-01-02T11:00:30Z
constexpr std::time_t kInstant = 1704193230;

// POSIX TZ strings count the offset westwards, so "<+01>-1" is one hour ahead of UTC and
// "<-0530>5:30" is behind it.
TEST(Rfc3339LocalTest, WritesTheLocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    std::time_t t;
    const char* want;
  } cases[] = {
      {"<+01>-1", kInstant, "2024-01-02T12:00:30+01:00"},
      {"UTC0", kInstant, "2024-01-02T11:00:30Z"},
      {"<-0530>5:30", kInstant, "2024-01-02T05:30:30-05:30"},
      {"<+0545>-5:45", kInstant, "2024-01-02T16:45:30+05:45"},
      // The day changes with the offset.
      {"<-10>10", kInstant - 11 * 3600, "2024-01-01T14:00:30-10:00"},
  };
  // The last case starts at 11:00:30Z less 11 hours, 00:00:30Z on 2 January; ten hours back from
  // there is 14:00:30 on the day before.
  for (const Case& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(Rfc3339Local(c.t), c.want) << "TZ=" << c.tz;
  }
}

TEST(PollFilterTest, AsksForFilesAwaitingValidationUpToTheCutOff) {
  ScopedEnv tz("TZ", "<+01>-1");
  // FileWait 60 at 12:00:30 local time: files that ended by 11:59:30.
  ApiFilter filter = PollFilter("validator-1", kInstant - 60, 25);
  // Compared as text, so the order of the keys and their names are pinned as well.
  EXPECT_EQ(fields::EncodeJson(filter),
            R"({"validation":{"validator_id":"validator-1"},)"
            R"("file_transfer_filter":{"file_statuses":["to_be_validated"],)"
            R"("max_file_end_date":"2024-01-02T11:59:30+01:00","max_results":25}})");
}

TEST(PollFilterTest, LeavesOutAMissingLimitButNeverTheValidatorId) {
  ScopedEnv tz("TZ", "UTC0");
  // Both limits must give the same body: PollFilter turns -5 into 0, and a 0 is not written. The
  // empty validator id is written all the same.
  for (int64_t limit : {0, -5}) {
    EXPECT_EQ(
        fields::EncodeJson(PollFilter("", kInstant, limit)),
        R"({"validation":{"validator_id":""},"file_transfer_filter":{"file_statuses":["to_be_validated"],)"
        R"("max_file_end_date":"2024-01-02T11:00:30Z"}})")
        << "limit " << limit;
  }
}

TEST(ServerEntryTextTest, MasksBothPasswordFields) {
  config::Server server{7, "east", "http://h:1", "admin", "secret", "0a1b"};
  EXPECT_EQ(ServerEntryText(server), "{7 east http://h:1 admin ***** *****}");
  // An unset password shows as nothing after the last space, which tells it from a masked one.
  server.ObfuscatedPass.clear();
  EXPECT_EQ(ServerEntryText(server), "{7 east http://h:1 admin ***** }");
  server.URL = "https://admin:hunter2@h:1/base";
  EXPECT_EQ(ServerEntryText(server), "{7 east https://admin:xxxxx@h:1/base admin ***** }");
}

// A fake transfer server and a client for it. The obfuscation key is the
// configuration's.
class APIClientTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "11111111-2222-4333-8444-555555555555";

  APIClientTest() { config_.ObfuscationKey = kKey; }

  void StartServer(fakes::FakeTransferServerOptions options = {}) {
    options.offerAgainAfter = std::chrono::milliseconds(0);
    server_.emplace(options);
    // Start() yields an error that tests true on failure. The assertion leaves only this helper,
    // not the calling test.
    ASSERT_FALSE(server_->Start());
  }

  // Needs StartServer() first, as it reads the running server's address. The ID 7 matches no
  // position used here, so a client that failed to renumber would be noticed.
  config::Server Entry(std::string name = "local") const {
    config::Server s;
    s.ID = 7;
    s.Name = std::move(name);
    s.URL = server_->BaseUrl();
    return s;
  }

  // The client borrows the list, so the list is kept in a member and not in the parameter, which
  // dies with the call. A further call replaces list and client together.
  APIClient& Client(std::vector<config::Server> servers, Timeouts timeouts = {}) {
    servers_ = std::move(servers);
    client_.emplace(config_, servers_, timeouts);
    return *client_;
  }

  // Order matters: members are destroyed from the last to the first, so the client goes before the
  // list it refers to and before the server.
  config::Config config_;
  std::optional<fakes::FakeTransferServer> server_;
  std::vector<config::Server> servers_;
  std::optional<APIClient> client_;
};

TEST_F(APIClientTest, RenumbersTheServersAndStampsRecordsWithTheirPosition) {
  StartServer();
  server_->AddFile({.fileId = "f1", .path = "/in/a.txt", .sessionUuid = "s1", .size = 12, .localId = 3});
  config::Server first = Entry("east");
  first.URL = "http://127.0.0.1:1";  // never asked
  config::Server second = Entry("west");
  second.ID = 9;
  second.URL += "//";  // no doubled slash before the path
  log::CaptureForTesting capture(log::Level::kInfo);

  APIClient& api = Client({first, second});
  EXPECT_EQ(api.ServerIDs(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(servers_[1].ID, 1) << "the configured list itself is renumbered";

  // Position 1 is "west", whose configured ID was 9. Had the client used the wrong slot, the
  // request would have gone to port 1 and failed.
  Result<ApiResponse> answer = api.RequestTransfers(1);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  const auto& records = answer->FileTransferStatisticsResult.FileTransferStatistics;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].FileId, "f1");
  EXPECT_EQ(records[0].Path, "/in/a.txt");
  EXPECT_EQ(records[0].Size, 12);
  EXPECT_EQ(records[0].ServerId, 1);
  EXPECT_EQ(records[0].ServerName, "west");
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Recieved files from api\" ResultCount=1 ServerId=1"));

  ASSERT_TRUE(server_->LastPollFilter().has_value());
  // 25 is the configuration's default queue limit, which the fixture does not set.
  EXPECT_EQ((*server_->LastPollFilter())["file_transfer_filter"]["max_results"], 25);
}

TEST_F(APIClientTest, AnEmptyAnswerLogsNothing) {
  StartServer();
  // Started before the client is made, so lines from the constructor would count too; its debug
  // lines fall below this level.
  log::CaptureForTesting capture(log::Level::kInfo);
  Result<ApiResponse> answer = Client({Entry()}).RequestTransfers(0);
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->FileTransferStatisticsResult.FileTransferStatistics.empty());
  EXPECT_EQ(capture.Text(), "");
}

// A failed poll is returned as the line to log, and not logged here: the
// poller reports a run of failures (pipeline/failure_streak.h).
TEST_F(APIClientTest, FailedPollsGiveTheirLineAsTheErrorAndLogNothing) {
  struct Case {
    const char* name;
    fakes::Fault fault;
    const char* wantError;  // the error message starts with it
  } cases[] = {
      {"404", fakes::Fault::Status(404), "Error requesting file transfer statistics: 404 Not Found"},
      {"503", fakes::Fault::Status(503), "Error requesting file transfer statistics: 503 Service Unavailable"},
      {"redirect", fakes::Fault::Redirect(), "Error requesting file transfer statistics: POST \""},
      {"malformed JSON", fakes::Fault::MalformedJson(),
       "Error decoding file transfer statistics: [json.exception.parse_error.101] "},
      {"wrong types", fakes::Fault::WrongTypes(),
       "Error decoding file transfer statistics: cannot decode string into "
       "file_transfer_statistics_result.result_count (integer expected)"},
  };
  StartServer();
  server_->AddFile({.fileId = "f1", .path = "/in/a.txt"});
  // One client serves all the cases, so a failed poll must not spoil the one after it.
  APIClient& api = Client({Entry()});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->InjectFault(fakes::Endpoint::kPoll, c.fault);
    log::CaptureForTesting capture(log::Level::kInfo);
    Result<ApiResponse> answer = api.RequestTransfers(0);
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().Message(), StartsWith(c.wantError));
    EXPECT_EQ(capture.Text(), "");
  }
  // f1 was waiting the whole time: the failures must not have used it up.
  EXPECT_EQ(server_->GetStats().filesHandedOut, 0u);
}

TEST_F(APIClientTest, AServerThatIsDownGivesTheTransportError) {
  StartServer();
  // Taken while the server runs, so the URL names a port that nothing listens on after Stop().
  config::Server entry = Entry();
  server_->Stop();
  Result<ApiResponse> answer = Client({entry}).RequestTransfers(0);
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().Message(), StartsWith("Error requesting file transfer statistics: POST \"" + entry.URL));
}

TEST_F(APIClientTest, ASilentServerCannotHoldARequestPastTheIdleLimit) {
  StartServer();
  server_->InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Silent(), -1);
  server_->InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Silent(), -1);
  // The idle limit of 1 s is the one meant to end each request, well before the total of 5 s.
  Timeouts quick{std::chrono::milliseconds(1000), std::chrono::seconds(1), std::chrono::milliseconds(5000)};
  log::CaptureForTesting capture(log::Level::kInfo);
  APIClient& api = Client({Entry()}, quick);
  EXPECT_FALSE(api.RequestTransfers(0).ok());
  UpdateResult sent = api.UpdateFilesStatus(0, FileTransferStatistics{"v", {}});
  EXPECT_EQ(sent.status, 0);
  EXPECT_FALSE(sent.error.ok());
  server_->ClearFaults();
}

TEST_F(APIClientTest, PositionsOutOfRangeAreRefused) {
  StartServer();
  // With two servers the valid positions are 0 and 1, so 2 is the first one past the end.
  APIClient& api = Client({Entry(), Entry()});
  log::CaptureForTesting capture(log::Level::kInfo);
  Result<ApiResponse> answer = api.RequestTransfers(2);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().Message(), "Invalid serverID: 2");
  UpdateResult sent = api.UpdateFilesStatus(-1, {});
  EXPECT_EQ(sent.status, 0);
  EXPECT_EQ(sent.error.Message(), "Invalid serverID: -1");
  EXPECT_THAT(capture.Text(), HasSubstr("level=error msg=\"Invalid serverID: 2\""));
  // The refusal has to come before anything is sent.
  EXPECT_EQ(server_->GetStats().pollRequests + server_->GetStats().updateRequests, 0u);
}

TEST_F(APIClientTest, UpdatesCarryTheBatchAndReturnTheStatusCode) {
  StartServer();
  server_->AddFile({.fileId = "f1", .path = "/in/a.txt"});
  APIClient& api = Client({Entry()});
  FileTransferStatistic verdict;
  verdict.FileId = "f1";
  verdict.Status = "ok";
  verdict.BytesProcessed = 12;
  // Set on purpose: the expected body below has neither server field, because they are for the
  // daemon's own use.
  verdict.ServerId = 0;
  verdict.ServerName = "local";
  const FileTransferStatistics batch{"validator-1", {verdict}};

  UpdateResult sent = api.UpdateFilesStatus(0, batch);
  EXPECT_EQ(sent.status, 200);
  EXPECT_TRUE(sent.error.ok());
  ASSERT_EQ(server_->Updates().size(), 1u);
  // Parsed JSON is compared, so key order and spacing do not matter.
  EXPECT_EQ(
      server_->Updates()[0].body,
      nlohmann::json::parse(
          R"({"validator_id":"validator-1","files":[{"bytes_processed":12,"file_id":"f1","status":"ok"}]})"));

  server_->InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(500));
  sent = api.UpdateFilesStatus(0, batch);
  EXPECT_EQ(sent.status, 500);
  EXPECT_TRUE(sent.error.ok()) << "the caller judges the status";

  server_->InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Redirect());
  sent = api.UpdateFilesStatus(0, batch);
  EXPECT_EQ(sent.status, 302);
  EXPECT_FALSE(sent.error.ok()) << "a redirect is never followed";
  // Still the first update only: neither the 500 nor the redirect was recorded as a delivered
  // batch.
  EXPECT_EQ(server_->Updates().size(), 1u);
}

TEST_F(APIClientTest, CredentialsComeFromPassOrTheDeobfuscatedPassword) {
  struct Case {
    const char* name;
    std::string user, pass, obfuscated;
    bool accepted;
    bool warned = false;  // about an ObfuscatedPass that stands for the empty password
  } cases[] = {
      {"plain password", "svc", "s3cret", "", true},
      {"obfuscated password", "svc", "", obfuscation::ObfuscatePassword("s3cret", kKey), true},
      {"both: Pass wins", "svc", "s3cret", obfuscation::ObfuscatePassword("wrong", kKey), true},
      {"both, not hexadecimal: Pass wins", "svc", "s3cret", "zz-not-hex", true},
      {"obfuscated under another key", "svc", "",
       obfuscation::ObfuscatePassword("s3cret", "99999999-2222-4333-8444-555555555555"), false},
      {"not hexadecimal: empty password", "svc", "", "zz-not-hex", false, true},
      {"odd length: empty password", "svc", "", "0a1", false, true},
      {"no user: no credentials", "", "s3cret", "", false},
      {"user without password: no credentials", "svc", "", "", false},
  };
  // The server accepts one pair of credentials, so `accepted` shows which password the client
  // really sent.
  StartServer({.user = "svc", .password = "s3cret"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Server entry = Entry();
    entry.User = c.user;
    entry.Pass = c.pass;
    entry.ObfuscatedPass = c.obfuscated;
    // Has to exist before Client(), because the warning is written by the constructor.
    log::CaptureForTesting capture(log::Level::kInfo);
    Result<ApiResponse> answer = Client({entry}).RequestTransfers(0);
    EXPECT_EQ(answer.ok(), c.accepted) << answer.error().Message();
    if (c.accepted) {
      EXPECT_THAT(capture.Text(), Not(HasSubstr("401")));
    } else {
      EXPECT_EQ(answer.error().Message(), "Error requesting file transfer statistics: 401 Unauthorized");
    }
    EXPECT_THAT(capture.Text(), Not(HasSubstr("s3cret")));
    const std::string warning =
        "level=warning msg=\"ObfuscatedPass of server (local) is not valid hexadecimal: its requests go with an "
        "empty password\" ServerId=0";
    // An equality, so a needless warning fails as surely as a missing one. With Pass set, a value
    // that is not hexadecimal is not used and must stay unmentioned.
    EXPECT_EQ(capture.Text().find(warning) != std::string::npos, c.warned) << capture.Text();
    if (!c.obfuscated.empty()) {
      EXPECT_THAT(capture.Text(), Not(HasSubstr(c.obfuscated)));
    }
  }
}

TEST_F(APIClientTest, KeepsTheCookieTheServerSets) {
  StartServer();
  APIClient& api = Client({Entry()});
  ASSERT_TRUE(api.RequestTransfers(0).ok());
  ASSERT_TRUE(api.RequestTransfers(0).ok());
  EXPECT_EQ(api.UpdateFilesStatus(0, FileTransferStatistics{"v", {}}).status, 200);
  // Three requests went out, and the first had no cookie to send yet, which leaves one poll and
  // the update.
  EXPECT_EQ(server_->GetStats().withCookie, 2u);
}

}  // namespace
}  // namespace validator::transfer
