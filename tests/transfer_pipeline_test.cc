// The validator in transfer-server mode, run as a user runs it: the built
// binary, configuration files in a directory of their own, fake transfer
// servers on the loopback interface, and a stop signal at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_ping_server.h"
#include "fakes/fake_transfer_server.h"
#include "modules/testing/loopback_peer.h"
#include "obfuscation/obfuscation.h"
#include "daemon.h"
#include "process.h"

namespace validator {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReadFile;
using testing::TempDir;
using testing::Daemon;
using testing::Eventually;
using testing::kPatience;
using namespace std::chrono_literals;

// A validator configuration in a directory of its own: the main file, the
// server file and the script. Transfer-server mode, package-server check off,
// log to a file at debug level.
class TransferPipelineTest : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "0f0e0d0c-0b0a-4908-8706-050403020100";

  fakes::FakeTransferServer& AddServer(fakes::FakeTransferServerOptions options = {}) {
    fakes_.push_back(std::make_unique<fakes::FakeTransferServer>(options));
    EXPECT_FALSE(fakes_.back()->Start());
    return *fakes_.back();
  }

  // A server entry for the server file.
  struct Entry {
    int64_t id;
    std::string url;
    std::string user;
    std::string obfuscatedPass;
    std::string passFile;
  };

  // `env` adds to the daemon's environment or replaces what Start sets.
  Daemon& Start(const std::vector<Entry>& servers, const std::string& script,
                const std::map<std::string, std::string>& settings = {},
                const std::map<std::string, std::string>& env = {}) {
    std::map<std::string, std::string> main{
        {"DropwellFileProcessingEnabled", "false"},
        {"Dropwell", "false"},
        {"ValidatorID", "validator-1"},
        {"MaxRoutines", "2"},
        {"UpdateBatchSize", "25"},
        {"UpdateMaxInterval", "1"},
        {"Debug", "true"},
        {"LogConfigFilename", dir_.path() + "/validator.log"},
        {"LuaFilePath", dir_.Write("script.lua", script)},
    };
    for (const auto& [k, v] : settings) main[k] = v;
    std::string yaml;
    for (const auto& [k, v] : main) yaml += k + ": \"" + v + "\"\n";
    dir_.Write("validator.yaml", yaml);

    std::string list = servers.empty() ? "Servers: []\n" : "Servers:\n";
    for (const Entry& s : servers) {
      list += "- ID: " + std::to_string(s.id) + "\n  Name: server-" + std::to_string(s.id) +
              "\n  URL: " + s.url + "\n  User: \"" + s.user + "\"\n";
      if (!s.obfuscatedPass.empty()) list += "  ObfuscatedPass: \"" + s.obfuscatedPass + "\"\n";
      if (!s.passFile.empty()) list += "  PassFile: \"" + s.passFile + "\"\n";
    }
    dir_.Write("node_servers.yaml", list);

    std::map<std::string, std::string> environment{{"VALIDATOR_CONFIG_PATH", dir_.path()},
                                                   {"KEDRA_OBFUSCATIONKEY", kKey}};
    for (const auto& [name, value] : env) environment[name] = value;
    daemon_ = std::make_unique<Daemon>(dir_.path(), environment);
    return *daemon_;
  }

  // Stops the daemon with SIGTERM and checks that it ended as a run should.
  void StopAndCheck(Daemon& d) {
    d.Signal(SIGTERM);
    EXPECT_EQ(d.Wait(), 0) << d.Stderr();
    std::vector<std::string> lines = d.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("msg=\"Validator stopped\""));
  }

  TempDir dir_;
  std::vector<std::unique_ptr<fakes::FakeTransferServer>> fakes_;
  std::unique_ptr<Daemon> daemon_;  // declared last: killed before the fakes stop
};

bool AllJudged(const fakes::FakeTransferServer& s) {
  return s.WaitFor([](const auto& st) { return st.judged == st.files; }, kPatience);
}

constexpr const char* kContentScript = R"(
local f = assert(io.open(env.Path, "rb"))
local data = f:read("*a")
f:close()
if data:find("EICAR", 1, true) then
  update_status("error", #data, "malware signature found")
else
  update_status("ok", #data)
end
)";

TEST_F(TransferPipelineTest, EveryFileOfAFolderGetsExactlyItsVerdict) {
  TempDir files;
  const std::map<std::string, std::string> contents{
      {"a-report.pdf", std::string(5000, 'r')},
      {"b-infected.exe", "MZ...EICAR-STANDARD-ANTIVIRUS-TEST-FILE..."},
      {"c-empty.txt", ""},
      {"d-notes.txt", "nothing to see"},
      {"e-second-infected.doc", "xxEICARxx"},
  };
  for (const auto& [name, data] : contents) files.Write(name, data);
  fakes::FakeTransferServer& server = AddServer();
  ASSERT_TRUE(server.AddDirectory(files.path()).ok());

  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, kContentScript);
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  StopAndCheck(d);

  std::map<std::string, std::string> got;
  for (const auto& [id, v] : server.Verdicts()) {
    got[id] = v.status + " " + std::to_string(v.bytesProcessed) + " " + std::to_string(v.errorCode) + " " +
              v.errorDescription;
  }
  // AddDirectory numbers the files 1, 2, ... in name order.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"1", "ok 5000 0 "},
                     {"2", "error 42 53 VALIDATION FAILED: malware signature found"},
                     {"3", "ok 0 0 "},
                     {"4", "ok 14 0 "},
                     {"5", "error 9 53 VALIDATION FAILED: malware signature found"},
                 }));
  for (const auto& [id, v] : server.Verdicts()) {
    EXPECT_TRUE(v.knownFile);
    EXPECT_EQ(v.validatorId, "validator-1");
    EXPECT_FALSE(v.raw.contains("server_id")) << "never on the wire";
  }
}

TEST_F(TransferPipelineTest, FullBatchesGoAtOnceAndTheRestAtTheStop) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(10);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", env.Size))",
                    {{"UpdateBatchSize", "4"}, {"UpdateMaxInterval", "0"}});
  ASSERT_TRUE(Eventually([&] {
    return d.Produced().size() == 10 && server.GetStats().verdictsReceived == 8;
  })) << d.Log();
  StopAndCheck(d);
  std::vector<std::size_t> sizes;
  for (const auto& update : server.Updates()) sizes.push_back(update.verdicts.size());
  EXPECT_THAT(sizes, ElementsAre(4u, 4u, 2u));
  EXPECT_TRUE(server.AllJudged());
}

TEST_F(TransferPipelineTest, TheTickerSendsVerdictsThatNeverFillABatch) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(5);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", env.Size))",
                    {{"UpdateBatchSize", "100"}, {"UpdateMaxInterval", "1"}});
  // Judged while the daemon runs: only the ticker can have sent them.
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  StopAndCheck(d);
  for (const auto& update : server.Updates()) EXPECT_LE(update.verdicts.size(), 5u);
}

