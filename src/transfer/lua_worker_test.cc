/*
 * Drives real Lua workers from end to end with small policy scripts and checks the verdict
 * records, the printed status lines and the log they leave. Most tests go through Run, which fills
 * and closes a work queue, starts one worker on a thread, waits for the completion counter and
 * then drains the updates. Tests about stopping, a shared compiled script or a network peer wire
 * up the queues, counter and exit signal themselves. Wherever a worker is expected to return,
 * completion.Add is called before Start, once per worker.
 */
#include "script/lua_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "modules/module_registry.h"
#include "modules/testing/loopback_peer.h"
#include "transfer/lua_mode.h"
#include "util/testing/scoped_env.h"
#include "util/testing/temp_dir.h"

namespace validator::transfer {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::TempDir;

// Builds a record as the server would offer it, with the verdict fields other than Status left at
// their defaults. The path follows from the id, so "f1" gives "/in/f1.txt", the text that the log
// and output expectations spell out. Nothing creates that file; a test whose script opens its file
// must set Path itself.
FileTransferStatistic File(std::string fileId, int64_t size = 10) {
  FileTransferStatistic r;
  r.FileId = std::move(fileId);
  r.SessionUuid = "session-1";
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

// Verdicts stand in the order the worker sent them, which the tests with several files or several
// reports rely on.
struct RunResult {
  std::vector<FileTransferStatistic> verdicts;
  std::string output;  // what went to standard output
  std::string log;
};

class LuaWorkerTest : public ::testing::Test {
 protected:
  // Runs one worker with `script` over `files` until the queue is drained.
  RunResult Run(std::string_view script, std::vector<FileTransferStatistic> files,
                script::ScriptLimits limits = {}) {
    // The name is part of what is tested: Lua puts it in its messages, and the cases expect texts
    // such as "policy.lua:2:". A second Run in the same test writes over the first script.
    std::string scriptPath = dir_.Write("policy.lua", script);
    // All files are queued before a worker exists to take them, so the work queue needs room for
    // every one; the extra place keeps the capacity above zero for an empty list. Updates are read
    // only after the worker has ended, so 100 must exceed what a script reports.
    concurrency::BoundedQueue<FileTransferStatistic> work(files.size() + 1), updates(100);
    concurrency::CompletionCounter completion;
    concurrency::ExitSignal exit;
    for (auto& f : files) work.Send(std::move(f));
    // Closing lets the worker finish once it has taken what is queued. With the queue left open it
    // would wait for more records, and completion.Wait below would not return.
    work.Close();

    char* outData = nullptr;
    std::size_t outSize = 0;
    // The stream grows a heap buffer and stores its address and length in the two variables, which
    // are dependable only after a flush or close.
    std::FILE* out = ::open_memstream(&outData, &outSize);
    RunResult result;
    {
      log::CaptureForTesting capture;
      // A stream other than stdout makes the mode write its lines straight there, past the
      // logger's batching, so the status lines can be compared apart from the log.
      TransferLuaWorker worker(0, scriptPath, completion, exit, work, updates, TransferMode{out});
      worker.SetLimits(limits);
      // Counted before the thread starts; otherwise Wait could find the count still at zero and
      // return before the worker has done anything.
      completion.Add();
      std::thread thread([&] { worker.Start(); });
      completion.Wait();
      // Joined before the log is read, so that lines written while the worker winds down, such as
      // the "stopping" one, are in the text.
      thread.join();
      result.log = capture.Text();
    }
    // Closing brings outData and outSize up to date, so it must come before the copy. The buffer
    // itself outlives the stream and has to be released with free.
    std::fclose(out);
    result.output.assign(outData, outSize);
    std::free(outData);
    while (auto v = updates.TryReceive()) result.verdicts.push_back(std::move(*v));
    return result;
  }

  TempDir dir_;
};

// The record expected when a script calls update_status. It names only status, bytes and the three
// ids; Path, Size and ServerName stay at their defaults, unlike in a failure verdict, which starts
// from the file's own record.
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
  // Only the exact status "error" is a failure: it gets code 53 and the prefix in front of the
  // script's description. "Error" with a capital keeps its status but loses the description and
  // gets no code.
  FileTransferStatistic failed = Verdict("error", 7);
  failed.ErrorCode = 53;
  failed.ErrorDescription = "VALIDATION FAILED: virus found";
  FileTransferStatistic renamed = Verdict("ok", 0, "other");
  // For the script that replaces env with {ServerId = 2.9}: the missing FileId and SessionUuid
  // become the text "nil" instead of raising an error, and the number is cut to 2.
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
      {"bytes truncated toward zero", "update_status('a', 99.9) update_status('b', 0.5)",
       {Verdict("a", 99), Verdict("b", 0)}, "Status: a\nStatus: b\n"},
      {"nil description", "update_status('error', 1, nil)",
       {[] {
         // A nil description counts as one left out, so the prefix stands alone, with its trailing
         // space, in both the record and the printed line.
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
      {"last line a comment without a line break", "update_status('ok', 1) -- done", {Verdict("ok", 1)},
       "Status: ok\n"},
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
    RunResult r = Run(c.script, {File("f1")});
    EXPECT_EQ(r.verdicts, c.verdicts) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
  }
}

// The failure verdict keeps the server's fields and replaces the verdict ones.
void ExpectFailure(const FileTransferStatistic& got, const FileTransferStatistic& file, const std::string& message,
                   const char* name) {
  // Starting from a copy of the file's record checks that Path, Size, ServerName and the rest come
  // back unchanged, and that bytes an earlier report may have given are not carried into the
  // failure.
  FileTransferStatistic want = file;
  want.Status = "error";
  want.BytesProcessed = 0;
  want.ErrorCode = 53;
  // The real text ends in a traceback that the tests do not spell out. It is taken over from got
  // so that the record comparison passes, and is then checked on its own by its start and the
  // expected part.
  want.ErrorDescription = got.ErrorDescription;
  EXPECT_EQ(got, want) << name;
  EXPECT_THAT(got.ErrorDescription, AllOf(StartsWith("Lua error: ["), HasSubstr(message))) << name;
}

// Each script must yield exactly one verdict, the failure. So an update_status call that rejects
// its arguments or env sends nothing before it raises, and a script with a broken second line does
// not run its valid first line. Status may be a number, which becomes text, but bytes given as
// digits in a string are refused. The last case shows that env is read through metatables and that
// SessionUuid is looked up first.
TEST_F(LuaWorkerTest, ScriptErrorsBecomeFailureVerdicts) {
  struct Case {
    const char* name;
    const char* script;
    const char* message;
  } cases[] = {
      {"runtime error", "local x = nil\nx.y = 1", "policy.lua:2: attempt to index local 'x' (a nil value)"},
      {"line numbers are the file's own", "\n\n\nerror('boom')", "policy.lua:4: boom"},
      {"traceback follows the message", "error('boom')", "boom\nstack traceback:\n"},
      {"compile error", "update_status('ok', 1)\nx = = 1", "the script does not compile: "},
      {"compile error names file and line", "update_status('ok', 1)\nx = = 1", "policy.lua:2: unexpected symbol near '='"},
      {"error object that is not text", "error({})", "Lua error: [table: 0x"},
      {"error with nil", "error(nil)", "Lua error: [nil\nstack traceback"},
      {"no arguments", "update_status()", "bad argument #1 to 'update_status' (string expected, got no value)"},
      {"missing bytes", "update_status('ok')", "bad argument #2 to 'update_status' (number expected, got no value)"},
      {"digits are no number", "update_status('ok', '100')",
       "bad argument #2 to 'update_status' (number expected, got string)"},
      {"infinite bytes", "update_status('ok', 1/0)",
       "bad argument #2 to 'update_status' (finite number expected, got inf)"},
      {"NaN bytes", "update_status('ok', 0/0)",
       "bad argument #2 to 'update_status' (finite number expected, got nan)"},
      {"negative bytes", "update_status('ok', -5)",
       "bad argument #2 to 'update_status' (non-negative number expected, got -5)"},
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
      {"os.exit is refused", "os.exit(3)", "os.exit is not available to validation scripts"},
      {"os.exit refused even when kept aside", "local quit = os.exit\nquit(true)",
       "os.exit is not available to validation scripts"},
      {"env whose lookup raises",
       "env = setmetatable({}, {__index = function(t, k) error('no ' .. k, 0) end}) update_status('ok', 1)",
       "no SessionUuid"},
  };
  for (const auto& c : cases) {
    FileTransferStatistic file = File("f1");
    RunResult r = Run(c.script, {file});
    ASSERT_EQ(r.verdicts.size(), 1u) << c.name;
    ExpectFailure(r.verdicts[0], file, c.message, c.name);
    // For a Lua error the prefix appears only in the printed line; the record's description starts
    // with "Lua error: [". A failure the script reports itself carries the prefix in both places.
    EXPECT_EQ(r.output, "Status: error VALIDATION FAILED: " + r.verdicts[0].ErrorDescription + "\n") << c.name;
  }
}

// The owner of a run reads and compiles the script once for all its workers:
// a compile error is one line at start, and every file fails with it.
TEST_F(LuaWorkerTest, ACompileErrorIsLoggedOnceAndFailsEveryFile) {
  const std::string path = dir_.Write("policy.lua", "local size = env.Size\nupdate_status('ok', (size)\nlocal y");
  // Capturing starts before the script is opened, so a line logged while it is read and compiled
  // is counted too.
  log::CaptureForTesting capture;
  Result<std::shared_ptr<script::ScriptSource>> source = script::ScriptSource::Open(path);
  // Opening succeeds although the script does not compile: the compile error is kept in the source
  // and surfaces later as the verdict of each file.
  ASSERT_TRUE(source.ok());
  concurrency::BoundedQueue<FileTransferStatistic> work(4), updates(100);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  for (const char* id : {"a", "b", "c", "d"}) work.Send(File(id));
  work.Close();
  std::FILE* out = std::fopen("/dev/null", "w");
  {
    TransferLuaWorker first(0, path, completion, exit, work, updates, TransferMode{out});
    TransferLuaWorker second(1, path, completion, exit, work, updates, TransferMode{out});
    // Both workers get the same source, before Start, so neither has to compile the file again and
    // log the error a second time.
    first.SetScript(*source);
    second.SetScript(*source);
    // One Add for each worker, so that Wait returns only when both are done.
    completion.Add();
    completion.Add();
    std::thread t1([&] { first.Start(); });
    std::thread t2([&] { second.Start(); });
    completion.Wait();
    t1.join();
    t2.join();
  }
  std::fclose(out);
  int verdicts = 0;
  // Which worker takes which file is left to chance, so the verdicts are counted and checked for
  // their text without regard to order.
  while (auto v = updates.TryReceive()) {
    ++verdicts;
    EXPECT_EQ(v->ErrorCode, 53);
    EXPECT_THAT(v->ErrorDescription, HasSubstr("policy.lua:3: ')' expected (to close '(' at line 2) near 'local'"));
  }
  EXPECT_EQ(verdicts, 4);
  const std::vector<std::string> lines = capture.Lines();
  // Exactly one line is wanted: logging in each worker would give 2, and logging for each file
  // would give 4.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("level=error msg=\"Validation script does not compile: " + std::string()) !=
                                   std::string::npos;
                          }),
            1)
      << capture.Text();
}

