// Whole runs of the transfer-server pipeline in this process, against the
// fake transfer server: the worker threads, queues and the ordered shutdown
// as they really run (and under ThreadSanitizer with `make tsan`).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/exit_signal.h"
#include "config/config.h"
#include "fakes/fake_transfer_server.h"
#include "util/testing/temp_dir.h"
#include "log/log.h"
#include "pipeline/validator_main.h"

namespace validator::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// How long a test waits for something that should take a second at most
// before it gives up and fails (instead of hanging ctest).
constexpr auto kPatience = 60s;


// The file ids of the lines whose message is `msg`.
std::set<std::string> FileIdsOfLines(const std::vector<std::string>& lines, const std::string& msg) {
  static const std::regex kFileId(R"( FileId=("?)([^ "]+)\1)");
  std::set<std::string> ids;
  for (const std::string& line : lines) {
    if (line.find("msg=\"" + msg + "\"") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, kFileId)) ids.insert(m[2]);
  }
  return ids;
}

// One pipeline run on a thread of its own, with its configuration, script
// and fake server. No configuration file is read and the package-server
// check is off.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    config_.DropwellFileProcessingEnabled = false;
    config_.Dropwell = false;
    config_.ValidatorID = "validator-1";
    config_.MaxRoutines = 3;
    config_.UpdateBatchSize = 4;
    config_.UpdateMaxInterval = 1;
  }

  ~PipelineTest() override {
    exit_.Raise();
    if (run_.joinable()) run_.join();
  }

  void Script(const std::string& body) { config_.LuaFilePath = dir_.Write("script.lua", body); }

  fakes::FakeTransferServer& AddServer(int64_t id, std::size_t files, int64_t firstSize = 1) {
    servers_.push_back(std::make_unique<fakes::FakeTransferServer>(fakes::FakeTransferServerOptions{}));
    fakes::FakeTransferServer& server = *servers_.back();
    for (std::size_t i = 0; i < files; ++i) {
      const int64_t n = firstSize + static_cast<int64_t>(i);
      server.AddFile({.fileId = "f" + std::to_string(n),
                      .path = "/in/file-" + std::to_string(n),
                      .sessionUuid = "s" + std::to_string(n),
                      .size = n,
                      .endTime = std::chrono::system_clock::now() - 1h});
    }
    EXPECT_FALSE(server.Start());
    config::Server entry;
    entry.ID = id;
    entry.Name = "server-" + std::to_string(id);
    entry.URL = server.BaseUrl();
    serverConfig_.Servers.push_back(entry);
    return server;
  }

  void Start() {
    run_ = std::thread([this] { ValidatorMain(config_, serverConfig_, exit_); });
  }

  // Raises the exit signal and waits for the run to end.
  void Stop() {
    exit_.Raise();
    run_.join();
  }

  testing::TempDir dir_;
  config::Config config_;
  config::ServerConfig serverConfig_;
  std::vector<std::unique_ptr<fakes::FakeTransferServer>> servers_;
  concurrency::ExitSignal exit_;
  std::thread run_;
};

constexpr const char* kBySizeScript = R"(
if env.Size % 2 == 0 then
  update_status("ok", env.Size)
else
  update_status("error", env.Size, "odd size")
end
)";

TEST_F(PipelineTest, EveryFileGetsItsVerdictAndTheRunStopsInOrder) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Script(kBySizeScript);
  fakes::FakeTransferServer& server = AddServer(7, 30);
  Start();
  ASSERT_TRUE(server.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience));
  Stop();

  auto verdicts = server.Verdicts();
  ASSERT_EQ(verdicts.size(), 30u);
  for (int n = 1; n <= 30; ++n) {
    const auto& v = verdicts.at("f" + std::to_string(n));
    EXPECT_EQ(v.bytesProcessed, n);
    EXPECT_EQ(v.validatorId, "validator-1");
    if (n % 2 == 0) {
      EXPECT_EQ(v.status, "ok");
      EXPECT_EQ(v.raw,
                nlohmann::json::parse(R"({"bytes_processed":)" + std::to_string(n) + R"(,"file_id":"f)" +
                                      std::to_string(n) + R"(","session_uuid":"s)" + std::to_string(n) +
                                      R"(","status":"ok"})"));
    } else {
      EXPECT_EQ(v.status, "error");
      EXPECT_EQ(v.errorCode, 53);
      EXPECT_EQ(v.errorDescription, "VALIDATION FAILED: odd size");
    }
  }
  for (const auto& update : server.Updates()) EXPECT_LE(update.verdicts.size(), 4u) << "UpdateBatchSize 4";

  const std::string text = capture.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"Starting with config: &{Servers:[{ID:7 Name:server-7 URL:" +
                              server.BaseUrl() + " User: Pass: ObfuscatedPass:}]}\""));
  EXPECT_THAT(text, HasSubstr("msg=\"Started the following api clients: [0]\""));
  EXPECT_THAT(text, HasSubstr("msg=\"Lua worker 2 starting\""));
  EXPECT_THAT(text, Not(HasSubstr("Lua worker 3 starting")));
  EXPECT_THAT(text, Not(HasSubstr("Configuring dropwell-core service")));
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"Validator stopped\""));
  EXPECT_EQ(serverConfig_.Servers[0].ID, 0) << "renumbered by position";
}