TEST_F(TransferPipelineTest, ARefusedBatchIsSentAgainFirstAndWhatJoinedItAfter) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(4);
  server.InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(500));
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", env.Size))",
                    {{"UpdateBatchSize", "3"}, {"UpdateMaxInterval", "0"}, {"MaxRoutines", "1"}});
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  StopAndCheck(d);
  // The first three were refused; they go again as they were, and the
  // fourth, which joined them meanwhile, right after: never more than a
  // batch in one request.
  std::vector<std::size_t> sizes;
  for (const auto& update : server.Updates()) sizes.push_back(update.verdicts.size());
  EXPECT_THAT(sizes, ElementsAre(3u, 1u));
  EXPECT_EQ(server.GetStats().updateRequests, 3u);
  EXPECT_THAT(d.Log(), HasSubstr("level=error msg=\"Failed to send updates, will retry\" ServerId=0"));
  EXPECT_THAT(d.Log(), HasSubstr("return_code=500"));
}

TEST_F(TransferPipelineTest, AStopWhileScriptsRunLosesNoVerdictProducedBeforeIt) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(300);
  // Slow scripts and no send before the stop: every verdict of the run must
  // come with the final send. With the work queue full the poller ends at
  // once, so the signal finds scripts in the middle of their files.
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(
local t = os.clock()
while os.clock() - t < 0.6 do end
update_status("ok", env.Size)
)",
                    {{"UpdateBatchSize", "1000"}, {"UpdateMaxInterval", "0"}});
  ASSERT_TRUE(Eventually([&] { return d.Produced().size() >= 3; })) << d.Log();
  // A second signal right behind the first changes nothing.
  d.Signal(SIGINT);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();

  const std::set<std::string> produced = d.Produced();
  std::set<std::string> received;
  for (const auto& [id, v] : server.Verdicts()) received.insert(id);
  EXPECT_EQ(received, produced);
  EXPECT_LT(received.size(), 300u) << "files still queued at the stop get no verdict";
  EXPECT_EQ(server.GetStats().updatesAccepted, 1u);
  const std::string log = d.Log();
  EXPECT_NE(log.find("level=debug msg=\"interrupt\"\n"), std::string::npos);
  EXPECT_NE(log.find("level=debug msg=\"Sending shutdown signal...\"\n"), std::string::npos);
  EXPECT_EQ(log.find("msg=\"terminated\""), std::string::npos) << "the second signal is absorbed";
  EXPECT_THAT(d.LogLines().back(), HasSubstr("msg=\"Validator stopped\""));
}

TEST_F(TransferPipelineTest, AStopRightAfterTheLastVerdictLosesNoLogOrStatusLine) {
  // Log lines and "Status:" lines are written in batches; the stop must
  // write out what has gathered. Info level, so that nothing urgent (and no
  // debug line) flushes the batch before the signal.
  constexpr int kFiles = 500;
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(kFiles);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", env.Size))",
                    {{"Debug", "false"}, {"UpdateBatchSize", "1"}, {"UpdateMaxInterval", "0"}});
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();

  EXPECT_EQ(d.Produced().size(), static_cast<std::size_t>(kFiles));
  int statusLines = 0;
  std::stringstream out(ReadFile(dir_.path() + "/stdout"));
  for (std::string line; std::getline(out, line);) statusLines += line == "Status: ok";
  EXPECT_EQ(statusLines, kFiles);
  EXPECT_THAT(d.LogLines().back(), HasSubstr("msg=\"Validator stopped\""));
}

TEST_F(TransferPipelineTest, ServersNumberedSevenAndNineBecomeZeroAndOne) {
  fakes::FakeTransferServer& east = AddServer();
  fakes::FakeTransferServer& west = AddServer();
  east.AddSynthetic(3);
  west.AddSynthetic(3);
  Daemon& d = Start({{7, east.BaseUrl(), "", ""}, {9, west.BaseUrl(), "", ""}},
                    R"(update_status("ok-" .. env.ServerId .. "-" .. env.ServerName, 0))");
  ASSERT_TRUE(AllJudged(east)) << d.Log();
  ASSERT_TRUE(AllJudged(west)) << d.Log();
  StopAndCheck(d);
  for (const auto& [id, v] : east.Verdicts()) EXPECT_EQ(v.status, "ok-0-server-7");
  for (const auto& [id, v] : west.Verdicts()) EXPECT_EQ(v.status, "ok-1-server-9");
  const std::string log = d.Log();
  EXPECT_THAT(log,
              HasSubstr("msg=\"Starting with config: &{Servers:[{ID:7 Name:server-7 URL:" + east.BaseUrl() +
                        " User: Pass: ObfuscatedPass:} {ID:9 Name:server-9 URL:" + west.BaseUrl() +
                        " User: Pass: ObfuscatedPass:}]}\""));
  EXPECT_THAT(log, HasSubstr("msg=\"Started the following api clients: [0 1]\""));
}

TEST_F(TransferPipelineTest, BasicAuthWithAnObfuscatedPassword) {
  fakes::FakeTransferServerOptions options;
  options.user = "svc-validator";
  options.password = "Tr1cky:pa55";
  fakes::FakeTransferServer& server = AddServer(options);
  server.AddSynthetic(4);
  const std::string obfuscated = obfuscation::ObfuscatePassword(options.password, kKey);
  Daemon& d = Start({{0, server.BaseUrl(), options.user, obfuscated}}, R"(update_status("ok", 1))");
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  StopAndCheck(d);
  EXPECT_EQ(server.GetStats().unauthorized, 0u);
  const std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("WARNING - Using Basic Auth in HTTP mode is not secure."));
  EXPECT_THAT(log, Not(HasSubstr(options.password)));
  EXPECT_THAT(log, Not(HasSubstr(obfuscated))) << "the server entry is logged masked";
}