// A script that outruns ScriptTimeout fails its file, however it loops, and
// the next file starts with a time limit of its own.
TEST_F(LuaWorkerTest, AScriptThatRunsOutOfTimeFailsItsFile) {
  // The first value is the time a script may run, the second the grace after the exit signal. No
  // signal is raised here, so only the 200 ms count.
  const script::ScriptLimits limits{std::chrono::milliseconds(200), std::chrono::seconds(10)};
  struct Case {
    const char* name;
    const char* loop;
  } cases[] = {
      {"plain loop", "while true do end"},
      {"loop that catches every error", "while true do pcall(function() while true do end end) end"},
      {"catch, then report", "pcall(function() while true do end end) update_status('ok', 1)"},
      {"loop in a coroutine", "local co = coroutine.wrap(function() while true do end end) co()"},
  };
  for (const Case& c : cases) {
    // Only the file "slow" enters the loop; "quick" goes straight to the report. One worker
    // handles both in turn, so the second verdict also proves that the Lua state is still usable
    // after an interruption.
    const std::string script = std::string("if env.FileId == 'slow' then ") + c.loop + " end update_status('ok', 2)";
    FileTransferStatistic slow = File("slow");
    RunResult r = Run(script, {slow, File("quick")}, limits);
    ASSERT_EQ(r.verdicts.size(), 2u) << c.name;
    // With exactly two verdicts in all, the slow file has no "ok" of its own. That matters for the
    // script that wraps its loop in pcall and then reports: catching the interruption must not let
    // it go on to pass the file.
    ExpectFailure(r.verdicts[0], slow, "script ran longer than its time limit (ScriptTimeout 200 ms)", c.name);
    EXPECT_EQ(r.verdicts[1], Verdict("ok", 2, "quick")) << c.name;
  }
  // No limit: the 0 of the setting.
  RunResult unlimited = Run("local t = os.clock() while os.clock() - t < 0.3 do end update_status('ok', 3)",
                            {File("f1")}, script::ScriptLimits::FromSeconds(0, 10));
  // The script spins for 0.3 s of processor time, longer than the 200 ms used above, so it would
  // fail if that limit still held or if 0 meant a limit that is used up at once.
  EXPECT_EQ(unlimited.verdicts, std::vector<FileTransferStatistic>{Verdict("ok", 3)});
}

