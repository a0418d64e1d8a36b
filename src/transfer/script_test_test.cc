/*
 * Checks the simulated record field by field in the test process, but does full runs in child
 * processes, because a verdict or a fatal error ends the process that meets it. Where the output
 * matters, the child first sends it to a file in the fixture's directory; after the child has
 * exited, the parent checks its status and then reads that file. The scripts are short Lua texts
 * written out for each case.
 */
#include "transfer/script_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace validator::transfer {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

class ScriptTestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string that ends in
    // them.
    std::string pattern = (std::filesystem::temp_directory_path() / "script_test_test.XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    file_ = Write("sample.bin", "0123456789");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Overwrites policy.lua on each call, so a config made earlier in the same test would then run
  // the newer script.
  config::Config WithScript(std::string_view script) {
    config::Config c;
    c.LuaFilePath = Write("policy.lua", script);
    return c;
  }

  // What the child process wrote to standard output.
  std::string Output() const {
    std::ifstream in(dir_ + "/stdout");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sends the child's standard output to a file the test can read afterwards.
  void RedirectOutput() const { std::freopen((dir_ + "/stdout").c_str(), "w", stdout); }

  std::string dir_;
  std::string file_;
};

TEST_F(ScriptTestTest, SimulatedRecordOfATenByteFile) {
  Result<FileTransferStatistic> r = SimulatedRecord({file_, "", 0});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Size, 10);
  EXPECT_EQ(r->BytesContiguous, 10);
  EXPECT_EQ(r->BytesWritten, 10);
  // Derived from the size: 10 * 1024.
  EXPECT_EQ(r->Elapsed, 10240);
  EXPECT_EQ(r->BytesProcessed, 0);
  EXPECT_EQ(r->ByteLost, 0);
  EXPECT_EQ(r->LocalId, 1);
  EXPECT_TRUE(r->NewFile);
  EXPECT_EQ(r->Path, file_);
  // The 4 and the [89ab] are the version and variant digits, which masks force: a random seventh
  // byte 0xab becomes 0x4b, a ninth byte 0xff becomes 0xbf.
  EXPECT_THAT(r->FileId, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(SimulatedRecord({file_, "", 0})->FileId, r->FileId) << "a new file id each run";
  EXPECT_EQ(r->SessionUuid, "e4585523-4431-4d9e-9bd2-108217439c34");
  EXPECT_EQ(r->Status, "validating");
  EXPECT_EQ(r->ServerId, 0);
  EXPECT_EQ(r->ServerName, "");

  std::filesystem::create_symlink(file_, dir_ + "/link");
  Result<FileTransferStatistic> linked = SimulatedRecord({dir_ + "/link", "west", 4});
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->Size, 10) << "links are followed";
  EXPECT_EQ(linked->ServerId, 4);
  EXPECT_EQ(linked->ServerName, "west");

  // An empty path, the option's default, fails in stat.
  EXPECT_FALSE(SimulatedRecord({"", "", 0}).ok());
}

// The first verdict ends the process with its status: 0 accepted, 1 "error".
TEST_F(ScriptTestTest, FirstVerdictEndsTheRunWithItsStatus) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;  // expected start of standard output
    int status;
  } cases[] = {
      {"ok", "update_status('ok', env.Size)", "Status: ok\n", kExitAccepted},
      {"env of the simulated file",
       "update_status(env.Size .. ' ' .. env.Elapsed .. ' ' .. env.ServerId .. ' [' .. env.ServerName .. '] ' .. "
       "env.Status, 0)",
       "Status: 10 10240 0 [] validating\n", kExitAccepted},
      {"failure", "update_status('error', 0, 'virus found')", "Status: error VALIDATION FAILED: virus found\n",
       kExitRefused},
      {"script error", "error('broken', 0)", "Status: error VALIDATION FAILED: Lua error: [broken\n", kExitRefused},
  };
  for (const auto& c : cases) {
    config::Config config = WithScript(c.script);
    // The child's 42 is none of the statuses RunScriptTest gives, so a run that returns without a
    // verdict fails the case.
    EXPECT_EXIT(
        {
          RedirectOutput();
          RunScriptTest(config, {file_, "", 0});
          std::exit(42);  // not reached: the verdict ends the process
        },
        ExitedWithCode(c.status), "")
        << c.name;
    // Only the start is compared; output after the verdict line would not fail the case.
    EXPECT_THAT(Output(), ::testing::StartsWith(c.output)) << c.name;
  }
}

TEST_F(ScriptTestTest, ScriptWithoutVerdictReturnsAfterAnEmptyLine) {
  struct Case {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"nothing reported", "local nothing = env.Path", "\n"},
      // Progress reports show only at debug level.
      {"only progress", "update_status('validating', 1) update_status('validating', 2)", "\n"},
  };
  for (const auto& c : cases) {
    config::Config config = WithScript(c.script);
    // Turning the returned 2 into 7 proves that RunScriptTest came back to its caller instead of
    // ending the process itself.
    EXPECT_EXIT(
        {
          RedirectOutput();
          std::exit(RunScriptTest(config, {file_, "", 0}) == kExitNoVerdict ? 7 : 8);
        },
        ExitedWithCode(7), "")
        << c.name;
    EXPECT_EQ(Output(), c.output) << c.name;
  }
}

TEST_F(ScriptTestTest, ProgressReportsDoNotEndTheTest) {
  config::Config config =
      WithScript("update_status('validating', 1) update_status('validating', 2) update_status('ok', 3)");
  // A progress report that ended the run would give status 0 as well, since its word is not
  // "error"; the output check below is what tells the two apart.
  EXPECT_EXIT(
      {
        RedirectOutput();
        RunScriptTest(config, {file_, "", 0});
        std::exit(42);
      },
      ExitedWithCode(0), "");
  EXPECT_EQ(Output(), "Status: ok\n") << "progress reports show only at debug level";
}

// A fatal error shares status 1 with a refusal, so the pattern matched against standard error is
// what identifies it. The script in ok would accept, so the first two failures can only come from
// the file.
TEST_F(ScriptTestTest, FatalFailures) {
  config::Config ok = WithScript("update_status('ok', 1)");
  EXPECT_EXIT(RunScriptTest(ok, {dir_ + "/missing", "", 0}), ExitedWithCode(1), "Unable to open file.*missing");
  EXPECT_EXIT(RunScriptTest(ok, {"", "", 0}), ExitedWithCode(1), "Unable to open file");

  config::Config noScript;
  noScript.LuaFilePath = dir_ + "/nope.lua";
  EXPECT_EXIT(RunScriptTest(noScript, {file_, "", 0}), ExitedWithCode(1), "open .*nope.lua: No such file");
}

}  // namespace
}  // namespace validator::transfer