// Secrets handed over as files, as systemd's LoadCredential= hands them: one
// server's password in its PassFile, the other's obfuscated under a key that
// KEDRA_OBFUSCATIONKEY_FILE names, both relative to $CREDENTIALS_DIRECTORY.
TEST_F(TransferPipelineTest, BasicAuthWithSecretsFromFiles) {
  constexpr const char* kFileKey = "a1a2a3a4-b1b2-4c1c-8d1d-e1e2e3e4e5e6";
  fakes::FakeTransferServerOptions east;
  east.user = "svc-east";
  east.password = "E4st pass";
  fakes::FakeTransferServerOptions west;
  west.user = "svc-west";
  west.password = "W3st:pass";
  fakes::FakeTransferServer& eastServer = AddServer(east);
  fakes::FakeTransferServer& westServer = AddServer(west);
  eastServer.AddSynthetic(2);
  westServer.AddSynthetic(2);
  dir_.Write("credentials/east.pass", east.password + "\r\n");
  dir_.Write("credentials/obfuscation.key", std::string(kFileKey) + "\n");
  const std::string westObfuscated = obfuscation::ObfuscatePassword(west.password, kFileKey);
  Daemon& d = Start({{0, eastServer.BaseUrl(), east.user, "", "east.pass"},
                     {1, westServer.BaseUrl(), west.user, westObfuscated, ""}},
                    R"(update_status("ok", 1))", {},
                    {{"CREDENTIALS_DIRECTORY", dir_.path() + "/credentials"},
                     {"KEDRA_OBFUSCATIONKEY", ""},
                     {"KEDRA_OBFUSCATIONKEY_FILE", "obfuscation.key"}});
  ASSERT_TRUE(AllJudged(eastServer)) << d.Log();
  ASSERT_TRUE(AllJudged(westServer)) << d.Log();
  StopAndCheck(d);
  EXPECT_EQ(eastServer.GetStats().unauthorized, 0u);
  EXPECT_EQ(westServer.GetStats().unauthorized, 0u);
  const std::string log = d.Log();
  for (const std::string& secret : {east.password, west.password, std::string(kFileKey)}) {
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

TEST_F(TransferPipelineTest, ASilentServerDoesNotHangTheRun) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(3);
  server.InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Silent(), -1);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))");
  ASSERT_TRUE(server.WaitFor([](const auto& s) { return s.pollRequests >= 1; }, kPatience));
  // The poll in hand is bounded by the client's idle limit; the run then
  // stops in order.
  StopAndCheck(d);
  EXPECT_THAT(d.Log(), HasSubstr("level=error msg=\"Error requesting file transfer statistics: POST "));
  server.ClearFaults();
}

// One of two servers takes verdicts badly; the other must keep getting its
// own, and a stop signal must end the run whatever the bad one does. More
// files than the updates queue and a batch hold, so that a worker that
// stopped reading the queue would hold every script.
TEST_F(TransferPipelineTest, AServerThatTakesVerdictsBadlyHoldsNeitherTheOtherServerNorTheStop) {
  struct Case {
    const char* name;
    fakes::Fault fault;
    // Whether the bad server's last verdicts are counted as lost; nullopt:
    // as the final deadline falls (a slow server takes a batch per answer).
    std::optional<bool> undelivered;
  } cases[] = {
      {"update endpoint silent", fakes::Fault::Silent(), true},
      {"update slower than the interval", fakes::Fault::Slow(2500ms), std::nullopt},
      {"update refused", fakes::Fault::Status(401), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    std::remove((dir_.path() + "/validator.log").c_str());  // each case reads its own run's log
    fakes::FakeTransferServer& bad = AddServer();
    fakes::FakeTransferServer& healthy = AddServer();
    bad.AddSynthetic(150);
    healthy.AddSynthetic(150);
    bad.InjectFault(fakes::Endpoint::kUpdate, c.fault, -1);
    Daemon& d = Start({{0, bad.BaseUrl(), "", ""}, {1, healthy.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                      {{"UpdateBatchSize", "20"}, {"UpdateMaxInterval", "1"}, {"MaxRoutines", "2"}});
    ASSERT_TRUE(AllJudged(healthy)) << d.Log();
    ASSERT_TRUE(bad.WaitFor([](const auto& s) { return s.updateRequests >= 1; }, kPatience));
    StopAndCheck(d);
    const std::string log = d.Log();
    const std::string lost =
        "level=error msg=\"Status updates not delivered\" ServerId=0 URL=\"" + bad.BaseUrl() + "\"";
    if (c.undelivered) {
      EXPECT_EQ(log.find(lost) != std::string::npos, *c.undelivered) << log;
    }
    EXPECT_THAT(log, Not(HasSubstr("msg=\"Status updates not delivered\" ServerId=1 ")));
    if (!c.undelivered) {
      EXPECT_GT(bad.GetStats().verdictsReceived, 0u);
      EXPECT_LE(bad.GetStats().largestBatch, 20u);
    }
    bad.ClearFaults();
  }
}

// A password inside a server URL never reaches the log: every line that
// shows the URL shows it masked.
TEST_F(TransferPipelineTest, APasswordInAServerUrlIsMaskedOnEveryLineThatShowsTheUrl) {
  fakes::FakeTransferServerOptions options;
  options.user = "svc";
  options.password = "S3cretPw";
  fakes::FakeTransferServer& server = AddServer(options);
  server.AddSynthetic(3);
  server.InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Redirect(), 1);
  server.InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(500), 1);
  const std::string url = "http://svc:S3cretPw@127.0.0.1:" + std::to_string(server.Port());
  const std::string masked = "http://svc:xxxxx@127.0.0.1:" + std::to_string(server.Port());
  Daemon& d = Start({{0, url, "", ""}}, R"(update_status("ok", 1))",
                    {{"UpdateBatchSize", "1"}, {"UpdateMaxInterval", "0"}});
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  // The last verdicts cannot be delivered: the stop reports them.
  server.InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(401), -1);
  server.AddSynthetic(1);
  ASSERT_TRUE(server.WaitFor([](const auto& s) { return s.faultsServed >= 3; }, kPatience));
  StopAndCheck(d);

  const std::vector<std::string> lines = d.LogLines();
  const char* messages[] = {
      "msg=\"Starting with config: ",
      "msg=\"Initializing server 0: ",
      "msg=\"Error requesting file transfer statistics: POST ",
      "msg=\"Sending status updates\"",
      "msg=\"Update payload\"",
      "msg=\"Failed to send updates, will retry\"",
      "msg=\"Status updates not delivered\"",
  };
  for (const char* message : messages) {
    SCOPED_TRACE(message);
    bool seen = false;
    for (const std::string& line : lines) {
      if (line.find(message) == std::string::npos) continue;
      seen = true;
      EXPECT_THAT(line, HasSubstr(masked));
    }
    EXPECT_TRUE(seen) << d.Log();
  }
  EXPECT_THAT(d.Log(), Not(HasSubstr(options.password)));
  server.ClearFaults();
}


// A script caught in a loop holds its worker; the stop still ends the run
// once StopGrace has passed, and that file gets no verdict.
TEST_F(TransferPipelineTest, AStopEndsARunWhoseScriptLoopsForEver) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(4);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(
if env.Size == 1 then update_status("ok", 1) return end
kdlog("looping")
while true do end
)",
                    {{"MaxRoutines", "1"}, {"StopGrace", "1"}, {"ScriptTimeout", "0"}});
  ASSERT_TRUE(Eventually([&] { return d.Log().find("msg=\"looping\"") != std::string::npos; })) << d.Log();
  d.Signal(SIGTERM);
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  const std::string log = d.Log();
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Script interrupted at the stop, no verdict for "));
  EXPECT_THAT(d.LogLines().back(), HasSubstr("msg=\"Validator stopped\""));
  for (const auto& [id, v] : server.Verdicts()) EXPECT_EQ(v.status, "ok") << id;
}