// After the exit signal a script still running has StopGrace to finish; then
// it is interrupted, and its file gets no verdict (the server offers it
// again).
TEST_F(LuaWorkerTest, AScriptStillRunningAfterTheGraceIsInterruptedWithoutVerdict) {
  // The log line comes before the loop as a sign to the test that the script is really running.
  std::string scriptPath = dir_.Write("policy.lua", "kdlog('looping') while true do end");
  concurrency::BoundedQueue<FileTransferStatistic> work(2), updates(2);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  work.Send(File("f1"));
  work.Send(File("f2"));
  std::promise<void> looping;
  // A promise may be set only once and throws on a second try, so the flag guards against another
  // matching line, for example from the second file.
  std::once_flag once;
  std::string log;
  {
    log::CaptureForTesting watch([&](std::string_view line) {
      log.append(line);
      if (line.find("msg=\"looping\"") != std::string_view::npos) std::call_once(once, [&] { looping.set_value(); });
    });
    TransferLuaWorker worker(0, scriptPath, completion, exit, work, updates);
    // With 0 there is no limit on running time, so only the stop and its 100 ms of grace can end
    // the loop.
    worker.SetLimits({std::chrono::milliseconds(0), std::chrono::milliseconds(100)});
    completion.Add();
    std::thread thread([&] { worker.Start(); });
    // The signal must wait until the script runs. Raised earlier, it would make the worker drop
    // the first file unrun, and no interruption would be tested.
    looping.get_future().wait();
    exit.Raise();
    thread.join();  // hangs (and ctest kills it) if the loop is never interrupted
  }
  EXPECT_EQ(updates.Size(), 0u);
  EXPECT_EQ(work.Size(), 0u) << "the second file was taken after the signal and dropped";
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Script interrupted at the stop, no verdict for \\\"/in/f1.txt\\\"\" "
                             "FileId=f1"));
}

