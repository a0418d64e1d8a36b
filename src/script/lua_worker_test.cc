/*
 * Drives a TransferLuaWorker over records queued in advance and checks three traces of the run:
 * the verdicts it sends, what it prints and what it logs. The fixture's Run() wires up the queues,
 * the completion counter and a memory stream, and the tables of small Lua scripts feed it one
 * record per case. Verdict() builds what update_status should send, while ExpectFailure() checks
 * what a script error turns into. Two worker tests do without Run(), since they need an open queue
 * with a raised signal, or the end of the process. The remaining tests cover the module registry
 * on a bare Lua state, and UrlPath() on its own.
 */
#include "script/lua_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "script/module_registry.h"
#include "script/transfer_mode.h"
#include "script/url_path.h"
#include "util/testing/temp_dir.h"

namespace validator::script {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using transfer::FileTransferStatistic;

using testing::TempDir;

// Builds a record as the worker would take it from its queue. Its fixed values reappear in the
// expected texts: File("f1") gives Path "/in/f1.txt", ServerName "east" and Size 10, which the
// case "env holds the record" prints.
FileTransferStatistic File(std::string fileId, int64_t size = 10) {
  FileTransferStatistic r;
  r.FileId = std::move(fileId);
  r.SessionUuid = "session-1";
  // Uses r.FileId because fileId has already been moved from.
  r.Path = "/in/" + r.FileId + ".txt";
  r.Size = size;
  r.BytesWritten = size;
  r.LocalId = 4;
  r.NewFile = true;
  r.Status = "to_be_validated";
  r.ServerId = 1;
  r.ServerName = "east";
  return r;
}

// What one run leaves behind, gathered after the worker thread has ended. The verdicts stand in
// the order in which they were received from the updates queue.
struct RunResult {
  std::vector<FileTransferStatistic> verdicts;
  std::string output;  // what went to standard output
  std::string log;
};

class LuaWorkerTest : public ::testing::Test {
 protected:
  // Runs one worker with `script` over `files` until the queue is drained.
  RunResult Run(std::string_view script, std::vector<FileTransferStatistic> files) {
    // The file name matters: Lua puts it in its error positions, and the error tests look for
    // "policy.lua:2:" and the like.
    std::string scriptPath = dir_.Write("policy.lua", script);
    // The slot beyond files.size() keeps the capacity above zero for an empty list. Nothing reads
    // updates until the worker has finished, so 100 has to cover the verdicts of a whole run.
    concurrency::BoundedQueue<FileTransferStatistic> work(files.size() + 1), updates(100);
    concurrency::CompletionCounter completion;
    concurrency::ExitSignal exit;
    for (auto& f : files) work.Send(std::move(f));
    // Closing the queue before the worker starts is what lets it end: it handles the queued
    // records, then finds the queue closed and drained.
    work.Close();

    char* outData = nullptr;
    std::size_t outSize = 0;
    // The stream updates outData and outSize only on a flush or close, so neither may be read
    // before the fclose below.
    std::FILE* out = ::open_memstream(&outData, &outSize);
    RunResult result;
    {
      // Declared before the worker, so it is destroyed after it and is in place for the lines
      // logged at start and stop.
      log::CaptureForTesting capture;
      TransferLuaWorker worker(0, scriptPath, completion, exit, work, updates, TransferMode{out});
      // Counted before the thread exists. Otherwise Wait() could find the count at zero and return
      // before the worker has begun.
      completion.Add();
      std::thread thread([&] { worker.Start(); });
      completion.Wait();
      // Wait() only tells that the count is back at zero. The join makes sure Start() has returned
      // before the log is read and the worker is destroyed.
      thread.join();
      result.log = capture.Text();
    }
    // Closing completes the buffer. It comes after the block above, when the worker that was given
    // the stream is gone. The buffer itself belongs to the caller and is released with free.
    std::fclose(out);
    result.output.assign(outData, outSize);
    std::free(outData);
    while (auto v = updates.TryReceive()) result.verdicts.push_back(std::move(*v));
    return result;
  }