// SIGHUP reads the script again: files taken after it get the new text's
// verdict when it compiles; when it does not, an error line names the file
// and line and the old text keeps judging. Either way the run goes on until
// its stop.
TEST_F(TransferPipelineTest, SighupReloadsTheScriptWhenTheNewTextCompiles) {
  struct Case {
    const char* name;
    const char* newScript;
    std::string logged;   // the line the reload writes
    const char* verdict;  // of the files offered after the reload
  } cases[] = {
      {"compiles", R"(update_status("second", 2))", "level=info msg=\"Validation script reloaded: ", "second"},
      {"does not compile", "local x = 1\nlocal y = = 2\nupdate_status(\"second\", 2)\n",
       "level=error msg=\"Validation script not reloaded, the current one stays in force: " + dir_.path() +
           "/script.lua:2: unexpected symbol near '='\"",
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    std::remove((dir_.path() + "/validator.log").c_str());
    fakes::FakeTransferServer& server = AddServer();
    server.AddSynthetic(4);
    Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("first", 1))");
    ASSERT_TRUE(AllJudged(server)) << d.Log();
    std::set<std::string> before;
    for (const auto& [id, v] : server.Verdicts()) before.insert(id);

    dir_.Write("script.lua", c.newScript);
    d.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return d.Log().find(c.logged) != std::string::npos; })) << d.Log();
    server.AddSynthetic(4);
    ASSERT_TRUE(AllJudged(server)) << d.Log();
    StopAndCheck(d);

    EXPECT_THAT(d.Log(), HasSubstr("level=debug msg=\"hangup\""));
    EXPECT_EQ(server.Verdicts().size(), 8u);
    for (const auto& [id, v] : server.Verdicts()) {
      EXPECT_EQ(v.status, before.count(id) > 0 ? "first" : c.verdict) << "file " << id;
    }
  }
}

// SIGHUP after log rotation moved the file away: the lines that follow go to a
// new file at the configured path, up to "Validator stopped".
TEST_F(TransferPipelineTest, SighupMakesTheLogFollowAFileMovedAway) {
  for (const char* rotation : {"false", "true"}) {
    SCOPED_TRACE(std::string("LogConfigEnableLogRotation ") + rotation);
    fakes_.clear();
    const std::string log = dir_.path() + "/validator.log", moved = dir_.path() + "/validator.log.1";
    std::remove(log.c_str());
    std::remove(moved.c_str());
    fakes::FakeTransferServer& server = AddServer();
    server.AddSynthetic(2);
    Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                      {{"LogConfigEnableLogRotation", rotation}, {"LogConfigCompress", "false"}});
    ASSERT_TRUE(AllJudged(server)) << d.Log();
    ASSERT_EQ(std::rename(log.c_str(), moved.c_str()), 0);
    d.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([&] { return d.Log().find("Validation script reloaded") != std::string::npos; }))
        << ReadFile(moved);
    server.AddSynthetic(2);
    ASSERT_TRUE(AllJudged(server)) << d.Log();
    StopAndCheck(d);
    EXPECT_THAT(ReadFile(moved), AllOf(HasSubstr("msg=\"Starting with config: "),
                                       Not(HasSubstr("Validation script reloaded")),
                                       Not(HasSubstr("Validator stopped"))));
    EXPECT_THAT(d.Log(), Not(HasSubstr("msg=\"Starting with config: ")));
  }
}

// What makes a run impossible ends it before any server is asked for files.
TEST_F(TransferPipelineTest, AnImpossibleRunEndsBeforeTheFirstPoll) {
  // A port that something else listens on.
  fakes::FakePingServer taken;
  const std::string takenAddress = taken.url().substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string fatal;
  } cases[] = {
      // Lines 5 and 6 of the main file, whose keys are written in name order.
      {"unreadable script", {{"LuaFilePath", dir_.path() + "/missing.lua"}},
       "level=fatal msg=\"" + dir_.path() + "/validator.yaml:5: script cannot be read: open " + dir_.path() +
           "/missing.lua: No such file or directory\""},
      {"no script worker", {{"MaxRoutines", "0"}},
       "level=fatal msg=\"" + dir_.path() +
           "/validator.yaml:6: MaxRoutines is 0; it should be at least 1: no script worker would run and no file be "
           "validated\""},
      {"metrics port taken", {{"MetricsAddress", takenAddress}},
       "level=fatal msg=\"Cannot serve metrics: listen on " + takenAddress +
           ": Address already in use\" MetricsAddress=\"" + takenAddress + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeTransferServer& server = AddServer();
    server.AddSynthetic(3);
    Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))", c.settings);
    EXPECT_EQ(d.Wait(), 1) << d.Stderr();
    EXPECT_THAT(d.Log(), HasSubstr(c.fatal));
    EXPECT_EQ(server.GetStats().pollRequests, 0u);
    std::remove((dir_.path() + "/validator.log").c_str());
  }
}

using PingServer = fakes::FakePingServer;

// A server list that is there but empty would validate nothing: the run
// ends at its start, before the optional ping.
TEST_F(TransferPipelineTest, WithoutServersTheRunEndsAtItsStart) {
  PingServer ping;
  for (const char* dropwell : {"false", "true"}) {
    SCOPED_TRACE(dropwell);
    Daemon& d = Start({}, R"(update_status("ok", 1))", {{"Dropwell", dropwell}, {"DropwellURL", ping.url()}});
    EXPECT_EQ(d.Wait(), 1) << d.Stderr();
    const std::string log = d.Log();
    EXPECT_THAT(log, HasSubstr("level=fatal msg=\"" + dir_.path() +
                               "/node_servers.yaml:1: no transfer server is configured: nothing would be "
                               "validated\""));
    EXPECT_THAT(log, Not(HasSubstr("Configuring dropwell-core service")));
    std::remove((dir_.path() + "/validator.log").c_str());
  }
}

// With LogConfigFormat json every line the run writes to standard output is
// JSON: the log lines, the per-file "Status:" lines and the stats line, whose
// numbers are JSON numbers.
TEST_F(TransferPipelineTest, WithJsonLogsEveryLineOfStandardOutputIsJson) {
  constexpr int kFiles = 20;
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(kFiles);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                    {{"LogConfigFormat", "json"}, {"LogConfigFilename", "-"}, {"StatsInterval", "1"}});
  ASSERT_TRUE(AllJudged(server)) << d.Stdout();
  ASSERT_TRUE(Eventually([&] { return d.Stdout().find("\"msg\":\"Stats\"") != std::string::npos; })) << d.Stdout();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();

  int statusRecords = 0;
  std::stringstream out(d.Stdout());
  for (std::string line; std::getline(out, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(record.is_object()) << line;
    const std::string msg = record.value("msg", "");
    if (msg == "Status: ok") {
      EXPECT_EQ(record.value("level", ""), "info");
      ++statusRecords;
    }
    if (msg == "Stats") {
      EXPECT_TRUE(record["FilesPerSecond"].is_number()) << line;
      EXPECT_TRUE(record["WorkQueue"].is_number()) << line;
    }
  }
  EXPECT_EQ(statusRecords, kFiles);
}