// The example ICAP policy is what sites copy: whatever it cannot scan it
// refuses. No scanner listens on the port given, so every file that reaches
// the scan fails; only an empty regular file is passed without one.
TEST_F(LuaWorkerTest, TheExampleIcapPolicyFailsClosed) {
  testing::ScopedEnv url("VALIDATOR_ICAP_URL", "icap://127.0.0.1:1/virus_scan");
  const std::string script = testing::ReadFile(std::string(VALIDATOR_EXAMPLES_DIR) + "/icap-scan.lua");
  // The file has content while its record says size 0, so a policy that went by the record alone
  // would take it for empty and pass it without a scan.
  const std::string eicar = dir_.Write("eicar.com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*");
  const std::string empty = dir_.Write("empty.txt", "");
  const std::string zero = dir_.path() + "/zero";
  // The device behind the link has no end when read, yet its file size is reported as 0. The
  // policy therefore has to look at the kind of file before its size.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    int64_t size;  // the record's Size: 0 as from a server that leaves it out
    std::string status;
    std::string description;
  } cases[] = {
      {"content without a size", eicar, 0, "error", "ICAP scan of eicar.com failed"},
      {"link to a device", zero, 0, "error", "zero is not a regular file (link)"},
      {"link with a size", zero, 1 << 20, "error", "zero is not a regular file (link)"},
      {"missing file", dir_.path() + "/gone", 10, "error", "cannot examine gone"},
      {"empty file", empty, 0, "ok", ""},
  };
  // The path is replaced by a real one for each case. The expected descriptions name the file
  // without its directory, as in "cannot examine gone".
  for (const Case& c : cases) {
    FileTransferStatistic file = File("f1", c.size);
    file.Path = c.path;
    RunResult r = Run(script, {file});
    ASSERT_EQ(r.verdicts.size(), 1u) << c.name << r.log;
    EXPECT_EQ(r.verdicts[0].Status, c.status) << c.name;
    EXPECT_THAT(r.verdicts[0].ErrorDescription, HasSubstr(c.description)) << c.name;
  }
}

