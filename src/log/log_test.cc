/*
 * Drives the logger through its public functions and checks what arrives in files, on standard
 * output and error, and in captured lines. The settings are shared by the whole process, so the
 * fixture resets them around each test. A typical test configures a destination, logs, then calls
 * ResetForTesting, Flush or Shutdown before it looks at the result, because lines may still be
 * gathered in memory until then. Tests in which the process ends or standard output is replaced
 * run in a child process through EXPECT_EXIT.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/temp_dir.h"

namespace validator::log {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// Matches the time field at the start of a text line, with Z or a numeric offset as the zone. It
// ends with the space after the field, so tests append the "level=" part directly.
constexpr const char* kTextLine =
    R"re(time="[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})" )re";

// Every test starts and ends with the start-up settings, in a directory of
// its own as the working directory (some file names under test are relative).
class LoggerTest : public ::testing::Test {
 protected:
  // The old working directory is noted before the change, as TearDown has to go back to it.
  void SetUp() override {
    ResetForTesting();
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown; the
  // process would otherwise stay in a removed directory.
  void TearDown() override {
    ResetForTesting();
    std::filesystem::current_path(oldCwd_);
  }

  testing::TempDir dir_;
  std::filesystem::path oldCwd_;
};

TEST_F(LoggerTest, BeforeConfigureLinesGoToStandardErrorAsTextAtInfo) {
  ::testing::internal::CaptureStderr();
  // Below the info threshold. The match further down covers the whole output, so this line would
  // make it fail if it were written.
  Debug("hidden");
  Info("Can't read config: ", {{"error", "no such file"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex(std::string(kTextLine) +
                                R"(level=info msg="Can't read config: " error="no such file")"
                                "\n"));
}

TEST_F(LoggerTest, OnlyExactlyOneHyphenMeansStandardOutput) {
  // The last three are ordinary relative file names. They end up in dir_ because the fixture made
  // it the working directory.
  struct Case {
    std::string filename;
    bool toStdout;
  } cases[] = {{"-", true}, {" -", false}, {"--", false}, {"- ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("filename '" + c.filename + "'");
    ::testing::internal::CaptureStdout();
    ASSERT_FALSE(Configure({.filename = c.filename}));
    Info("hello");
    // Pushes out gathered lines while standard output is still captured.
    ResetForTesting();
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.toStdout) {
      EXPECT_THAT(out, HasSubstr("level=info msg=\"hello\"\n"));
    } else {
      EXPECT_THAT(out, IsEmpty());
      EXPECT_THAT(testing::ReadFile(dir_ / c.filename), HasSubstr("level=info msg=\"hello\"\n"));
    }
  }
}

TEST_F(LoggerTest, DebugJsonOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Configure({.filename = "-", .debug = true, .format = "json"}));
  Debug("Lua worker 1 starting", {{"ServerId", 3}});
  ResetForTesting();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // parse throws on anything after the first JSON value, so this also shows that exactly one line
  // was written.
  auto line = nlohmann::json::parse(out);
  EXPECT_EQ(line["level"], "debug");
  EXPECT_EQ(line["msg"], "Lua worker 1 starting");
  // Compares with a number: a field written as the string "3" would not be equal.
  EXPECT_EQ(line["ServerId"], 3);
}

TEST_F(LoggerTest, FormatIsJsonOnlyForExactlyJson) {
  struct Case {
    // Case and spaces count. Each other value, the empty one included, gives the text form and no
    // error.
    std::string format;
    bool json;
  } cases[] = {{"json", true},   {"JSON", false}, {"Json", false},
               {" json", false}, {"text", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("format '" + c.format + "'");
    const std::string path = dir_ / ("format-" + c.format + ".log");
    ASSERT_FALSE(Configure({.filename = path, .format = c.format}));
    Info("hello", {{"A", 1}});
    ResetForTesting();
    const std::string line = testing::ReadFile(path);
    if (c.json) {
      // The pattern also fixes the order of the keys, which is byte order: the capital "A" comes
      // before "level".
      EXPECT_THAT(line, MatchesRegex(R"(\{"A":1,"level":"info","msg":"hello","time":"[^"]+"\})"
                                     "\n"));
    } else {
      EXPECT_THAT(line, MatchesRegex(std::string(kTextLine) + "level=info msg=\"hello\" A=1\n"));
    }
  }
}

// The braces close the stream, so the earlier line is in the file before the logger opens it.
TEST_F(LoggerTest, PlainFileIsAppendedToAndCreatedWithMode0660LessTheUmask) {
  { std::ofstream(dir_ / "existing.log") << "earlier line\n"; }
  ASSERT_FALSE(Configure({.filename = dir_ / "existing.log"}));
  Info("later line");
  ResetForTesting();
  EXPECT_THAT(testing::ReadFile(dir_ / "existing.log"),
              AllOf(::testing::StartsWith("earlier line\n"), HasSubstr("msg=\"later line\"")));

  struct Case {
    mode_t umask;
    // The wanted mode is 0660 with the umask's bits cleared: 022 takes the group's write bit and
    // leaves 0640, 077 takes all the group's bits and leaves 0600.
    mode_t want;
  } cases[] = {{0, 0660}, {022, 0640}, {077, 0600}};
  for (const Case& c : cases) {
    const std::string path = dir_ / fmt::format("new-{:o}.log", c.umask);
    // The umask belongs to the whole process, so it is changed around Configure alone and put back
    // before an assertion can leave the test. This works because a plain file is created in
    // Configure, not at the first line.
    const mode_t old = ::umask(c.umask);
    const ::validator::Error err = Configure({.filename = path});
    ::umask(old);
    ASSERT_FALSE(err) << err.Message();
    ResetForTesting();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Drops the file type bits, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, c.want) << "umask " << std::oct << c.umask;
  }
}

TEST_F(LoggerTest, FileThatCannotBeOpenedIsReportedAndChangesNothing) {
  const std::string first = dir_ / "first.log";
  ASSERT_FALSE(Configure({.filename = first}));
  const std::string missing = dir_ / "no/such/dir/app.log";
  // Asks for another file, threshold and format at once; when the open fails, none of the three
  // may take effect. The two lines logged next check them all.
  const ::validator::Error err = Configure({.filename = missing, .debug = true, .format = "json"});
  EXPECT_EQ(err.Message(), "open " + missing + ": No such file or directory");
  Debug("still info threshold");
  Info("still first file, still text");
  ResetForTesting();
  EXPECT_THAT(testing::ReadFile(first), AllOf(Not(HasSubstr("still info threshold")),
                                               HasSubstr("level=info msg=\"still first file, still text\"")));
}

TEST_F(LoggerTest, LineThatCannotBeWrittenIsReportedOnStandardError) {
  // This Linux device opens normally, but each write to it fails with "No space left on device",
  // so Configure succeeds and the failure comes later.
  ASSERT_FALSE(Configure({.filename = "/dev/full"}));
  ::testing::internal::CaptureStderr();
  Info("lost");
  // One flush per line makes two separate writes, hence two reports. The second shows that a
  // failed write doesn't stop the logger from trying again.
  Flush();
  Info("lost too");
  Flush();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Failed to write to log, write /dev/full: No space left on device\n"
            "Failed to write to log, write /dev/full: No space left on device\n");
}

TEST_F(LoggerTest, ReopenFollowsALogFileMovedAwayWithEveryLineInTheRightFile) {
  struct Case {
    const char* name;
    bool enableRotation;
  } cases[] = {{"plain file", false}, {"rotating file", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string live = dir_ / (std::string(c.name) + ".log"), moved = live + ".1";
    ASSERT_FALSE(Configure({.filename = live, .enableRotation = c.enableRotation, .compress = false}));
    Info("before the move");  // a plain file: still gathered when the file moves
    if (c.enableRotation) Flush();  // the rotating writer opens its file at the first write
    std::filesystem::rename(live, moved);
    // For the plain file the first line may still be in memory here. It has to go to the file
    // already open, now under its moved name, before the live name is opened again.
    ASSERT_FALSE(Reopen());
    Info("after the move");
    ResetForTesting();
    EXPECT_THAT(testing::ReadFile(moved),
                AllOf(HasSubstr("msg=\"before the move\""), Not(HasSubstr("after the move"))));
    EXPECT_THAT(testing::ReadFile(live),
                AllOf(HasSubstr("msg=\"after the move\""), Not(HasSubstr("before the move"))));
  }
}

TEST_F(LoggerTest, PrintedLinesAndLogLinesOnStandardOutputKeepTheirOrder) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(Configure({.filename = "-"}));
  Info("first");
  // Goes to standard output outside the log format. The log line before it has to be written out
  // first, or the two would change places.
  PrintLine("Status: ok");
  Info("last");
  Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ResetForTesting();
  EXPECT_THAT(out, MatchesRegex(std::string(kTextLine) + "level=info msg=\"first\"\nStatus: ok\n" + kTextLine +
                                "level=info msg=\"last\"\n"));
}

TEST_F(LoggerTest, RotatingFileMovesTheSecondMegabyteToANewFileAndCompressesTheOld) {
  // The "logs" directory doesn't exist yet; the rotating writer makes it when the first line
  // arrives.
  ASSERT_FALSE(Configure({.filename = dir_ / "logs/app.log", .enableRotation = true, .maxSizeMB = 1}));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "logs")) << "opened before the first line";
  const std::string filler(1000, 'x');
  // Each line is a little over 1000 bytes, so 1100 of them pass 1 MB (1048576 bytes) but stay well
  // below 2 MB: exactly one rotation.
  for (int i = 0; i < 1100; ++i) Info(filler, {{"i", i}});
  Shutdown();  // waits for the compression in hand

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "logs"))
    names.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorted, "app-" comes before "app.log" because '-' is less than
  // '.'.
  std::sort(names.begin(), names.end());
  ASSERT_THAT(names, ElementsAre(MatchesRegex(R"(app-[0-9T.-]{23}\.log\.gz)"), "app.log"));
  const std::string live = testing::ReadFile(dir_ / "logs/app.log");
  // The space before and the newline after keep " i=0" from matching inside " i=10" or " i=1000".
  EXPECT_THAT(live, AllOf(Not(HasSubstr(" i=0\n")), HasSubstr(" i=1099\n")));
  EXPECT_LT(live.size(), 1048576u);
}

TEST_F(LoggerTest, CaptureTakesLinesInItsFormAndThresholdAndRestoresTheOldDestination) {
  const std::string path = dir_ / "app.log";
  ASSERT_FALSE(Configure({.filename = path}));
  {
    // Without arguments a capture takes debug lines in text form, although the configured
    // threshold is info.
    CaptureForTesting capture;
    Debug("debug shows", {{"FileId", "abc"}});
    {
      // Captures nest: this one replaces the outer one until its scope ends. Lines it takes or
      // drops don't reach the outer capture, whose list further down holds just two lines.
      CaptureForTesting json(Level::kWarning, Form::kJson);
      Info("not at warning");
      Warning("warned");
      ASSERT_EQ(json.Lines().size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(json.Lines()[0])["msg"], "warned");
    }
    Error("back to text");
    EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("level=debug msg=\"debug shows\" FileId=abc"),
                                             HasSubstr("level=error msg=\"back to text\"")));
    capture.Clear();
    EXPECT_EQ(capture.Text(), "");
  }
  // Both captures are gone, so the file and its info threshold must be back and this line must be
  // dropped.
  Debug("threshold info again");
  Info("to the file again");
  ResetForTesting();
  EXPECT_THAT(testing::ReadFile(path),
              AllOf(Not(HasSubstr("threshold info again")), HasSubstr("msg=\"to the file again\"")));
}

// Counts how often fmt formats it, to see that a disabled level costs no
// formatting.
struct CountsFormatting {
  // Shared by all objects of the type, so a test sets it to zero before it counts.
  static inline int count = 0;
};

}  // namespace
}  // namespace validator::log

// A specialization has to be declared in a namespace that encloses fmt, which is why
// validator::log is closed above and opened again below. The base class supplies the parsing of
// the format specification.
template <>
struct fmt::formatter<validator::log::CountsFormatting> : fmt::formatter<std::string_view> {
  auto format(const validator::log::CountsFormatting&, fmt::format_context& ctx) const {
    ++validator::log::CountsFormatting::count;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace validator::log {
namespace {

TEST_F(LoggerTest, FormattedVariantsFormatOnlyWhenEnabled) {
  CaptureForTesting capture(Level::kInfo);
  CountsFormatting::count = 0;
  // The argument is built either way; what must not happen for a disabled level is the call to its
  // formatter.
  Debugf("Lua worker {} starting", CountsFormatting{});
  EXPECT_EQ(CountsFormatting::count, 0);
  Infof("Lua worker {} stopping", CountsFormatting{});
  EXPECT_EQ(CountsFormatting::count, 1);
  EXPECT_THAT(capture.Lines(), ElementsAre(HasSubstr("msg=\"Lua worker counted stopping\"")));
  EXPECT_FALSE(Enabled(Level::kDebug));
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_TRUE(Enabled(Level::kFatal));
}

using LoggerDeathTest = LoggerTest;

TEST_F(LoggerDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  // The statement runs in a child process and the pattern is searched for in the child's standard
  // error, so this test goes on after the exit.
  EXPECT_EXIT(Fatal("Error: bad config", {{"error", "boom"}}), ::testing::ExitedWithCode(1),
              R"(level=fatal msg="Error: bad config" error=boom)");
  EXPECT_EXIT(Fatalf("Error reading {}", "x.lua"), ::testing::ExitedWithCode(1),
              R"(level=fatal msg="Error reading x.lua")");

  // The line reaches a configured file before the process ends.
  const std::string path = dir_ / "fatal.log";
  // The child never flushes or resets, so Fatal itself has to get the line into the file. Status 3
  // tells a failed Configure from the expected 1.
  EXPECT_EXIT(
      {
        if (Configure({.filename = path})) std::_Exit(3);
        Fatal("last words");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_THAT(testing::ReadFile(path), HasSubstr("level=fatal msg=\"last words\""));
}

// Each step has its own exit status: 10 for creating the terminal, 11 for putting it in place of
// standard output, 12 for Configure, 13 for wrong text. The swap comes before Configure so that
// the logger finds a terminal there. The child doesn't flush, and the read waits for data, so the
// line has to be sent without being asked for.
TEST_F(LoggerDeathTest, StandardOutputOnATerminalGetsTheColouredForm) {
  // Runs in a child: standard output is swapped for a pseudo-terminal and
  // what arrives there decides the exit status.
  EXPECT_EXIT(
      {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(10);
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || ::dup2(slave, STDOUT_FILENO) < 0) std::_Exit(11);
        if (Configure({.filename = "-"})) std::_Exit(12);
        Info("on a terminal", {{"A", 1}});
        char buf[512];
        const ssize_t n = ::read(master, buf, sizeof buf);
        const std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
        std::_Exit(got.starts_with("\x1b[34mINFO\x1b[0m[") &&
                           got.find("] on a terminal ") != std::string::npos
                       ? 0
                       : 13);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace validator::log