httplib::Result Get(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  return client.Get(path);
}

// Ten files: the script reports progress on each, refuses three and fails on
// one, and asks a scanner that is not there once. Progress reports are not
// verdicts.
TEST_F(TransferPipelineTest, MetricsAndStatsLineCountAKnownRun) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(10);
  const std::string scanner = "icap://127.0.0.1:" + std::to_string(modules::testing::FreePort()) + "/avscan";
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(
local n = tonumber(env.FileId)
update_status("validating", 1)
if n == 1 then
  local icap, f = require("icap"), io.open("/dev/null")
  icap.request(icap.reqmod(")" + scanner + R"(", f))
end
if n == 10 then error("cannot read the file") end
if n % 3 == 0 then update_status("error", 0, "refused") else update_status("ok", env.Size) end
)",
                    {{"MetricsAddress", "127.0.0.1:0"}, {"StatsInterval", "1"}});
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
  // The server has the verdicts a moment before the validator reads its
  // answer and counts them as delivered.
  ASSERT_TRUE(Eventually([&] {
    httplib::Result scrape = Get(d.MetricsPort(), "/metrics");
    return scrape && scrape->body.find("validator_verdicts_undelivered{server=\"server-0\"} 0\n") != std::string::npos;
  })) << d.Log();
  httplib::Result res = Get(d.MetricsPort(), "/metrics");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* line : {
           "validator_files_offered_total{server=\"server-0\"} 10\n",
           "validator_verdicts_total{server=\"server-0\",status=\"error\"} 4\n",
           "validator_verdicts_total{server=\"server-0\",status=\"ok\"} 6\n",
           "validator_script_failures_total 1\n",
           "validator_script_duration_seconds_count 10\n",
           "validator_poll_failures_total{server=\"server-0\"} 0\n",
           "validator_verdicts_undelivered{server=\"server-0\"} 0\n",
           "validator_work_queue_depth 0\n",
           "validator_update_queue_depth 0\n",
           "validator_icap_requests_total{outcome=\"failed\"} 1\n",
           "validator_tokens_fetched_total 0\n",
       }) {
    EXPECT_THAT(res->body, HasSubstr(line));
  }
  EXPECT_THAT(res->body, Not(HasSubstr("status=\"validating\"")));
  EXPECT_THAT(res->body, ::testing::ContainsRegex(
                             "validator_last_successful_poll_timestamp_seconds\\{server=\"server-0\"\\} [1-9]"));
  // The stats line sums the verdicts by status word.
  const std::regex statsLine(
      "level=info msg=\"Stats\" FilesPerSecond=[0-9]+(\\.[0-9]{1,2})? Judged=\"error=4 ok=6\" PollFailures=0 "
      "ReportFailures=0 ScriptFailures=1 Undelivered=0 UpdateQueue=0 WorkQueue=0\n");
  ASSERT_TRUE(Eventually([&] { return std::regex_search(d.Log(), statsLine); })) << d.Log();
  StopAndCheck(d);
  EXPECT_FALSE(Get(d.MetricsPort(), "/metrics")) << "the endpoint ends with the run";
}

// A server that refuses the first four polls and then answers: every poll
// goes as before (one a second), but the log has one error line naming the
// server and the setting to check, and one line when it answers again.
TEST_F(TransferPipelineTest, ARefusingServerIsNamedOnceWithTheSettingToCheckAndItsRecoveryOnce) {
  fakes::FakeTransferServer& server = AddServer();
  server.InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Status(401), 4);
  server.AddSynthetic(2);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))");
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  StopAndCheck(d);
  EXPECT_EQ(server.GetStats().faultsServed, 4u);

  std::vector<std::string> failures, recoveries;
  for (const std::string& line : d.LogLines()) {
    if (line.find("level=error") != std::string::npos && line.find("401 Unauthorized") != std::string::npos) {
      failures.push_back(line);
    }
    if (line.find("msg=\"Polls answered again\"") != std::string::npos) recoveries.push_back(line);
  }
  const std::string where = "ServerId=0 ServerName=server-0 URL=\"" + server.BaseUrl() + "\"";
  ASSERT_EQ(failures.size(), 1u) << d.Log();
  EXPECT_THAT(failures[0], HasSubstr("level=error msg=\"Error requesting file transfer statistics: 401 Unauthorized\" " +
                                     where + " hint=\"check User/Pass of server 0 'server-0' in node_servers.yaml\""));
  ASSERT_EQ(recoveries.size(), 1u) << d.Log();
  EXPECT_THAT(recoveries[0], HasSubstr("level=info msg=\"Polls answered again\" " + where + " failed_for="));
  EXPECT_THAT(recoveries[0], HasSubstr(" failures=4"));
}

TEST_F(TransferPipelineTest, HealthTurnsLateWhileAServerFailsItsPollsAndBackWhenItAnswers) {
  fakes::FakeTransferServer& server = AddServer();
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                    {{"MetricsAddress", "127.0.0.1:0"}, {"HealthWindow", "1"}});
  ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
  const int port = d.MetricsPort();
  auto status = [&] {
    httplib::Result res = Get(port, "/healthz");
    return res ? res->status : 0;
  };
  ASSERT_TRUE(Eventually([&] { return status() == 200; }));
  // A poll has been answered (the poller asks again only after it has dealt
  // with the answer), so the late server has a last success to show.
  ASSERT_TRUE(Eventually([&] { return server.GetStats().pollRequests >= 2; })) << d.Log();

  server.InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Status(503), -1);
  ASSERT_TRUE(Eventually([&] { return status() == 503; })) << d.Log();
  httplib::Result late = Get(port, "/healthz");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->get_header_value("Content-Type"), "application/json");
  EXPECT_THAT(late->body, HasSubstr("\"late\":[{\"failing_for_seconds\":"));
  EXPECT_THAT(late->body, ::testing::ContainsRegex("\"last_success\":\"20[0-9-]+T[0-9:]+Z\",\"server\":\"server-0\""));
  EXPECT_THAT(late->body, HasSubstr("\"status\":\"late\",\"window_seconds\":1"));

  server.ClearFaults();
  ASSERT_TRUE(Eventually([&] { return status() == 200; })) << d.Log();
  EXPECT_THAT(Get(port, "/healthz")->body, HasSubstr("{\"status\":\"ok\",\"window_seconds\":1}"));
  StopAndCheck(d);
}