TEST_F(LuaWorkerTest, RequireOfAModuleNotInThisBuildFailsWithLuasMessage) {
  // A name of the set that this build leaves out, else one that no build has:
  // either way the require falls through to Lua's own searchers.
  std::string absent = "no.such.module";
  // The loop runs to the end, so the last absent module of the set is used; if all are present,
  // the invented name stays.
  for (const modules::ModuleEntry& m : modules::ModuleSet()) {
    if (!m.Present()) absent = m.name;
  }
  FileTransferStatistic file = File("f1");
  RunResult r = Run("require('" + absent + "')", {file});
  ASSERT_EQ(r.verdicts.size(), 1u);
  ExpectFailure(r.verdicts[0], file, "module '" + absent + "' not found", absent.c_str());
}

// A verdict goes out at the moment of the call and is not held back until the script ends. A later
// error cannot withdraw it and adds a second verdict, so a reader of the updates must be ready for
// "ok" followed by "error" for the same file.
TEST_F(LuaWorkerTest, ErrorAfterAVerdictSendsBoth) {
  FileTransferStatistic file = File("f1");
  RunResult r = Run("update_status('ok', 3)\nerror('late')", {file});
  ASSERT_EQ(r.verdicts.size(), 2u);
  EXPECT_EQ(r.verdicts[0], Verdict("ok", 3));
  ExpectFailure(r.verdicts[1], file, "policy.lua:2: late", "late error");
  EXPECT_THAT(r.output, StartsWith("Status: ok\nStatus: error VALIDATION FAILED: Lua error: [")) << r.output;
}

TEST_F(LuaWorkerTest, OneWorkerServesManyFilesWithOneState) {
  // The counter is raised before the error, so the files give 1 for "a", 2 for "bad", which is not
  // reported, then 3 and 4. A state rebuilt after the error would give 1 for "c".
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
  // The report's own fields are sorted in among the file's, so BytesProcessed comes first and
  // Status last. The logged description is the script's own text, without the prefix that the
  // verdict gets.
  RunResult r = Run("kdlog('checking ' .. env.Path) update_status('error', 5, 'bad words')", {File("f1")});
  EXPECT_THAT(r.log, HasSubstr("msg=\"Lua worker 0 starting\""));
  EXPECT_THAT(r.log, HasSubstr("msg=\"Lua worker 0 stopping\""));
  EXPECT_THAT(r.log, HasSubstr("level=debug msg=\"Starting LUA Validation Script\" FileId=f1 Path=/in/f1.txt "
                               "ServerId=1 SessionUuid=session-1"));
  EXPECT_THAT(r.log, HasSubstr("level=info msg=\"checking /in/f1.txt\" FileId=f1 Path=/in/f1.txt ServerId=1 "
                               "SessionUuid=session-1"));
  EXPECT_THAT(r.log, HasSubstr("level=info msg=\"Updating status\" BytesProcessed=5 ErrorDescription=\"bad words\" "
                               "FileId=f1 Path=/in/f1.txt ServerId=1 SessionUuid=session-1 Status=error"));

  // Ending without a report is no error: the file gets a warning in the log.
  RunResult silent = Run("local quiet = true", {File("f1")});
  EXPECT_THAT(silent.log, HasSubstr("level=warning msg=\"The script reported no verdict for \\\"/in/f1.txt\\\"\" "
                                    "FileId=f1 Path=/in/f1.txt ServerId=1 SessionUuid=session-1"));

  // Level 0 keeps Lua from putting "policy.lua:1:" in front, so the message starts with "boom".
  // The traceback's line breaks are written as \n, which keeps each entry on one line.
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
  // Start is called on the test's own thread, since with the signal already raised it has to
  // return by itself.
  TransferLuaWorker worker(3, scriptPath, completion, exit, work, updates);
  completion.Add();
  worker.Start();  // the queue is still open: only the signal ends the worker
  // The worker signs off from the counter on this early way out too; otherwise whoever waits for
  // completion at a stop would hang.
  EXPECT_EQ(completion.Count(), 0);
  EXPECT_EQ(updates.Size(), 0u);
  // Two records were queued and one was taken and dropped, which leaves 1.
  EXPECT_EQ(work.Size(), 1u) << "the worker stops at the first record it takes";
}