  // Googletest makes a new fixture for each test, so scripts are not shared between tests. Several
  // Run() calls within one test write the same policy.lua in turn.
  TempDir dir_;
};

// The record update_status is expected to send. Path, Size, ServerName and the other members not
// set here stay at their defaults, so comparing with == also checks that a script's verdict does
// not carry them. A failure verdict differs: it starts from the whole file record.
FileTransferStatistic Verdict(std::string status, int64_t bytes, std::string fileId = "f1") {
  FileTransferStatistic v;
  v.Status = std::move(status);
  v.BytesProcessed = bytes;
  v.FileId = std::move(fileId);
  v.SessionUuid = "session-1";
  v.ServerId = 1;
  return v;
}

TEST_F(LuaWorkerTest, VerdictsReportedByTheScript) {
  // Expected for update_status('error', 7, 'virus found'): the exact lower-case word brings code
  // 53 and the prefixed description. 'Error' with a capital is sent as an ordinary status, without
  // code or description.
  FileTransferStatistic failed = Verdict("error", 7);
  failed.ErrorCode = 53;
  failed.ErrorDescription = "VALIDATION FAILED: virus found";
  FileTransferStatistic renamed = Verdict("ok", 0, "other");
  // Expected once the script has replaced env by {ServerId = 2.9}. The missing FileId and
  // SessionUuid come out as the text "nil", and 2.9 is cut to 2.
  FileTransferStatistic junkEnv = Verdict("ok", 1, "nil");
  junkEnv.SessionUuid = "nil";
  junkEnv.ServerId = 2;

  struct Case {
    const char* name;
    const char* script;
    std::vector<FileTransferStatistic> verdicts;
    const char* output;
  } cases[] = {
      {"ok with bytes", "update_status('ok', 100)", {Verdict("ok", 100)}, "Status: ok\n"},
      {"error is a failure", "update_status('error', 7, 'virus found')", {failed},
       "Status: error VALIDATION FAILED: virus found\n"},
      {"Error is not a failure", "update_status('Error', 7, 'virus found')", {Verdict("Error", 7)},
       "Status: Error\n"},
      {"description without failure is dropped", "update_status('ok', 1, 'fine')", {Verdict("ok", 1)},
       "Status: ok\n"},
      {"numeric status is its text", "update_status(42, 1)", {Verdict("42", 1)}, "Status: 42\n"},
      {"bytes truncated toward zero", "update_status('a', 99.9) update_status('b', -1.5)",
       {Verdict("a", 99), Verdict("b", -1)}, "Status: a\nStatus: b\n"},
      {"nil description", "update_status('error', 1, nil)",
       {[] {
         auto v = Verdict("error", 1);
         v.ErrorCode = 53;
         v.ErrorDescription = "VALIDATION FAILED: ";
         return v;
       }()},
       "Status: error VALIDATION FAILED: \n"},
      {"changed env.FileId names the verdict", "env.FileId = 'other' update_status('ok', 0)", {renamed},
       "Status: ok\n"},
      {"env replaced by a table with a numeric ServerId", "env = {ServerId = 2.9} update_status('ok', 1)",
       {junkEnv}, "Status: ok\n"},
      {"top-level return ends the run", "if env.Size > 5 then update_status('big', 0) return end "
                                        "update_status('small', 0)",
       {Verdict("big", 0)}, "Status: big\n"},
      {"no report, no verdict", "local x = 1", {}, ""},
      {"pkg_env gives fresh tables of the sample",
       "local p = pkg_env() p.Title = 'changed' local q = pkg_env('ignored') "
       "update_status(q.Title .. '|' .. p.Sender.FirstName .. '|' .. #q.Recipients .. '|' .. q.Metadata.Signature, 0)",
       {Verdict("Test Package|Admin|2|Hi", 0)}, "Status: Test Package|Admin|2|Hi\n"},
      {"url_path", "update_status(url_path('http://host:80/a%20b/c.txt?x=1#f'), 0)", {Verdict("/a b/c.txt", 0)},
       "Status: /a b/c.txt\n"},
      {"env holds the record", "update_status(env.Path .. ' ' .. env.ServerName .. ' ' .. env.Size .. ' ' .. "
                               "tostring(env.NewFile) .. ' ' .. env.ErrorDescription .. '.', 0)",
       {Verdict("/in/f1.txt east 10 true .", 0)}, "Status: /in/f1.txt east 10 true .\n"},
  };
  for (const auto& c : cases) {
    // Each case gets a worker of its own, so globals set by one script cannot reach the next.
    RunResult r = Run(c.script, {File("f1")});
    EXPECT_EQ(r.verdicts, c.verdicts) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// The failure verdict keeps the server's fields and replaces the verdict ones.
void ExpectFailure(const FileTransferStatistic& got, const FileTransferStatistic& file, const std::string& message,
                   const char* name) {
  // Starts from the input record, so a server field that was lost or altered on the way shows up
  // in the comparison.
  FileTransferStatistic want = file;
  want.Status = "error";
  want.BytesProcessed = 0;
  want.ErrorCode = 53;
  // Taken from the result itself, which leaves the description out of the equality check. It holds
  // a traceback, and for error({}) a table address, so only its start and a fragment are checked
  // below.
  want.ErrorDescription = got.ErrorDescription;
  EXPECT_EQ(got, want) << name;
  EXPECT_THAT(got.ErrorDescription, AllOf(StartsWith("Lua error: ["), HasSubstr(message))) << name;
}

// Arguments are checked by their Lua type, without the usual conversion between numbers and digit
// strings: '100' is refused as a byte count and 5 as a description. The status is the exception,
// as the verdict test has 42 accepted as "42". A script that does not compile shows up as a call
// of a nil value, not as a syntax message.
TEST_F(LuaWorkerTest, ScriptErrorsBecomeFailureVerdicts) {
  struct Case {
    const char* name;
    const char* script;
    const char* message;
  } cases[] = {
      {"runtime error", "local x = nil\nx.y = 1", "policy.lua:2: attempt to index local 'x' (a nil value)"},
      {"line numbers are the file's own", "\n\n\nerror('boom')", "policy.lua:4: boom"},
      {"traceback follows the message", "error('boom')", "boom\nstack traceback:\n"},
      {"compile error", "update_status('ok',", "attempt to call a nil value"},
      {"last line a comment", "update_status('ok', 1) -- done", "attempt to call a nil value"},
      {"error object that is not text", "error({})", "Lua error: [table: 0x"},
      {"error with nil", "error(nil)", "Lua error: [nil\nstack traceback"},
      {"no arguments", "update_status()", "bad argument #1 to 'update_status' (string expected, got no value)"},
      {"missing bytes", "update_status('ok')", "bad argument #2 to 'update_status' (number expected, got no value)"},
      {"digits are no number", "update_status('ok', '100')",
       "bad argument #2 to 'update_status' (number expected, got string)"},
      {"numeric description", "update_status('ok', 1, 5)",
       "bad argument #3 to 'update_status' (string expected, got number)"},
      {"table status", "update_status({}, 1)", "bad argument #1 to 'update_status' (string expected, got table)"},
      {"kdlog without message", "kdlog()", "bad argument #1 to 'kdlog' (string expected, got no value)"},
      {"kdlog with a table", "kdlog({})", "bad argument #1 to 'kdlog' (string expected, got table)"},
      {"url_path without text", "url_path(nil)", "bad argument #1 to 'url_path' (string expected, got nil)"},
      {"url_path of a bad URL", "url_path('http://h/%zz')", "cannot parse URL \"http://h/%zz\": bad percent-escape"},
      {"env not a table", "env = 5 update_status('ok', 1)", "env is not a table (a number value)"},
      {"env removed, kdlog", "env = nil kdlog('x')", "env is not a table (a nil value)"},
      {"ServerId not a number", "env.ServerId = '1' update_status('ok', 1)",
       "env.ServerId is not a number (a string value)"},
      {"env without ServerId", "env = {} kdlog('x')", "env.ServerId is not a number (a nil value)"},
      {"env whose lookup raises",
       "env = setmetatable({}, {__index = function(t, k) error('no ' .. k, 0) end}) update_status('ok', 1)",
       "no SessionUuid"},
  };
  for (const auto& c : cases) {
    FileTransferStatistic file = File("f1");
    RunResult r = Run(c.script, {file});
    // Must be an ASSERT, because verdicts[0] is read next. It leaves the test at the first such
    // case, so later cases do not run.
    ASSERT_EQ(r.verdicts.size(), 1u) << c.name;
    ExpectFailure(r.verdicts[0], file, c.message, c.name);
    // The printed line adds "VALIDATION FAILED: " in front of the description, while the verdict's
    // own description begins with "Lua error: [". For update_status('error', ...) the prefix is
    // part of the description itself.
    EXPECT_EQ(r.output, "Status: error VALIDATION FAILED: " + r.verdicts[0].ErrorDescription + "\n") << c.name;
  }
}

TEST_F(LuaWorkerTest, RequireOfAModuleNotInThisBuildFailsWithLuasMessage) {
  // The loop runs on to the end, so the last module without a loader is the one tried.
  // RegisterModules() skips such entries, which leaves nothing in package.preload and lets require
  // give its own "not found" message.
  const ModuleSpec* absent = nullptr;
  for (const ModuleSpec& m : ModuleSet()) {
    if (!m.Present()) absent = &m;
  }
  if (absent == nullptr) GTEST_SKIP() << "every module of the set is built";
  FileTransferStatistic file = File("f1");
  RunResult r = Run(std::string("require('") + absent->name + "')", {file});
  ASSERT_EQ(r.verdicts.size(), 1u);
  ExpectFailure(r.verdicts[0], file, std::string("module '") + absent->name + "' not found", absent->name);
}

// A verdict already sent is not taken back when the script fails later. The reader of the updates
// queue gets both for the same FileId, the failure second.
TEST_F(LuaWorkerTest, ErrorAfterAVerdictSendsBoth) {
  FileTransferStatistic file = File("f1");
  RunResult r = Run("update_status('ok', 3)\nerror('late')", {file});
  ASSERT_EQ(r.verdicts.size(), 2u);
  EXPECT_EQ(r.verdicts[0], Verdict("ok", 3));
  ExpectFailure(r.verdicts[1], file, "policy.lua:2: late", "late error");
  EXPECT_THAT(r.output, StartsWith("Status: ok\nStatus: error VALIDATION FAILED: Lua error: [")) << r.output;
}

TEST_F(LuaWorkerTest, OneWorkerServesManyFilesWithOneState) {
  // The count travels in BytesProcessed. It is raised before the error, so the bad record uses up
  // 2: a gives 1, c gives 3 and d gives 4. A fresh state per record would give 1 each time, and
  // one rebuilt after the error would give 1 for c.
  RunResult r = Run(
      "count = (count or 0) + 1\n"
      "if env.FileId == 'bad' then error('bad file') end\n"
      "update_status('ok', count)",
      {File("a"), File("bad"), File("c"), File("d")});
  ASSERT_EQ(r.verdicts.size(), 4u);
  EXPECT_EQ(r.verdicts[0], Verdict("ok", 1, "a"));
  EXPECT_EQ(r.verdicts[1].FileId, "bad");
  EXPECT_EQ(r.verdicts[1].ErrorCode, 53);
  EXPECT_EQ(r.verdicts[2], Verdict("ok", 3, "c")) << "globals persist and the state survives the error";
  EXPECT_EQ(r.verdicts[3], Verdict("ok", 4, "d"));
}

TEST_F(LuaWorkerTest, LogLines) {
  // The fields after msg are expected in alphabetical order, and a value is quoted when it holds
  // blanks. The logged ErrorDescription is the script's own text, without the "VALIDATION FAILED:
  // " prefix that the verdict gets.
  RunResult r = Run("kdlog('checking ' .. env.Path) update_status('error', 5, 'bad words')", {File("f1")});
  EXPECT_THAT(r.log, HasSubstr("msg=\"Lua worker 0 starting\""));
  EXPECT_THAT(r.log, HasSubstr("msg=\"Lua worker 0 stopping\""));
  EXPECT_THAT(r.log, HasSubstr("level=info msg=\"Starting LUA Validation Script\" FileId=f1 Path=/in/f1.txt "
                               "ServerId=1 SessionUuid=session-1"));
  EXPECT_THAT(r.log, HasSubstr("level=info msg=\"checking /in/f1.txt\" FileId=f1 Path=/in/f1.txt ServerId=1 "
                               "SessionUuid=session-1"));
  EXPECT_THAT(r.log, HasSubstr("level=info msg=\"Updating status\" BytesProcessed=5 ErrorDescription=\"bad words\" "
                               "FileId=f1 Path=/in/f1.txt ServerId=1 SessionUuid=session-1 Status=error"));

  // Level 0 keeps Lua from putting a file position before the message, so "boom" directly follows
  // the quote or bracket. The newline before the traceback appears in the log as a backslash and
  // an n.
  RunResult failed = Run("error('boom', 0)", {File("f1")});
  EXPECT_THAT(failed.log, HasSubstr("level=error msg=\"Lua Processing failed on \\\"/in/f1.txt\\\" - \\\"boom\\n"
                                    "stack traceback:"));
  EXPECT_THAT(failed.log, HasSubstr("level=error msg=\"File stats: Status(error) ErrorDescription(Lua error: [boom\\n"
                                    "stack traceback:"));
}

TEST_F(LuaWorkerTest, RecordTakenAfterTheExitSignalIsDropped) {
  std::string scriptPath = dir_.Write("policy.lua", "update_status('ok', 1)");
  concurrency::BoundedQueue<FileTransferStatistic> work(2), updates(2);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  work.Send(File("a"));
  work.Send(File("b"));
  exit.Raise();
  TransferLuaWorker worker(3, scriptPath, completion, exit, work, updates);
  completion.Add();
  // Runs on the test's own thread, so the checks below need no synchronisation. The count of zero
  // shows that the worker signs off on this way out too.
  worker.Start();  // the queue is still open: only the signal ends the worker
  EXPECT_EQ(completion.Count(), 0);
  EXPECT_EQ(updates.Size(), 0u);
  EXPECT_EQ(work.Size(), 1u) << "the worker stops at the first record it takes";
}

TEST_F(LuaWorkerTest, UnreadableScriptEndsTheProcess) {
  concurrency::BoundedQueue<FileTransferStatistic> work(1), updates(1);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  TransferLuaWorker worker(0, "/nonexistent/policy.lua", completion, exit, work, updates);
  // The statement runs in a child process, and the pattern is matched against its standard error.
  // The worker is built beforehand in the parent, so a missing script is noticed by Start() and
  // not by the constructor.
  EXPECT_EXIT(worker.Start(), ::testing::ExitedWithCode(1),
              "open /nonexistent/policy.lua: No such file or directory");
}

TEST(ModuleRegistryTest, SetIsInRegistrationOrder) {
  std::vector<std::string> names;
  for (const ModuleSpec& m : ModuleSet()) names.push_back(m.name);
  // Modules without a loader are listed too, so giving one a loader leaves this list unchanged,
  // while adding or moving an entry does not.
  EXPECT_EQ(names, (std::vector<std::string>{"json", "lfs", "unprotect", "ltn12", "mime.core", "mime", "socket",
                                             "socket.core", "socket.except", "socket.ftp", "socket.headers",
                                             "socket.http", "socket.smtp", "socket.tp", "socket.url", "icap",
                                             "mysql", "sqlite3"}));
}

// A loader in the form require expects: it leaves the module's value on top of the stack and
// returns 1 for one result.
int OpenNative(lua_State* L) {
  lua_newtable(L);
  lua_pushliteral(L, "native");
  lua_setfield(L, -2, "kind");
  return 1;
}

TEST(ModuleRegistryTest, LoadersRunOnFirstRequireOnly) {
  // Static because RegisterModules() stores the address of a text module's entry in its loader, so
  // the array has to outlive the state. It also lets the lambda below name the array without a
  // capture, as a plain function pointer needs.
  static const ModuleSpec kTestModules[] = {
      {.name = "native", .open = &OpenNative},
      {.name = "greeting", .text = "loads = (loads or 0) + 1 return {name = ...}", .fileName = "greeting.lua"},
      {.name = "broken", .text = "return {", .fileName = "broken.lua"},
      {.name = "failing", .text = "error('inside', 0)", .fileName = "failing.lua"},
  };
  Result<LuaState> state = LuaState::New();
  ASSERT_TRUE(state.ok());
  lua_State* L = state->get();
  // Registering can raise Lua errors, for instance when memory runs out, so it runs under
  // protection. The comma expression returns 0, meaning no results on the stack.
  ASSERT_FALSE(ProtectedRun(
      L, [](lua_State* s) { return RegisterModules(s, kTestModules), 0; }, nullptr));
  // The checks are Lua asserts, so a failed one surfaces as the chunk's error. The global loads
  // counts runs of the greeting text: nil after registering, 1 after two requires, because require
  // keeps the first result in package.loaded.
  EXPECT_FALSE(RunChunk(L, R"(
    assert(loads == nil, "registering runs nothing")
    local a = require("greeting")
    a.changed = true
    local b = require("greeting")
    assert(a == b and b.changed and loads == 1, "one instance per state")
    assert(b.name == "greeting", "the text gets the module name")
    assert(require("native").kind == "native")
  )", "=test"));
  // Registering these two raised nothing, since a text is compiled and run only when its module is
  // required. The message names the entry's fileName, not the module, for a syntax error as well
  // as for an error raised while running.
  EXPECT_THAT(RunChunk(L, "require('broken')", "=test").Message(), HasSubstr("Error loading broken.lua: "));
  EXPECT_THAT(RunChunk(L, "require('failing')", "=test").Message(), HasSubstr("Error loading failing.lua: inside"));
}

// The path comes back percent-decoded and without query or fragment. "%2F" turns into a plain
// slash that can no longer be told from a separator, and "+" stays a plus. A colon ends a scheme
// only before the first slash, so "./a:b" is a path, while "1a:b" fails because a scheme cannot
// begin with a digit.
TEST(UrlPathTest, PathOfAReference) {
  struct Case {
    const char* url;
    const char* path;  // nullptr: does not parse
  } cases[] = {
      {"http://host/a/b.txt?q=1#frag", "/a/b.txt"},
      {"https://user:pw@host:8443/x%20y/%C3%A9", "/x y/\xC3\xA9"},
      {"http://[::1]:80/v6", "/v6"},
      {"http://host", ""},
      {"http://host?x", ""},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},
      {"mailto:someone@example.com", "someone@example.com"},
      {"//host/p", "/p"},
      {"/plain/path with blanks", "/plain/path with blanks"},
      {"relative/x?y", "relative/x"},
      {"./a:b", "./a:b"},
      {"", ""},
      {"a+b%2B", "a+b+"},
      {"http://h/%zz", nullptr},
      {"http://h/%4", nullptr},
      {"http://h%zz/", nullptr},
      {"http://host:port/", nullptr},
      {"http://[::1/", nullptr},
      {":nothing", nullptr},
      {"1a:b", nullptr},
      {"http://h/\x01", nullptr},
      {"http://h/a\tb", nullptr},
  };
  for (const auto& c : cases) {
    Result<std::string> got = UrlPath(c.url);
    if (c.path == nullptr) {
      EXPECT_FALSE(got.ok()) << c.url;
    } else {
      // An ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
      EXPECT_EQ(*got, c.path) << c.url;
    }
  }
}

}  // namespace
}  // namespace validator::script
