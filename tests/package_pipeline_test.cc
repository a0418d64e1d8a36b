// The validator in its default mode, package-server mode, run as a user runs
// it: the built binary, a key pair made by openssl, the fake package server on
// the loopback interface (which verifies the signed assertion with the public
// key), and a stop signal at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>
#include <functional>
#include <iostream>
#include <regex>
#include <map>
#include <memory>
#include <string>

#include "daemon.h"
#include "fakes/fake_package_server.h"
#include "package/testing/keys.h"

namespace validator {
namespace {

using ::testing::AllOf;
using testing::Daemon;
using testing::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr const char* kClientId = "validator-client";

// Refuses files whose name has "bad" in it, naming the package's title.
constexpr const char* kPolicy = R"(
local package = pkg_env(env.PackageId)
if string.find(env.FileName, "bad") then
  update_status("error", 0, "refused for " .. package.Title)
else
  update_status("completed", env.Size)
end
)";

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PackagePipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ASSERT_TRUE(package::testing::MakeRsaKeyPair(keys_->path(), "client"));
    ASSERT_TRUE(package::testing::MakeRsaKeyPair(keys_->path(), "other"));
    ASSERT_TRUE(package::testing::Shell(keys_->path(),
                                        "openssl ecparam -genkey -name prime256v1 -noout -out ec.pem"));
  }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }

  void SetUp() override { StartServer(std::chrono::milliseconds(60'000)); }

  // `offerAgainAfter`: how long a file handed out is not offered again
  // (zero: a server without lease, which offers a file until its verdict);
  // `maxBodyBytes`: the server's body limit for reports (0: none).
  void StartServer(std::chrono::milliseconds offerAgainAfter, std::size_t maxBodyBytes = 0) {
    daemon_.reset();
    fakes::FakePackageServerOptions options;
    options.clientId = kClientId;
    options.publicKeyPem = testing::ReadFile(*keys_ / "client.pub.pem");
    options.offerAgainAfter = offerAgainAfter;
    options.maxBodyBytes = maxBodyBytes;
    server_ = std::make_unique<fakes::FakePackageServer>(options);
    ASSERT_FALSE(server_->Start());
    server_->AddPackage("pkg-1", {{"id", "pkg-1"}, {"title", "Quarterly report"}});
  }

  void AddFiles(int n, int badEvery = 0, int first = 1) {
    for (int i = first; i < first + n; ++i) {
      const bool bad = badEvery > 0 && i % badEvery == 0;
      const std::string id = "f" + std::to_string(i);
      server_->AddFile(
          {id, "/packages/pkg-1/" + id, (bad ? "bad-" : "good-") + id + ".txt", "s-" + id, "pkg-1", i});
    }
  }

  // Runs the validator with a main file of `settings` over the package
  // server's URL, the client id and key, a log file at debug level and the
  // script.
  Daemon& Start(const std::string& script, std::map<std::string, std::string> settings = {}) {
    std::map<std::string, std::string> main{
        {"DropwellURL", server_->BaseUrl()},
        {"DropwellAPIClientID", kClientId},
        {"DropwellAPIClientPrivateKeyFile", *keys_ / "client.pem"},
        {"MaxRoutines", "2"},
        {"Debug", "true"},
        {"LogConfigFilename", dir_ / "validator.log"},
        {"LuaFilePath", dir_.Write("script.lua", script)},
    };
    for (auto& [k, v] : settings) main[k] = v;
    std::string yaml;
    for (const auto& [k, v] : main) yaml += k + ": \"" + v + "\"\n";
    dir_.Write("validator.yaml", yaml);
    daemon_ = std::make_unique<Daemon>(
        dir_.path(), std::map<std::string, std::string>{{"VALIDATOR_CONFIG_PATH", dir_.path()}});
    return *daemon_;
  }

  // Stops the daemon with SIGTERM and checks that it ended as a run should;
  // returns how long the stop took (shown, never judged).
  std::chrono::milliseconds StopAndCheck(Daemon& d) {
    const auto start = std::chrono::steady_clock::now();
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const std::vector<std::string> lines = d.LogLines();
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_THAT(lines.back(), HasSubstr("msg=\"Validator stopped\""));
    }
    // Debug logging is on: still no assertion (every one starts with the
    // base64url of '{"') and no Authorization value.
    EXPECT_THAT(d.Log(), AllOf(Not(HasSubstr("eyJ")), Not(HasSubstr("Bearer"))));
    RecordProperty("stop_ms", std::to_string(took.count()));
    return took;
  }

  static TempDir* keys_;
  TempDir dir_;
  std::unique_ptr<fakes::FakePackageServer> server_;
  std::unique_ptr<Daemon> daemon_;  // declared last: killed before the fake stops
};

TempDir* PackagePipelineTest::keys_ = nullptr;

TEST_F(PackagePipelineTest, FourKeysAreEnoughToValidatePackageFiles) {
  AddFiles(50, 5);
  // No configuration file at all: the four keys come from the environment,
  // everything else is the default, and the log goes to standard output.
  TempDir empty;
  daemon_ = std::make_unique<Daemon>(dir_.path(),
                                     std::map<std::string, std::string>{
                                         {"VALIDATOR_CONFIG_PATH", empty.path()},
                                         {"KEDRA_DROPWELLURL", server_->BaseUrl()},
                                         {"KEDRA_DROPWELLAPICLIENTID", kClientId},
                                         {"KEDRA_DROPWELLAPICLIENTPRIVATEKEYFILE", *keys_ / "client.pem"},
                                         {"KEDRA_LUAFILEPATH", dir_.Write("script.lua", kPolicy)},
                                     });
  ASSERT_TRUE(Eventually([&] { return server_->AllJudged(); })) << daemon_->Stdout();
  daemon_->Signal(SIGTERM);
  EXPECT_EQ(daemon_->Wait(), 0) << daemon_->Stderr();

  const auto verdicts = server_->Verdicts();
  ASSERT_EQ(verdicts.size(), 50u);
  EXPECT_EQ(verdicts.at("f5").status, "processing_failed");
  EXPECT_EQ(verdicts.at("f5").message, "Message: refused for Quarterly report");
  EXPECT_EQ(verdicts.at("f4").status, "processing_completed");
  EXPECT_EQ(verdicts.at("f4").message, "");
  EXPECT_EQ(server_->GetStats().tokensIssued, 1u);
  EXPECT_THAT(daemon_->Stdout(), AllOf(HasSubstr("msg=\"Validator stopped\""), Not(HasSubstr("eyJ"))));
  // pkg_env uses the run's configuration: the files are looked for and named
  // once at start, not once more per call.
  EXPECT_EQ(CountOf(daemon_->Stdout(), "Can't read config"), 0);
  EXPECT_EQ(CountOf(daemon_->Stdout(), "Using configuration") + CountOf(daemon_->Stdout(), "No configuration found"),
            1);
}

TEST_F(PackagePipelineTest, EveryVerdictProducedBeforeTheStopIsReported) {
  AddFiles(300);
  // Slow scripts, and batches that fill only at 100: at the stop, verdicts
  // sit in the batch, in the updates queue and in the scripts' hands.
  Daemon& d = Start(R"(
    local t = os.clock() while os.clock() - t < 0.01 do end
    update_status("completed", env.Size)
  )",
                    {{"UpdateBatchSize", "100"}});
  ASSERT_TRUE(Eventually([&] { return d.Produced().size() >= 30; }));
  const auto took = StopAndCheck(d);
  std::cout << "stop with verdicts in flight took " << took.count() << " ms\n";

  const std::set<std::string> produced = d.Produced();
  const auto verdicts = server_->Verdicts();
  for (const std::string& id : produced) EXPECT_EQ(verdicts.count(id), 1u) << id;
  EXPECT_EQ(verdicts.size(), produced.size());
}