TEST_F(PipelineTest, ServersNumberedSevenAndNineBecomeZeroAndOne) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Script(R"(update_status("ok-from-" .. env.ServerId .. "-" .. env.ServerName, 0))");
  fakes::FakeTransferServer& first = AddServer(7, 3);
  fakes::FakeTransferServer& second = AddServer(9, 3, 100);
  Start();
  ASSERT_TRUE(first.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience));
  ASSERT_TRUE(second.WaitFor([](const auto& s) { return s.judged == s.files; }, kPatience));
  Stop();
  for (const auto& [id, v] : first.Verdicts()) EXPECT_EQ(v.status, "ok-from-0-server-7") << id;
  for (const auto& [id, v] : second.Verdicts()) EXPECT_EQ(v.status, "ok-from-1-server-9") << id;
  EXPECT_THAT(capture.Text(), HasSubstr("Starting with config: &{Servers:[{ID:7 "));
  EXPECT_THAT(capture.Text(), HasSubstr(" {ID:9 "));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Started the following api clients: [0 1]\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Starting api worker 1\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Request transfer func api worker 1\""));
}

TEST_F(PipelineTest, AStopWhileScriptsRunLosesNoVerdictProducedBeforeIt) {
  log::CaptureForTesting capture(log::Level::kInfo);
  // Slow scripts, and no send before the stop: every verdict must come with
  // the final send.
  Script(R"(
local t = os.clock()
while os.clock() - t < 0.05 do end
update_status("ok", env.Size)
)");
  config_.MaxRoutines = 2;
  config_.UpdateBatchSize = 1000;
  config_.UpdateMaxInterval = 0;
  fakes::FakeTransferServer& server = AddServer(0, 200);
  Start();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (FileIdsOfLines(capture.Lines(), "Updating status").size() < 5 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  Stop();

  const std::set<std::string> produced = FileIdsOfLines(capture.Lines(), "Updating status");
  ASSERT_GE(produced.size(), 5u);
  std::set<std::string> received;
  for (const auto& [id, v] : server.Verdicts()) received.insert(id);
  EXPECT_EQ(received, produced);
  EXPECT_LT(received.size(), 200u) << "files left in the work queue get no verdict";
  EXPECT_EQ(server.GetStats().updatesAccepted, 1u) << "one final send";
  EXPECT_THAT(capture.Lines().back(), HasSubstr("msg=\"Validator stopped\""));
}

TEST_F(PipelineTest, AnEmptyServerListEndsTheRunWithoutASignal) {
  log::CaptureForTesting capture(log::Level::kDebug);
  Script(kBySizeScript);
  ValidatorMain(config_, serverConfig_, exit_);
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Started the following api clients: []\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Lua worker 0 stopping\""));
  EXPECT_THAT(capture.Text(), HasSubstr("msg=\"Update worker 0 stopping\""));
  EXPECT_THAT(capture.Lines().back(), HasSubstr("msg=\"Validator stopped\""));
}

// Without a script worker a run would take files and never judge them.
TEST_F(PipelineTest, WithoutScriptWorkersTheRunIsRefusedAtStart) {
  Script(kBySizeScript);
  for (int64_t routines : {0, -1}) {
    config_.MaxRoutines = routines;
    EXPECT_EXIT(ValidatorMain(config_, serverConfig_, exit_), ::testing::ExitedWithCode(1),
                "MaxRoutines is " + std::to_string(routines) + ": at least 1 script worker is needed");
  }
}

TEST_F(PipelineTest, ARefusedBatchIsSentAgainAndTheNewerVerdictsAfterIt) {
  Script(kBySizeScript);
  config_.MaxRoutines = 1;
  config_.UpdateBatchSize = 3;
  config_.UpdateMaxInterval = 0;
  fakes::FakeTransferServer& server = AddServer(0, 0);
  server.InjectFault(fakes::Endpoint::kUpdate, fakes::Fault::Status(500));
  for (int n = 1; n <= 4; ++n) {
    server.AddFile({.fileId = "f" + std::to_string(n),
                    .path = "/in/" + std::to_string(n),
                    .size = n,
                    .endTime = std::chrono::system_clock::now() - 1h});
  }
  Start();
  ASSERT_TRUE(server.WaitFor([](const auto& s) { return s.judged == 4; }, kPatience));
  Stop();
  std::vector<std::size_t> sizes;
  for (const auto& update : server.Updates()) sizes.push_back(update.verdicts.size());
  EXPECT_THAT(sizes, ElementsAre(3u, 1u)) << "the refused three again, then the fourth: never above a batch";
  EXPECT_EQ(server.GetStats().updateRequests, 3u);
}

