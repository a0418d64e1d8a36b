// The Lua worker in package-server mode: small scripts run in a real worker
// state, with pkg_env reading packages from the fake package server.

#include "package/lua_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_package_server.h"
#include "package/testing/keys.h"
#include "util/testing/scoped_env.h"
#include "util/testing/temp_dir.h"

namespace validator::package {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using validator::testing::ScopedEnv;
using validator::testing::TempDir;

DropwellFileTransferStatistic File(std::string id) {
  DropwellFileTransferStatistic r;
  r.FileId = std::move(id);
  r.SessionUuid = "session-1";
  r.Path = "/in/" + r.FileId + ".txt";
  r.FileName = r.FileId + ".txt";
  r.Size = 10;
  r.Status = "to_be_processed";
  r.Message = "listed";
  r.PackageId = "pkg-1";
  r.PackageUuid = "uuid-1";
  return r;
}

struct RunResult {
  std::vector<DropwellFileTransferStatistic> verdicts;
  std::string output;  // standard output during the run
  std::string log;
};

class PackageModeTest : public ::testing::Test {
 protected:
  // One fake server and one key for the suite; each run has a token cache
  // of its own.
  static void SetUpTestSuite() {
    keys_ = new TempDir();
    ASSERT_TRUE(testing::MakeRsaKeyPair(keys_->path(), "client"));
    fakes::FakePackageServerOptions options;
    options.clientId = "client-7";
    options.publicKeyPem = validator::testing::ReadFile(*keys_ / "client.pub.pem");
    server_ = new fakes::FakePackageServer(options);
    ASSERT_FALSE(server_->Start());
    server_->AddPackage(
        "pkg-1", {{"id", "pkg-1"}, {"title", "Quarterly report"}, {"metadata", {{"Purpose", "audit"}}}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keys_;
  }

  // pkg_env uses the run's configuration, which names the server.
  RunResult Run(std::string_view script, std::vector<DropwellFileTransferStatistic> files,
                std::string url = server_->BaseUrl()) {
    config::Config config;
    config.DropwellURL = url;
    config.DropwellAPIClientID = "client-7";
    config.DropwellAPIClientPrivateKeyFile = *keys_ / "client.pem";

    const std::string scriptPath = dir_.Write("policy.lua", script);
    concurrency::BoundedQueue<DropwellFileTransferStatistic> work(files.size() + 1), updates(100);
    concurrency::CompletionCounter completion;
    concurrency::ExitSignal exit;
    for (auto& f : files) work.Send(std::move(f));
    work.Close();
    RunResult result;
    ::testing::internal::CaptureStdout();
    {
      log::CaptureForTesting capture;
      DropwellClient tokens;
      PackageLuaWorker worker(0, scriptPath, completion, exit, work, updates, PackageMode(config, tokens));
      completion.Add();
      std::thread thread([&] { worker.Start(); });
      completion.Wait();
      thread.join();
      result.log = capture.Text();
    }
    result.output = ::testing::internal::GetCapturedStdout();
    while (auto v = updates.TryReceive()) result.verdicts.push_back(std::move(*v));
    return result;
  }

  static TempDir* keys_;
  static fakes::FakePackageServer* server_;
  TempDir dir_;
};

TempDir* PackageModeTest::keys_ = nullptr;
fakes::FakePackageServer* PackageModeTest::server_ = nullptr;

TEST_F(PackageModeTest, VerdictsCarryOnlyWhatTheReportNeeds) {
  RunResult r = Run(R"(
    if env.FileName == "a.txt" then update_status("error", 5, "virus found")
    else update_status("completed", env.Size, "ignored") end
  )",
                    {File("a"), File("b")});
  ASSERT_EQ(r.verdicts.size(), 2u);
  const DropwellFileTransferStatistic& failed = r.verdicts[0];
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorCode, 53);
  EXPECT_EQ(failed.ErrorDescription, "Message: virus found");
  EXPECT_EQ(failed.FileId, "a");
  EXPECT_EQ(failed.SessionUuid, "session-1");
  EXPECT_EQ(failed.BytesProcessed, 5);
  EXPECT_EQ(failed.Path, "");  // not carried
  EXPECT_EQ(failed.PackageId, "");
  const DropwellFileTransferStatistic& completed = r.verdicts[1];
  EXPECT_EQ(completed.Status, "completed");
  EXPECT_EQ(completed.ErrorDescription, "");
  EXPECT_EQ(completed.Message, "");
  EXPECT_EQ(completed.ErrorCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(r.log,
              AllOf(HasSubstr("msg=\"Starting LUA Validation Script\" EPackageID=pkg-1 FileId=a"),
                    HasSubstr("msg=\"Updating status\" BytesProcessed=5 ErrorDescription=\"virus found\"")));
}

TEST_F(PackageModeTest, EnvWithoutServerIdServesKdlogAndUpdateStatus) {
  RunResult r = Run(R"(
    kdlog("looking at " .. env.FileName)
    update_status("completed", 1)
  )",
                    {File("a")});
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].Status, "completed");
  EXPECT_THAT(r.log, HasSubstr("msg=\"looking at a.txt\" FileId=a Path=/in/a.txt SessionUuid=session-1\n"));
  EXPECT_THAT(r.log, Not(HasSubstr("ServerId")));
}