// What an operator sees of a run at work: a script held on a pipe is one
// busy row of /debug/workers (its file, server, bytes reported and wait),
// the other worker idle, the server's last poll answered; the same tables
// through `validator status --workers`; the gauge of files in progress; and
// a stop that says at once what it waits for.
TEST_F(TransferPipelineTest, TheViewOfTheWorkShowsAScriptInProgressAndTheStopSaysWhatItWaitsFor) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(1);
  const std::string fifo = dir_.path() + "/hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string address = "127.0.0.1:" + std::to_string(modules::testing::FreePort());
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(
update_status("validating", 4096)
local f = assert(io.open(")" + fifo + R"("))
f:read("*a")
f:close()
update_status("ok", 1024)
)",
                    {{"MetricsAddress", address}});
  ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
  const int port = d.MetricsPort();
  nlohmann::json page;
  ASSERT_TRUE(Eventually([&] {
    httplib::Result res = Get(port, "/debug/workers");
    if (!res || res->status != 200) return false;
    page = nlohmann::json::parse(res->body, nullptr, false);
    return page.is_object() && page["workers"].size() == 2 && page["workers"][0]["busy"] != page["workers"][1]["busy"];
  })) << d.Log();
  nlohmann::json busy = page["workers"][0]["busy"] == true ? page["workers"][0] : page["workers"][1];
  EXPECT_EQ(busy["file_id"], "1");
  EXPECT_EQ(busy["path"], "/synthetic/file-1");
  EXPECT_EQ(busy["server"], "server-0");
  EXPECT_EQ(busy["bytes_reported"], 4096);
  EXPECT_EQ(busy["waits_on"], "script");
  ASSERT_TRUE(Eventually([&] {
    page = nlohmann::json::parse(Get(port, "/debug/workers")->body);
    return page["servers"][0]["last_poll"].is_object();
  }));
  EXPECT_EQ(page["servers"][0]["server"], "server-0");
  EXPECT_EQ(page["servers"][0]["last_poll"]["ok"], true);
  EXPECT_EQ(page["servers"][0]["last_poll"]["failing_in_a_row"], 0);
  EXPECT_THAT(Get(port, "/metrics")->body, HasSubstr("\nvalidator_files_in_progress 1\n"));

  testing::ProcessOptions options;
  options.env = {{"VALIDATOR_CONFIG_PATH", dir_.path()}, {"KEDRA_OBFUSCATIONKEY", kKey}};
  const testing::ProcessResult status = testing::RunValidator({"status", "--workers"}, options);
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_THAT(status.out, HasSubstr("WORKER  FILE  SERVER    ELAPSED"));
  EXPECT_THAT(status.out, ::testing::ContainsRegex("\n[01]       1     server-0  [0-9.]+m?s +4096   script [0-9.]+m?s +"
                                                   "/synthetic/file-1\n"));
  EXPECT_THAT(status.out, HasSubstr("\nSERVER    LAST POLL"));

  // The stop is announced while the script still holds its file.
  d.Signal(SIGTERM);
  ASSERT_TRUE(Eventually([&] {
    return d.Log().find("level=info msg=\"Stopping: waiting up to 10 s for 1 scripts in progress\"") !=
           std::string::npos;
  })) << d.Log();
  EXPECT_EQ(d.Log().find("Validator stopped"), std::string::npos);
  { std::ofstream(fifo) << "go"; }
  EXPECT_EQ(d.Wait(), 0) << d.Stderr();
  EXPECT_THAT(d.Log(), HasSubstr("msg=\"Validator stopped\""));
  EXPECT_EQ(server.GetStats().judged, 1u);

  // Without the endpoint the command says what to set.
  dir_.Write("validator.yaml", "DropwellFileProcessingEnabled: false\nDropwell: false\n");
  const testing::ProcessResult unset = testing::RunValidator({"status", "--workers"}, options);
  EXPECT_EQ(unset.status, 1);
  EXPECT_THAT(unset.out, HasSubstr("MetricsAddress is not set"));
}

// The dashboard and the alerting rules of packaging/monitoring ask only for
// metrics that a running validator exports: every name in their expressions
// is one of a scrape's (a histogram's with its _bucket, _sum and _count).
TEST_F(TransferPipelineTest, TheDashboardAndTheAlertsUseOnlyExportedMetrics) {
  fakes::FakeTransferServer& server = AddServer();
  server.AddSynthetic(1);
  Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))", {{"MetricsAddress", "127.0.0.1:0"}});
  ASSERT_TRUE(AllJudged(server)) << d.Log();
  ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
  httplib::Result scrape = Get(d.MetricsPort(), "/metrics");
  ASSERT_TRUE(scrape);
  StopAndCheck(d);

  std::set<std::string> exported;
  const std::regex typeLine("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ([a-z]+)\n");
  for (auto it = std::sregex_iterator(scrape->body.begin(), scrape->body.end(), typeLine);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[1];
    exported.insert(name);
    if ((*it)[2] == "histogram") exported.insert({name + "_bucket", name + "_sum", name + "_count"});
  }
  ASSERT_GT(exported.size(), 10u) << scrape->body;

  const std::string dir = std::string(VALIDATOR_SOURCE_DIR) + "/packaging/monitoring/";
  const nlohmann::json dashboard = nlohmann::json::parse(ReadFile(dir + "validator-dashboard.json"), nullptr, false);
  ASSERT_TRUE(dashboard.is_object()) << "the dashboard is not JSON";
  std::string expressions;
  ASSERT_FALSE(dashboard["panels"].empty());
  for (const nlohmann::json& panel : dashboard["panels"]) {
    ASSERT_FALSE(panel["targets"].empty()) << panel["title"];
    for (const nlohmann::json& target : panel["targets"]) expressions += target["expr"].get<std::string>() + "\n";
  }
  for (const nlohmann::json& variable : dashboard["templating"]["list"]) expressions += variable.value("definition", "") + "\n";
  const std::string rules = ReadFile(dir + "validator-alerts.yml");
  ASSERT_THAT(rules, HasSubstr("- alert: "));

  std::set<std::string> used;
  const std::regex metricName("\\b(validator|process)_[a-z_]+\\b");
  for (const std::string& text : {expressions, rules}) {
    for (auto it = std::sregex_iterator(text.begin(), text.end(), metricName); it != std::sregex_iterator(); ++it) {
      used.insert((*it)[0]);
    }
  }
  EXPECT_GT(used.size(), 10u);
  for (const std::string& name : used) EXPECT_EQ(exported.count(name), 1u) << name << " is not exported";
}