// Each server answers every poll with the same body: five good records and,
// in most cases, one that the server got wrong. One run, one server per case.
TEST_F(PipelineTest, APollAnswerThatDoesNotDecodeIsLoggedAndOneBadRecordCostsOnlyItself) {
  struct Case {
    const char* name;
    std::string bad;     // the sixth record, as raw JSON; empty: see body
    std::string body;    // the whole answer instead, when not empty
    std::string logged;  // what the error line for the server says: parts joined by '|'; @I@: the case's index
    bool goodJudged;
  } cases[] = {
      {"malformed JSON", "", R"({"file_transfer_statistics_result": {"result_count": 1, "file_tr)",
       "msg=\"Error decoding file transfer statistics: [json.exception.parse_error.101] ", false},
      {"wrong type in the frame", "",
       R"({"file_transfer_statistics_result": {"result_count": "6", "file_transfer_statistics": []}})",
       "msg=\"Error decoding file transfer statistics: cannot decode string into "
       "file_transfer_statistics_result.result_count (integer expected)\"",
       false},
      {"list not a list", "", R"({"file_transfer_statistics_result": {"file_transfer_statistics": {}}})",
       "cannot decode object into file_transfer_statistics_result.file_transfer_statistics (array expected)",
       false},
      {"fractional size", R"({"file_id": "bad", "path": "/in/x", "size": 1.5})",
       "", "FileId=bad|position=5|error=\"cannot decode number into size (integer expected)\"", true},
      {"size as text", R"({"file_id": "bad", "path": "/in/x", "size": "12"})", "",
       "FileId=bad|position=5|error=\"cannot decode string into size (integer expected)\"", true},
      {"file_id as number", R"({"file_id": 12, "path": "/in/x"})", "",
       "FileId=12|position=5|error=\"cannot decode number into file_id (string expected)\"", true},
      {"new_file as text", R"({"file_id": "bad", "path": "/in/x", "new_file": "yes"})", "",
       "FileId=bad|position=5|error=\"cannot decode string into new_file (boolean expected)\"", true},
      {"ill-formed UTF-8 in path", "{\"file_id\": \"bad\", \"path\": \"/in/caf\xE9\"}", "",
       "FileId=bad|position=5|error=\"ill-formed UTF-8 in path\"", true},
      {"no file_id", R"({"path": "/in/x", "size": 3})", "", "position=5|error=\"no file_id\"", true},
      {"NUL in path", R"({"file_id": "bad", "path": "/in/a\u0000.txt"})", "",
       "FileId=bad|position=5|error=\"path holds a NUL byte\"", true},
      {"negative size", R"({"file_id": "bad", "path": "/in/x", "size": -5})", "",
       "FileId=bad|position=5|error=\"negative size -5\"", true},
      {"file_id of an earlier record", R"({"file_id": "c@I@-1", "path": "/in/again", "size": 1})", "",
       "FileId=c@I@-1|position=5|error=\"the same file id as the record at position 0\"", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    for (std::string* text : {&cases[i].bad, &cases[i].logged}) {
      for (std::size_t at; (at = text->find("@I@")) != std::string::npos;) text->replace(at, 3, std::to_string(i));
    }
  }
  log::CaptureForTesting capture(log::Level::kInfo);
  Script(R"(update_status("ok", env.Size))");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string body = cases[i].body;
    if (body.empty()) {
      std::string records;
      for (int n = 1; n <= 5; ++n) {
        records += fmt::format(R"({{"file_id": "c{}-{}", "path": "/in/{}", "size": {}}},)", i, n, n, n);
      }
      body = R"({"file_transfer_statistics_result": {"result_count": 6, "file_transfer_statistics": [)" +
             records + cases[i].bad + "]}}";
    }
    AddServer(static_cast<int64_t>(i), 0).InjectFault(fakes::Endpoint::kPoll, fakes::Fault::Body(body), -1);
  }
  Start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string server = fmt::format("ServerId={} ServerName=server-{}", i, i);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    auto logged = [&] {
      for (const std::string& line : capture.Lines()) {
        bool all = line.find("level=error") != std::string::npos && line.find(server) != std::string::npos;
        std::stringstream parts(cases[i].logged);
        for (std::string part; all && std::getline(parts, part, '|');) all = line.find(part) != std::string::npos;
        if (all) return true;
      }
      return false;
    };
    while (!logged() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logged()) << "no error line with \"" << cases[i].logged << "\" and " << server;
    if (cases[i].goodJudged) {
      EXPECT_TRUE(servers_[i]->WaitFor([](const auto& s) { return s.verdictsReceived >= 5; }, kPatience));
    }
  }
  Stop();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::set<std::string> judged;
    for (const auto& [id, v] : servers_[i]->Verdicts()) judged.insert(id);
    if (cases[i].goodJudged) {
      EXPECT_EQ(judged, (std::set<std::string>{fmt::format("c{}-1", i), fmt::format("c{}-2", i),
                                               fmt::format("c{}-3", i), fmt::format("c{}-4", i),
                                               fmt::format("c{}-5", i)}));
    } else {
      EXPECT_THAT(judged, IsEmpty());
    }
  }
}

}  // namespace
}  // namespace validator::pipeline