TEST_F(PackageModeTest, AScriptErrorKeepsTheListedFieldsAndTheWorkerGoesOn) {
  RunResult r = Run(R"(
    if env.FileId == "a" then error("boom") end
    update_status("completed", 1)
  )",
                    {File("a"), File("b")});
  ASSERT_EQ(r.verdicts.size(), 2u);
  const DropwellFileTransferStatistic& failed = r.verdicts[0];
  EXPECT_EQ(failed.Status, "error");
  EXPECT_EQ(failed.ErrorCode, 53);
  EXPECT_THAT(failed.ErrorDescription, AllOf(HasSubstr("Lua error: ["), HasSubstr("boom")));
  EXPECT_EQ(failed.PackageId, "pkg-1");
  EXPECT_EQ(failed.Message, "listed");
  EXPECT_EQ(failed.Path, "/in/a.txt");
  EXPECT_EQ(r.verdicts[1].FileId, "b");
  EXPECT_EQ(r.output, "");
}

TEST_F(PackageModeTest, PkgEnvReadsThePackageFromTheServer) {
  RunResult r = Run(R"(
    local p = pkg_env(env.PackageId)
    update_status("error", 0, p.ID .. "|" .. p.Title .. "|" .. p.Metadata.Purpose)
  )",
                    {File("a")});
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].ErrorDescription, "Message: pkg-1|Quarterly report|audit");
}

TEST_F(PackageModeTest, PkgEnvGivesAnEmptyRecordWhenThePackageCannotBeRead) {
  // The empty record, the message beside it, and a warning naming the
  // package: an outage is not a package without metadata.
  const struct {
    const char* name;
    std::optional<fakes::DropwellFault> fault;
    std::string url;
    std::string message;
  } cases[] = {
      {"an HTML error page", fakes::DropwellFault::Html(502), server_->BaseUrl(), "502 Bad Gateway"},
      {"a JSON error record", fakes::DropwellFault::Json(500), server_->BaseUrl(), "500 Internal Server Error"},
      {"a server that is down", std::nullopt, "http://127.0.0.1:1", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    if (c.fault) server_->InjectFault(fakes::DropwellEndpoint::kPackage, *c.fault);
    RunResult r = Run(R"(
    local p, err = pkg_env(env.PackageId)
    update_status("error", 0, "[" .. p.ID .. "]" .. tostring(p.Metadata) .. tostring(p.EarEnabled) .. "|" .. tostring(err))
  )",
                      {File("a")}, c.url);
    ASSERT_EQ(r.verdicts.size(), 1u) << c.name;
    EXPECT_THAT(r.verdicts[0].ErrorDescription, ::testing::StartsWith("Message: []nilfalse|")) << c.name;
    EXPECT_THAT(r.verdicts[0].ErrorDescription, HasSubstr(c.message)) << c.name;
    EXPECT_THAT(r.log, HasSubstr("level=warning msg=\"Package details not read: ")) << c.name;
    EXPECT_THAT(r.log, HasSubstr("EPackageID=pkg-1")) << c.name;
    server_->ClearFaults();
  }
}

TEST_F(PackageModeTest, PkgEnvReadsNoConfigurationFile) {
  // Without any configuration file: no "Can't read config" for each call.
  RunResult r = Run(R"(
    for i = 1, 3 do pkg_env(env.PackageId) end
    update_status("completed", 1)
  )",
                    {File("a")});
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_THAT(r.log, Not(HasSubstr("Can't read config")));
}

TEST_F(PackageModeTest, PkgEnvWithoutAnArgumentIsAScriptError) {
  RunResult r = Run("pkg_env() update_status('completed', 1)", {File("a")});
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].Status, "error");
  EXPECT_THAT(r.verdicts[0].ErrorDescription, HasSubstr("bad argument #1 to 'pkg_env'"));
}

}  // namespace
}  // namespace validator::package