// Whether process `pid` is gone: no such process, or a zombie that nobody
// reaps (an orphan of a container's first process).
bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// A script stays within its bounds: the programs it starts end with its time
// limit, with the stop, with the daemon, and what a command leaves in the
// background ends with the command; its memory has a limit that fails only
// its file; the handles it drops do not make the next file fail. The files
// are taken in order by one worker. "@DIR@" in a script is the test's
// directory; a case with a child writes the pid of a program that runs for
// ever to @DIR@/child.pid and waits for it to be gone.
TEST_F(TransferPipelineTest, ScriptsStayWithinTheirBounds) {
  enum class End { kJudged, kStop, kKill };
  const struct Case {
    const char* name;
    const char* script;
    std::map<std::string, std::string> settings;
    End end;
    std::map<std::string, std::string> verdicts;  // file id -> "status" or "status: part of the description"
    bool child;
    rlim_t openFiles = 0;  // the daemon's limit of open files, 0: as it is
  } cases[] = {
      {"os.execute past the time limit",
       R"(os.execute("sh -c 'echo $$ > @DIR@/child.pid; exec sleep 1000'") update_status("ok", 0))",
       {{"ScriptTimeout", "1"}},
       End::kJudged,
       {{"f1", "error: script ran longer than its time limit (ScriptTimeout 1 s)"}},
       true},
      {"io.popen read past the time limit",
       R"(local p = io.popen("echo $$ > @DIR@/child.pid; exec sleep 1000") p:read("*a") update_status("ok", 0))",
       {{"ScriptTimeout", "1"}},
       End::kJudged,
       {{"f1", "error: script ran longer than its time limit (ScriptTimeout 1 s)"}},
       true},
      {"a program left in the background by os.execute",
       R"(os.execute("sleep 1000 > /dev/null & echo $! > @DIR@/child.pid") update_status("ok", 0))",
       {{"ScriptTimeout", "0"}},
       End::kJudged,
       {{"f1", "ok"}},
       true},
      {"os.execute at the stop",
       R"(os.execute("sh -c 'echo $$ > @DIR@/child.pid; exec sleep 1000'") update_status("ok", 0))",
       {{"ScriptTimeout", "0"}, {"StopGrace", "1"}},
       End::kStop,
       {},
       true},
      {"os.execute when the daemon is killed",
       R"(os.execute("sh -c 'echo $$ > @DIR@/child.pid; exec sleep 1000'; true") update_status("ok", 0))",
       {{"ScriptTimeout", "0"}},
       End::kKill,
       {},
       true},
      {"memory beyond ScriptMemoryLimit",
       R"(if env.FileId == "f1" then
            local t = {}
            for i = 1, 256 do t[i] = string.rep("x", 1048576) .. i end
          end
          update_status("ok", 0))",
       {{"ScriptMemoryLimit", "32"}},
       End::kJudged,
       {{"f1", "error: Lua error: [not enough memory]"}, {"f2", "ok"}},
       false},
      {"file handles left open",
       R"(if env.FileId == "f1" then
            for i = 1, 1000 do io.open(env.Path) end
          else
            assert(io.open(env.Path)):close()
          end
          update_status("ok", 0))",
       {},
       End::kJudged,
       {{"f1", "ok"}, {"f2", "ok"}},
       false,
       256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime holds back a signal handler until the thread
    // leaves its blocking call: the guardian of a program, waiting on the
    // shell, never runs the handler of its parent's death. The other build
    // tests this case.
    if (c.end == End::kKill) continue;
#endif
    fakes_.clear();
    fakes::FakeTransferServer& server = AddServer();
    const std::string file = dir_.Write("data.txt", "some data");
    for (const char* id : {"f1", "f2"}) {
      if (c.verdicts.count(id) > 0 || (std::string(id) == "f1")) server.AddFile({id, file, "s-1", 9});
    }
    const std::string pidFile = dir_.path() + "/child.pid";
    std::remove(pidFile.c_str());
    std::string script = c.script;
    for (std::size_t at; (at = script.find("@DIR@")) != std::string::npos;) script.replace(at, 5, dir_.path());
    std::map<std::string, std::string> settings = c.settings;
    settings["MaxRoutines"] = "1";

    struct rlimit before {};
    ::getrlimit(RLIMIT_NOFILE, &before);
    if (c.openFiles != 0) {
      struct rlimit lower = before;
      lower.rlim_cur = c.openFiles;
      ::setrlimit(RLIMIT_NOFILE, &lower);
    }
    Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, script, settings);
    ::setrlimit(RLIMIT_NOFILE, &before);

    pid_t child = 0;
    if (c.child) {
      ASSERT_TRUE(Eventually([&] {
        const std::string text = ReadFile(pidFile);
        if (text.empty() || text.back() != '\n') return false;
        child = std::stoi(text);
        return true;
      })) << d.Log();
    }
    switch (c.end) {
      case End::kJudged:
        EXPECT_TRUE(AllJudged(server)) << d.Log();
        StopAndCheck(d);
        break;
      case End::kStop:
        StopAndCheck(d);
        break;
      case End::kKill:
        d.Signal(SIGKILL);
        d.Wait();
        break;
    }
    if (c.child) {
      EXPECT_TRUE(Eventually([&] { return ProcessGone(child); })) << "pid " << child;
    }
    std::map<std::string, std::string> got;
    for (const auto& [id, v] : server.Verdicts()) {
      got[id] = v.errorDescription.empty() ? v.status : v.status + ": " + v.errorDescription;
    }
    EXPECT_EQ(got.size(), c.verdicts.size()) << d.Log();
    for (const auto& [id, expected] : c.verdicts) {
      const std::size_t colon = expected.find(": ");
      const std::string status = expected.substr(0, colon);
      EXPECT_EQ(got[id].substr(0, got[id].find(": ")), status) << id << "\n" << d.Log();
      if (colon != std::string::npos) {
        EXPECT_THAT(got[id], HasSubstr(expected.substr(colon + 2))) << id;
      }
    }
    daemon_.reset();
  }
}