TEST_F(PackagePipelineTest, WithoutTicksFullBatchesGoWhileRunningAndTheRestAtTheStop) {
  AddFiles(60);
  Daemon& d = Start(kPolicy, {{"UpdateMaxInterval", "0"}, {"UpdateBatchSize", "25"}});
  ASSERT_TRUE(Eventually([&] { return server_->GetStats().judged >= 50; }));
  ASSERT_TRUE(Eventually([&] { return d.Produced().size() == 60; }));
  StopAndCheck(d);
  EXPECT_EQ(server_->GetStats().judged, 60u);
  EXPECT_EQ(server_->GetStats().reportsAccepted, 3u);
}

TEST_F(PackagePipelineTest, AReportThatFailsIsSentAgain) {
  AddFiles(50);
  server_->InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Json(500));
  server_->InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Html(502));
  Daemon& d = Start(kPolicy, {{"UpdateBatchSize", "25"}, {"MetricsAddress", "127.0.0.1:0"}});
  ASSERT_TRUE(Eventually([&] { return server_->AllJudged(); })) << d.Log();
  // The metrics say so too, and count the one token of the run.
  httplib::Result scrape = httplib::Client("127.0.0.1", d.MetricsPort()).Get("/metrics");
  ASSERT_TRUE(scrape) << d.Log();
  for (const char* line : {"validator_report_failures_total{server=\"package-server\",status=\"500\"} 1\n",
                           "validator_report_failures_total{server=\"package-server\",status=\"502\"} 1\n",
                           "validator_tokens_fetched_total 1\n", "validator_poll_failures_total{server=\"package-server\"} 0\n"}) {
    EXPECT_THAT(scrape->body, HasSubstr(line));
  }
  StopAndCheck(d);
  // Two refusals; a refused batch goes again with whatever joined it.
  EXPECT_EQ(server_->GetStats().reports - server_->GetStats().reportsAccepted, 2u);
  EXPECT_THAT(d.Log(),
              HasSubstr("level=warning msg=\"Dropwell Put Error: 500 rejected: injected failure (request r-1); will "
                        "send it again"));
}

