// The validator in its default mode, package-server mode, run as a user runs
// it: the built binary, a key pair made by openssl, the fake package server on
// the loopback interface (which verifies the signed assertion with the public
// key), and a stop signal at the end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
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

  void SetUp() override {
    fakes::FakePackageServerOptions options;
    options.clientId = kClientId;
    options.publicKeyPem = testing::ReadFile(*keys_ / "client.pub.pem");
    server_ = std::make_unique<fakes::FakePackageServer>(options);
    ASSERT_FALSE(server_->Start());
    server_->AddPackage("pkg-1", {{"id", "pkg-1"}, {"title", "Quarterly report"}});
  }

  void AddFiles(int n, int badEvery = 0) {
    for (int i = 1; i <= n; ++i) {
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
  for (const char* line : {"validator_report_failures_total{server=\"package-server\"} 2\n",
                           "validator_tokens_fetched_total 1\n", "validator_poll_failures_total{server=\"package-server\"} 0\n"}) {
    EXPECT_THAT(scrape->body, HasSubstr(line));
  }
  StopAndCheck(d);
  EXPECT_EQ(server_->GetStats().reports, 4u);
  EXPECT_THAT(d.Log(),
              HasSubstr("level=warning msg=\"Dropwell Put Error: &{500 rejected injected failure r-1}; will "
                        "send it again"));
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

}  // namespace
}  // namespace validator