// Whether a line of the daemon's log has every one of `parts`.
bool LogHasLine(const Daemon& d, const std::vector<std::string>& parts) {
  for (const std::string& line : d.LogLines()) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

constexpr const char* kHeldBack = "msg=\"Verdicts waiting for delivery are at their bound: no new files taken from this server\"";

// The value of a series in a scrape of /metrics; -1 when it is not there.
double SeriesValue(int port, const std::string& series) {
  httplib::Result res = Get(port, "/metrics");
  if (!res) return -1;
  const std::size_t at = res->body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(res->body.substr(at + series.size() + 2));
}

int HealthStatus(int port) {
  httplib::Result res = Get(port, "/healthz");
  return res ? res->status : 0;
}

// Many files wait while a server refuses its status updates. The poller takes
// files only up to the bound of undelivered verdicts and then none, the
// outage shows in the metrics and the health check, and once the server takes
// updates again the backlog goes in batches (so a server with a body limit,
// which a resend of the whole backlog would be refused by, takes it) and the
// rest of the files follow, each judged once.
TEST_F(TransferPipelineTest, AnUpdateOutageHoldsTheFilesAtTheBoundAndTheBacklogGoesInBatchesAfter) {
  constexpr std::size_t kFiles = 50'000;
  constexpr std::size_t kBatch = 100;
  constexpr std::size_t kBound = 1'000;
  constexpr std::size_t kPollSize = 500;
  // What may be on its way besides the bound: one poll's answer
  // (FileQueueLimit), the work queue, the scripts and the updates queue.
  constexpr std::size_t kInTransit = kPollSize + 100 + 2 + 100;
  const struct {
    const char* name;
    fakes::Fault fault;
    std::size_t maxBodyBytes;
  } cases[] = {
      {"updates answered 500", fakes::Fault::Status(500), 0},
      // A batch is some 20 kB: the backlog whole would be refused.
      {"updates answered 503, and a body limit of 64 kB", fakes::Fault::Status(503), 64 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.clear();
    std::remove((dir_.path() + "/validator.log").c_str());
    fakes::FakeTransferServerOptions options;
    options.recordUpdates = false;
    options.maxBodyBytes = c.maxBodyBytes;
    fakes::FakeTransferServer& server = AddServer(options);
    server.AddSynthetic(kFiles);
    server.InjectFault(fakes::Endpoint::kUpdate, c.fault, -1);
    Daemon& d = Start({{0, server.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                      {{"UpdateBatchSize", std::to_string(kBatch)},
                       {"FileQueueLimit", std::to_string(kPollSize)},
                       {"MaxUndelivered", std::to_string(kBound)},
                       {"MetricsAddress", "127.0.0.1:0"},
                       {"HealthWindow", "1"},
                       {"Debug", "false"}});
    ASSERT_TRUE(Eventually([&] { return LogHasLine(d, {kHeldBack, " ServerId=0 "}); })) << d.Log();
    ASSERT_TRUE(Eventually([&] { return d.MetricsPort() != 0; })) << d.Log();
    const int port = d.MetricsPort();
    const std::string undelivered = "validator_verdicts_undelivered{server=\"server-0\"}";
    ASSERT_TRUE(Eventually([&] { return SeriesValue(port, undelivered) >= kBound; })) << d.Log();
    ASSERT_TRUE(Eventually([&] { return HealthStatus(port) == 503; })) << d.Log();
    httplib::Result health = Get(port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_THAT(health->body, HasSubstr("\"status\":\"reports failing\""));
    EXPECT_THAT(health->body, HasSubstr("\"server\":\"server-0\""));
    // Two more failed attempts later, no more files have been taken.
    const std::size_t handedOut = server.GetStats().filesHandedOut;
    const std::size_t attempts = server.GetStats().updateRequests;
    ASSERT_TRUE(server.WaitFor([&](const auto& st) { return st.updateRequests >= attempts + 2; }, kPatience));
    EXPECT_EQ(server.GetStats().filesHandedOut, handedOut);
    EXPECT_LE(handedOut, kBound + kInTransit);
    EXPECT_GT(SeriesValue(port, "validator_report_failures_total{server=\"server-0\",status=\"" +
                                    std::to_string(c.fault.status) + "\"}"),
              1);

    server.ClearFaults();
    // The rest of the 50,000 files: minutes in a sanitizer's build.
    ASSERT_TRUE(server.WaitFor([](const auto& st) { return st.judged == st.files; }, 10min)) << d.Log();
    const fakes::FakeTransferServer::Stats stats = server.GetStats();
    EXPECT_EQ(stats.judged, kFiles);
    EXPECT_LE(stats.largestBatch, kBatch);
    EXPECT_EQ(stats.tooLarge, 0u);
    EXPECT_EQ(stats.verdictsAfterFinal, 0u);
    EXPECT_EQ(SeriesValue(port, "validator_verdicts_total{server=\"server-0\",status=\"ok\"}"), kFiles)
        << "each file judged once";
    EXPECT_TRUE(Eventually([&] { return SeriesValue(port, undelivered) == 0; }));
    EXPECT_TRUE(Eventually([&] { return HealthStatus(port) == 200; }));
    EXPECT_TRUE(LogHasLine(d, {"msg=\"Verdicts waiting for delivery are below their bound again: taking files\"",
                               " ServerId=0 "}));
    StopAndCheck(d);
  }
}

// One of two servers refuses its updates: the other gets all its verdicts
// meanwhile; a stop during the outage ends as always, naming what the failing
// server did not take.
TEST_F(TransferPipelineTest, AServerInAnOutageHoldsBackOnlyItsOwnFilesAndAStopNamesItsBacklog) {
  constexpr std::size_t kFiles = 5'000;
  constexpr std::size_t kBound = 500;
  fakes::FakeTransferServerOptions options;
  options.recordUpdates = false;
  fakes::FakeTransferServer& down = AddServer(options);
  fakes::FakeTransferServer& healthy = AddServer(options);
  down.AddSynthetic(kFiles);
  healthy.AddSynthetic(kFiles);
  down.InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(503), -1);
  Daemon& d = Start({{0, down.BaseUrl(), "", ""}, {1, healthy.BaseUrl(), "", ""}}, R"(update_status("ok", 1))",
                    {{"UpdateBatchSize", "50"}, {"MaxUndelivered", std::to_string(kBound)}, {"Debug", "false"}});
  ASSERT_TRUE(AllJudged(healthy)) << d.Log();
  EXPECT_LE(healthy.GetStats().largestBatch, 50u);
  ASSERT_TRUE(Eventually([&] { return LogHasLine(d, {kHeldBack, " ServerId=0 "}); })) << d.Log();
  EXPECT_FALSE(LogHasLine(d, {kHeldBack, " ServerId=1 "}));
  EXPECT_LT(down.GetStats().filesHandedOut, kFiles);
  StopAndCheck(d);
  const std::regex lost(
      "level=error msg=\"Status updates not delivered\" ServerId=0 URL=\"[^\"]+\" count=([0-9]+) "
      "(?:error=\"[^\"]*\" )?ids=\"([0-9]+ ){20}and ([0-9]+) more\" return_code=503");
  std::smatch m;
  const std::string log = d.Log();
  ASSERT_TRUE(std::regex_search(log, m, lost)) << log;
  EXPECT_GE(std::stoul(m[1].str()), kBound);
  EXPECT_EQ(std::stoul(m[3].str()), std::stoul(m[1].str()) - 20);
  EXPECT_EQ(down.GetStats().judged, 0u);
  down.ClearFaults();
}

}  // namespace
}  // namespace validator