// The value of a series in a scrape of /metrics; -1 when it is not there.
double SeriesValue(int port, const std::string& series) {
  httplib::Result res = httplib::Client("127.0.0.1", port).Get("/metrics");
  if (!res) return -1;
  const std::size_t at = res->body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(res->body.substr(at + series.size() + 2));
}

int HealthStatus(int port) {
  httplib::Result res = httplib::Client("127.0.0.1", port).Get("/healthz");
  return res ? res->status : 0;
}

// Many files wait while the package server fails its reports, and it limits
// the body it takes: the listings stop at the bound of undelivered verdicts,
// the outage shows, and once reports are taken again the backlog goes in
// batches the server accepts, and every file follows, judged once.
TEST_F(PackagePipelineTest, AReportOutageHoldsTheFilesAtTheBoundAndTheBacklogGoesInBatchesAfter) {
  constexpr std::size_t kFiles = 5'000;
  constexpr std::size_t kBatch = 50;
  constexpr std::size_t kBound = 500;
  constexpr std::size_t kInTransit = 25 + 100 + 2 + 100;  // see the transfer-server test
  // A batch is some 3 kB, the backlog whole some 30 kB.
  StartServer(std::chrono::milliseconds(60'000), 8 * 1024);
  server_->AddSynthetic(kFiles);
  server_->InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Json(500), -1);
  Daemon& d = Start(R"(update_status("completed", 1))",
                    {{"UpdateBatchSize", std::to_string(kBatch)},
                     {"MaxUndelivered", std::to_string(kBound)},
                     {"ReportWindow", "1"},
                     {"MetricsAddress", "127.0.0.1:0"},
                     {"HealthWindow", "1"},
                     {"Debug", "false"}});
  ASSERT_TRUE(Eventually([&] {
    return d.Log().find("msg=\"Verdicts waiting for delivery are at their bound: no new files taken from this "
                        "server\" MaxUndelivered=500 ") != std::string::npos;
  })) << d.Log();
  ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
  const int port = d.MetricsPort();
  const std::string undelivered = "validator_verdicts_undelivered{server=\"package-server\"}";
  ASSERT_TRUE(Eventually([&] { return SeriesValue(port, undelivered) >= kBound; })) << d.Log();
  ASSERT_TRUE(Eventually([&] { return HealthStatus(port) == 503; })) << d.Log();
  const std::size_t handedOut = server_->GetStats().filesHandedOut;
  const std::size_t attempts = server_->GetStats().reports;
  ASSERT_TRUE(server_->WaitFor([&](const auto& st) { return st.reports >= attempts + 2; }, testing::kPatience));
  EXPECT_EQ(server_->GetStats().filesHandedOut, handedOut);
  EXPECT_LE(handedOut, kBound + kInTransit);

  server_->ClearFaults();
  ASSERT_TRUE(Eventually([&] { return server_->AllJudged(); })) << d.Log();
  const fakes::FakePackageServer::Stats stats = server_->GetStats();
  EXPECT_EQ(stats.judged, kFiles);
  EXPECT_LE(stats.largestBatch, kBatch);
  EXPECT_EQ(stats.tooLarge, 0u);
  EXPECT_EQ(stats.verdictsAfterFinal, 0u);
  EXPECT_TRUE(Eventually([&] { return SeriesValue(port, undelivered) == 0; }));
  EXPECT_TRUE(Eventually([&] { return HealthStatus(port) == 200; }));
  StopAndCheck(d);
}

TEST_F(PackagePipelineTest, TokenFailuresEndTheProcess) {
  AddFiles(1);
  const struct {
    const char* name;
    std::map<std::string, std::string> settings;
    std::optional<fakes::DropwellFault> fault;
    std::string expected;
  } cases[] = {
      {"a key the server does not hold",
       {{"DropwellAPIClientPrivateKeyFile", *keys_ / "other.pem"}},
       std::nullopt,
       "Improper response from API. You may have a bad key pair or incorrect client ID."},
      {"an EC key",
       {{"DropwellAPIClientPrivateKeyFile", *keys_ / "ec.pem"}},
       std::nullopt,
       "Provided key is in the incorrect format!"},
      {"a token answer without a body",
       {},
       fakes::DropwellFault::Empty(201),
       "An Error occurred in requesting JWT access token using Dropwell-API"},
      {"a package server that is down",
       {{"DropwellURL", "http://127.0.0.1:1"}, {"Dropwell", "false"}},
       std::nullopt,
       "An Error occurred in requesting JWT access token using Dropwell-API"},
  };
  for (const auto& c : cases) {
    if (c.fault) server_->InjectFault(fakes::DropwellEndpoint::kToken, *c.fault);
    Daemon& d = Start(kPolicy, c.settings);
    EXPECT_EQ(d.Wait(), 1) << c.name;
    EXPECT_THAT(d.Log(), AllOf(HasSubstr("level=fatal msg=\"" + c.expected), Not(HasSubstr("eyJ"))))
        << c.name;
    server_->ClearFaults();
  }
}


// ---- Faults of the package server -----------------------------------------
//
// Each row runs the binary against the fake package server with one fault,
// switched on and off while the daemon runs, and checks what the server
// received. The row's summary line shows the figures (also for a run of an
// earlier build: VALIDATOR_UNDER_TEST=<binary>).

// How many times the scripts started on each file.
std::map<std::string, int> JudgedTimes(const std::vector<std::string>& lines) {
  static const std::regex kFileId(R"( FileId=("?)([^ "]+)\1)");
  std::map<std::string, int> times;
  for (const std::string& line : lines) {
    if (line.find("msg=\"Starting LUA Validation Script\"") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, kFileId)) ++times[m[2]];
  }
  return times;
}

class PackageFaultTest;

struct FaultRow {
  const char* name;
  std::map<std::string, std::string> settings;
  std::string script = kPolicy;
  std::chrono::milliseconds offerAgainAfter{60'000};
  // Before the daemon starts.
  std::function<void(PackageFaultTest& t)> before = [](PackageFaultTest&) {};
  // While the daemon runs: the fault switched on and off, and the checks of
  // the run.
  std::function<void(PackageFaultTest& t, Daemon& d)> during;
  // After the stop (which StopAndCheck has checked), given how long it took.
  std::function<void(PackageFaultTest& t, Daemon& d, std::chrono::milliseconds stop)> after =
      [](PackageFaultTest&, Daemon&, std::chrono::milliseconds) {};
};

// A row that meets an earlier build's faults should not take minutes.
constexpr auto kRowPatience = 45s;

void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class PackageFaultTest : public PackagePipelineTest, public ::testing::WithParamInterface<FaultRow> {
 public:
  fakes::FakePackageServer& Server() { return *server_; }
  void Files(int n, int first = 1) { AddFiles(n, 0, first); }
  bool AllJudged() { return Eventually([&] { return server_->AllJudged(); }, kRowPatience); }
  std::string Get(Daemon& d, const std::string& path, int* status = nullptr) {
    httplib::Result r = httplib::Client("127.0.0.1", d.MetricsPort()).Get(path);
    if (status != nullptr) *status = r ? r->status : 0;
    return r ? r->body : "";
  }
};

const FaultRow kFaultRows[] = {
    {.name = "OneBadRecordAmongGoodOnes",
     .before =
         [](PackageFaultTest& t) {
           t.Files(5);
           t.Server().InjectFault(fakes::DropwellEndpoint::kListing, fakes::DropwellFault::BadRecord());
         },
     .during = [](PackageFaultTest& t, Daemon& d) { EXPECT_TRUE(t.AllJudged()) << d.Log(); },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           EXPECT_EQ(t.Server().Verdicts().size(), 5u);
           EXPECT_THAT(d.Log(), AllOf(HasSubstr("level=error msg=\"Skipping a file record of the listing\" "
                                                "FileId=bad-1"),
                                      HasSubstr("position=1")));
         }},
    {.name = "ASlowReportHoldsNoScript",
     .settings = {{"UpdateBatchSize", "10"}},
     .before =
         [](PackageFaultTest& t) {
           t.Files(150);
           t.Server().InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Slow(120s));
         },
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           // Every file is judged while the first report still waits for
           // its answer: more verdicts than the updates queue holds.
           EXPECT_TRUE(Eventually([&] { return d.Produced().size() == 150; }, kRowPatience));
           EXPECT_EQ(t.Server().GetStats().reportsAccepted, 0u);
           t.Server().ClearFaults();
           EXPECT_TRUE(t.AllJudged());
         }},
    {.name = "ATokenOutageMidRun",
     .before = [](PackageFaultTest& t) { t.Server().SetTokenLifetime(2s); },
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           t.Files(10);
           ASSERT_TRUE(t.AllJudged()) << d.Log();
           const std::size_t before = t.Server().GetStats().tokenRequests;
           t.Server().InjectFault(fakes::DropwellEndpoint::kToken, fakes::DropwellFault::Json(500), -1);
           t.Files(10, 11);
           EXPECT_TRUE(Eventually([&] { return t.Server().GetStats().tokenRequests >= before + 3; }, kRowPatience));
           t.Server().ClearFaults();
           EXPECT_TRUE(t.AllJudged()) << d.Log();
         },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           EXPECT_EQ(t.Server().Verdicts().size(), 20u);
           const std::string log = d.Log();
           EXPECT_EQ(CountOf(log, "level=error msg=\"Improper response from API."), 1) << log;
           EXPECT_THAT(log, AllOf(HasSubstr("status=500"), HasSubstr("Access token fetched again")));
         }},
    {.name = "RevokedTokens",
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           t.Files(10);
           ASSERT_TRUE(t.AllJudged()) << d.Log();
           t.Server().RevokeTokens();
           t.Files(10, 11);
           EXPECT_TRUE(t.AllJudged()) << d.Log();
         },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           EXPECT_EQ(t.Server().GetStats().tokensIssued, 2u);
           EXPECT_EQ(t.Server().Verdicts().size(), 20u);
           EXPECT_THAT(d.Log(), Not(HasSubstr("dropped")));
         }},
    {.name = "AListingOutage",
     .settings = {{"MetricsAddress", "127.0.0.1:0"}, {"HealthWindow", "1"}},
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           t.Files(3);
           ASSERT_TRUE(t.AllJudged()) << d.Log();
           t.Server().InjectFault(fakes::DropwellEndpoint::kListing, fakes::DropwellFault::Json(500), -1);
           int status = 0;
           EXPECT_TRUE(Eventually([&] { t.Get(d, "/healthz", &status); return status == 503; }, kRowPatience));
           EXPECT_THAT(t.Get(d, "/metrics"), Not(HasSubstr("validator_poll_failures_total{server=\"package-server\"} 0\n")));
           t.Server().ClearFaults();
           t.Files(3, 4);
           EXPECT_TRUE(t.AllJudged());
           EXPECT_TRUE(Eventually([&] { t.Get(d, "/healthz", &status); return status == 200; }, kRowPatience));
         },
     .after =
         [](PackageFaultTest&, Daemon& d, std::chrono::milliseconds) {
           // Once for the outage, however many listings failed, and once for its end.
           const std::string log = d.Log();
           const std::string failed = "level=error msg=\"the dropwell error: 500 Internal Server Error\" URL=";
           EXPECT_THAT(log, HasSubstr(failed));
           EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;
           EXPECT_THAT(log, HasSubstr("level=info msg=\"Polls answered again\" URL="));
         }},
    {.name = "Reports5xxForHalfAMinute",
     .settings = {{"UpdateBatchSize", "5"}},
     .before =
         [](PackageFaultTest& t) {
           t.Server().InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Json(503), -1);
         },
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           t.Files(20);
           // Six attempts take some 30 seconds of back-off.
           EXPECT_TRUE(Eventually([&] { return t.Server().GetStats().reports >= 6; }, 60s));
           t.Server().ClearFaults();
           EXPECT_TRUE(t.AllJudged()) << d.Log();
         },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           EXPECT_EQ(t.Server().Verdicts().size(), 20u);
           EXPECT_THAT(d.Log(), Not(HasSubstr("dropped")));
           for (const auto& [id, n] : JudgedTimes(d.LogLines())) EXPECT_EQ(n, 1) << id;
         }},
    {.name = "AStopWhileTheReportAnswersAfterHalfAMinute",
     .before =
         [](PackageFaultTest& t) {
           t.Files(10);
           t.Server().InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Slow(120s), -1);
         },
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           EXPECT_TRUE(Eventually(
               [&] { return d.Produced().size() == 10 && t.Server().GetStats().reports >= 1; }, kRowPatience));
         },
     .after =
         [](PackageFaultTest&, Daemon& d, std::chrono::milliseconds stop) {
           std::cout << "stop with a silent report endpoint took " << stop.count() << " ms\n";
           EXPECT_THAT(d.Log(), AllOf(HasSubstr("msg=\"Status updates not delivered\""), HasSubstr("count=10")));
         }},
    {.name = "PkgEnvWithTheEndpointFailing",
     .script = R"(
local p, err = pkg_env(env.PackageId)
if err then update_status("error", 0, err) else update_status("completed", env.Size) end
)",
     .before =
         [](PackageFaultTest& t) {
           t.Files(3);
           t.Server().InjectFault(fakes::DropwellEndpoint::kPackage, fakes::DropwellFault::Json(500), -1);
         },
     .during = [](PackageFaultTest& t, Daemon& d) { EXPECT_TRUE(t.AllJudged()) << d.Log(); },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           for (const auto& [id, v] : t.Server().Verdicts()) {
             EXPECT_EQ(v.status, "processing_failed") << id;
             EXPECT_EQ(v.message, "Message: 500 Internal Server Error") << id;
           }
           EXPECT_EQ(CountOf(d.Log(), "level=warning msg=\"Package details not read: 500 Internal Server Error\""),
                     3);
         }},
    {.name = "PkgEnvWithAnAnswerOfAnotherKind",
     .script = R"(
local p, err = pkg_env(env.PackageId)
if err then update_status("error", 0, err) else update_status("completed", env.Size) end
)",
     .before =
         [](PackageFaultTest& t) {
           t.Files(3);
           // A listing's members where a package's belong: no package at all.
           t.Server().InjectFault(fakes::DropwellEndpoint::kPackage, fakes::DropwellFault::WrongTypes(), -1);
         },
     .during = [](PackageFaultTest& t, Daemon& d) { EXPECT_TRUE(t.AllJudged()) << d.Log(); },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           for (const auto& [id, v] : t.Server().Verdicts()) {
             EXPECT_EQ(v.status, "processing_failed") << id;
             EXPECT_THAT(v.message, HasSubstr("the answer is not a package")) << id;
           }
           EXPECT_EQ(CountOf(d.Log(), "level=warning msg=\"Package details not read: the answer is not a package"), 3);
         }},
    {.name = "AReportAnsweredWithNoContent",
     .before =
         [](PackageFaultTest& t) {
           t.Files(3);
           t.Server().InjectFault(fakes::DropwellEndpoint::kReport, fakes::DropwellFault::Empty(204));
         },
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           EXPECT_TRUE(Eventually([&] { return d.Produced().size() == 3 && t.Server().GetStats().reports >= 1; },
                                  kRowPatience))
               << d.Log();
         },
     .after =
         [](PackageFaultTest&, Daemon& d, std::chrono::milliseconds) {
           // Taken, with nothing to say: no error line.
           EXPECT_THAT(d.Log(), Not(HasSubstr("Dropwell Put Error")));
         }},
    {.name = "AServerThatOffersFilesUntilTheirVerdict",
     .script = R"(
local t = os.clock() while os.clock() - t < 0.3 do end
update_status("completed", env.Size)
)",
     .offerAgainAfter = 0ms,
     .before = [](PackageFaultTest& t) { t.Files(9); },
     .during = [](PackageFaultTest& t, Daemon& d) { EXPECT_TRUE(t.AllJudged()) << d.Log(); },
     .after =
         [](PackageFaultTest& t, Daemon& d, std::chrono::milliseconds) {
           const std::map<std::string, int> judged = JudgedTimes(d.LogLines());
           EXPECT_EQ(judged.size(), 9u);
           int times = 0;
           for (const auto& [id, n] : judged) times += n;
           std::cout << "9 files judged " << times << " times; the server handed them out "
                     << t.Server().GetStats().filesHandedOut << " times\n";
           for (const auto& [id, n] : judged) EXPECT_EQ(n, 1) << id;
         }},
    {.name = "ATrickleWithAFiveSecondWindow",
     .settings = {{"ReportWindow", "5"}},
     .during =
         [](PackageFaultTest& t, Daemon& d) {
           // One file every 3 seconds: the rate of the scenario, not a wait.
           for (int i = 1; i <= 4; ++i) {
             t.Files(1, i);
             std::this_thread::sleep_for(3s);
           }
           EXPECT_TRUE(t.AllJudged()) << d.Log();
         },
     .after =
         [](PackageFaultTest& t, Daemon&, std::chrono::milliseconds) {
           for (const auto& [id, delay] : t.Server().VerdictDelays()) {
             std::cout << "verdict for " << id << " reached the server " << delay.count()
                       << " ms after its first listing\n";
           }
         }},
};

TEST_P(PackageFaultTest, WhatTheServerReceives) {
  const FaultRow& row = GetParam();
  StartServer(row.offerAgainAfter);
  row.before(*this);
  Daemon& d = Start(row.script, row.settings);
  row.during(*this, d);
  const auto stop = StopAndCheck(d);
  row.after(*this, d, stop);
  const auto stats = server_->GetStats();
  std::cout << "FAULT " << row.name << ": listings=" << stats.listings << " reports=" << stats.reports
            << " accepted=" << stats.reportsAccepted << " verdicts=" << stats.verdictsReceived
            << " judged=" << stats.judged << "/" << stats.files << " tokens=" << stats.tokensIssued
            << " unauthorized=" << stats.unauthorized << " stop_ms=" << stop.count() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Faults, PackageFaultTest, ::testing::ValuesIn(kFaultRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace validator