TEST_F(LuaWorkerTest, UnreadableScriptEndsTheProcess) {
  concurrency::BoundedQueue<FileTransferStatistic> work(1), updates(1);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  // Constructing the worker does not read the script, so a bad path comes to light only in Start.
  TransferLuaWorker worker(0, "/nonexistent/policy.lua", completion, exit, work, updates);
  // The call runs in a child process, so its exit with code 1 does not end the test run; the text
  // is matched against what the child wrote to standard error.
  EXPECT_EXIT(worker.Start(), ::testing::ExitedWithCode(1),
              "open /nonexistent/policy.lua: No such file or directory");
}

// A file of 10 MiB streamed by a script in a real Lua worker: one progress
// report per read of the file, then the script's own verdict. The peer reads
// everything and answers 204, as a scanner does for a clean file.
TEST_F(LuaWorkerTest, StreamsAFileWithIcapProgress) {
  // Carries the number of body bytes from the peer's handler back to the test.
  std::promise<std::size_t> received;
  modules::testing::LoopbackPeer peer([&](modules::testing::PeerConnection& c) {
    c.ReadUntil("\r\n\r\n");  // the ICAP head
    c.ReadUntil("\r\n\r\n");  // the encapsulated HTTP head
    // The pattern begins with the line break that closes the last data chunk and goes on with the
    // empty chunk, so the count covers the whole chunked body, framing included.
    received.set_value(c.ReadUntil("\r\n0\r\n\r\n").size());
    c.Write("ICAP/1.0 204 Unmodified\r\n\r\n");
    c.WaitForClose();
  });
  // One repeated letter cannot contain the end pattern, so the peer does not stop reading in the
  // middle of the body.
  std::string file = dir_.Write("ten-mib", std::string(10 << 20, 'm'));
  // The raw string is interrupted to insert the port the peer listens on. Allowing 204 lets the
  // peer accept the file without sending its content back.
  std::string script = dir_.Write("scan.lua", R"(
    local icap = require('icap')
    local f = assert(io.open(env.Path, 'rb'))
    local req = icap.reqmod('icap://127.0.0.1:)" + peer.Port() + R"(/avscan', f)
    req.headers = {allow = 204}
    local ok, r = icap.request(req)
    if ok and r.status_code == 204 then
      update_status('ok', env.Size)
    else
      update_status('error', 0, tostring(r))
    end
  )");
  FileTransferStatistic record;
  record.FileId = "f1";
  record.Path = file;
  record.Size = 10 << 20;
  record.ServerId = 1;
  // Room for the ten progress reports and the final verdict, as nothing reads the updates until
  // the worker has ended.
  concurrency::BoundedQueue<FileTransferStatistic> work(1), updates(100);
  concurrency::CompletionCounter completion;
  concurrency::ExitSignal exit;
  work.Send(record);
  work.Close();
  std::FILE* out = std::fopen("/dev/null", "w");
  {
    log::CaptureForTesting quiet;
    TransferLuaWorker worker(0, script, completion, exit, work, updates, TransferMode{out});
    completion.Add();
    std::thread thread([&] { worker.Start(); });
    completion.Wait();
    thread.join();
  }
  std::fclose(out);
  std::vector<std::string> verdicts;
  while (auto v = updates.TryReceive()) verdicts.push_back(v->Status + " " + std::to_string(v->BytesProcessed));
  std::vector<std::string> want;
  // The progress reports come from the streaming itself, not from the script, and count bytes so
  // far: 1048576 after the first read, 10485760 after the tenth. The last one equals the bytes of
  // the final "ok".
  for (int i = 1; i <= 10; ++i) want.push_back("validating " + std::to_string(i << 20));
  want.push_back("ok " + std::to_string(10 << 20));
  EXPECT_EQ(verdicts, want);
  // Ten chunks of 1 MiB, each with "100000" CR LF before and CR LF after, and the last chunk.
  EXPECT_EQ(received.get_future().get(), 10 * ((1u << 20) + 10) + 5);
}

}  // namespace
}  // namespace validator::transfer
