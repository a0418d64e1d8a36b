/*
 * Runs the size-rotating log writer on real files in temporary directories and judges it mainly by
 * what is left on disk: names, contents and modes. The limits are a few bytes, so single short
 * lines cause rotations. Compression and clean-up run on the writer's own thread, so a test must
 * call WaitForBackgroundWork, or let the writer go, before it looks at their results. An Error
 * counts as true when something failed, so ASSERT_FALSE around a Write means that it succeeded.
 */
#include "log/rotating_file_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "util/testing/temp_dir.h"

namespace validator::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Whole file, decompressed when its name ends in ".gz".
std::string Contents(const std::string& path) {
  if (!path.ends_with(".gz")) return testing::ReadFile(path);
  gzFile gz = gzopen(path.c_str(), "rb");
  // A text that no test expects, so a file that can't be opened shows up as a mismatch of
  // contents.
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and -1 on an error, and the loop stops on both; a damaged file
  // yields what was read before the error.
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Gives 0 when the file is missing, which differs from every mode expected below. The mask drops
// the file type bits and keeps the permissions.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets a fixture, and so a directory, of its own. A writer local to a test body is
// destroyed, its thread joined, before dir_ goes.
class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // The rotated files of app.log, sorted oldest first
  // (the time stamps sort as text).
  std::vector<std::string> Rotated() const {
    std::vector<std::string> names;
    // The iterator's order is unspecified, hence the sort below.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      // The hyphen keeps the live app.log out; compressed backups and strangers such as
      // app-notes.log are let in.
      if (name.starts_with("app-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  RotatingFileWriter::Options Small(int64_t maxSizeBytes) const {
    return {.filename = dir_ / "app.log", .maxSizeBytes = maxSizeBytes};
  }

  testing::TempDir dir_;
};

TEST_F(RotatingFileWriterTest, OpensLazilyAppendsToAnExistingFileAndRotatesBeforeTheLimit) {
  { std::ofstream(dir_ / "app.log") << "old\n"; }
  // The 4 bytes already in the file count towards the limit of 12. Construction alone must leave
  // them untouched.
  RotatingFileWriter writer(Small(12));
  ASSERT_EQ(testing::ReadFile(dir_ / "app.log"), "old\n");

  ASSERT_FALSE(writer.Write("1234567\n"));  // 4 + 8 = 12: exactly full, no rotation
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "old\n1234567\n");
  EXPECT_THAT(Rotated(), IsEmpty());

  ASSERT_FALSE(writer.Write("x\n"));  // would pass 12: rotate first
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "x\n");
  ASSERT_THAT(Rotated(), ElementsAre(MatchesRegex(
                             R"(app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log)")));
  EXPECT_EQ(testing::ReadFile(dir_ / Rotated()[0]), "old\n1234567\n");
}

TEST_F(RotatingFileWriterTest, ExistingFileTooFullForTheFirstLineIsRotatedAtOpen) {
  { std::ofstream(dir_ / "app.log") << "0123456789"; }
  RotatingFileWriter writer(Small(12));
  // 10 bytes are there and 4 more would make 14, past 12, so the old file is moved aside before
  // anything is written to it.
  ASSERT_FALSE(writer.Write("abc\n"));
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "abc\n");
  ASSERT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(testing::ReadFile(dir_ / Rotated()[0]), "0123456789");
}

TEST_F(RotatingFileWriterTest, LineLongerThanTheMaximumIsRefusedAndNothingIsCreated) {
  RotatingFileWriter writer(Small(10));
  // The line has 11 bytes. It is refused before the file is opened, which is why no app.log may
  // exist afterwards; the 10-byte line below fits exactly.
  const ::validator::Error err = writer.Write("0123456789A");
  EXPECT_EQ(err.Message(), "write length 11 exceeds maximum file size 10");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app.log"));
  EXPECT_FALSE(writer.Write("0123456789"));  // the next line that fits goes on
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "0123456789");
}

// The limit is 12 bytes and newlines count. Two 5-byte lines make 10 and a third would make 15, so
// the cut comes after every second line. Two 6-byte lines make exactly 12 and stay together. The
// long line is 14 bytes with its newline; the lines around it total 6, so nothing rotates.
TEST_F(RotatingFileWriterTest, ABatchOfLinesRotatesBetweenLinesAndSkipsOnlyALineTooLong) {
  struct Case {
    const char* name;
    std::vector<std::string> batches;  // each one Write
    std::string error;                 // of the last batch
    std::vector<std::string> rotated;  // contents, oldest first
    std::string live;
  } cases[] = {
      {"a batch past the limit is cut at a line end",
       {"aaaa\nbbbb\ncccc\n"}, "", {"aaaa\nbbbb\n"}, "cccc\n"},
      {"a batch that fills the file exactly stays whole", {"aaaaa\nbbbbb\n", "c\n"}, "", {"aaaaa\nbbbbb\n"}, "c\n"},
      {"a batch twice the limit rotates twice",
       {"1111\n2222\n3333\n4444\n5555\n"}, "", {"1111\n2222\n", "3333\n4444\n"}, "5555\n"},
      {"a line too long is refused, the others go",
       {"aa\n0123456789abc\nbb\n"}, "write length 14 exceeds maximum file size 12", {}, "aa\nbb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case, so that backups of one case are not counted in the next.
    testing::TempDir dir;
    {
      RotatingFileWriter writer({.filename = dir / "app.log", .maxSizeBytes = 12});
      ::validator::Error err;
      // Each Write replaces err, so only the last batch's error is compared.
      for (const std::string& batch : c.batches) err = writer.Write(batch);
      EXPECT_EQ(err.Message(), c.error);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename() != "app.log") names.push_back(e.path().string());
    }
    // The paths share their directory and prefix, so sorting them as text orders them by time
    // stamp, oldest first.
    std::sort(names.begin(), names.end());
    std::vector<std::string> rotated;
    for (const std::string& name : names) rotated.push_back(testing::ReadFile(name));
    EXPECT_EQ(rotated, c.rotated);
    EXPECT_EQ(testing::ReadFile(dir / "app.log"), c.live);
  }
}

TEST_F(RotatingFileWriterTest, ReopenFollowsAFileMovedAway) {
  RotatingFileWriter writer(Small(1000));
  ASSERT_FALSE(writer.Write("before\n"));
  // A rename does not disturb an open descriptor: without the Reopen below, a writer still holding
  // it would go on writing into moved.log.
  std::filesystem::rename(dir_ / "app.log", dir_ / "moved.log");
  ASSERT_FALSE(writer.Reopen());
  ASSERT_FALSE(writer.Write("after\n"));
  EXPECT_EQ(testing::ReadFile(dir_ / "moved.log"), "before\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "after\n");
  EXPECT_THAT(Rotated(), IsEmpty());
}

TEST_F(RotatingFileWriterTest, NewFileIsPrivateAndAReplacementKeepsTheModeOfTheOldOne) {
  // The umask belongs to the whole process, so the old one is kept to be put back. With 022, a
  // file created with 0664 would end up as 0644, so the replacement's mode can't come from
  // creation alone.
  const mode_t oldUmask = ::umask(022);
  {
    RotatingFileWriter writer({.filename = dir_ / "fresh.log", .maxSizeBytes = 100});
    ASSERT_FALSE(writer.Write("a\n"));
  }
  EXPECT_EQ(ModeOf(dir_ / "fresh.log"), 0600);

  { std::ofstream(dir_ / "app.log") << "old\n"; }
  ::chmod((dir_ / "app.log").c_str(), 0664);  // group-writable: the umask would drop it
  {
    // 4 bytes present plus 4 new make 8, past 5, so the first write already replaces the file.
    RotatingFileWriter writer(Small(5));
    ASSERT_FALSE(writer.Write("new\n"));
  }
  ::umask(oldUmask);
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "new\n");
  EXPECT_EQ(ModeOf(dir_ / "app.log"), 0664);
  ASSERT_EQ(Rotated().size(), 1u);
  EXPECT_EQ(ModeOf(dir_ / Rotated()[0]), 0664);
}

TEST_F(RotatingFileWriterTest, MissingDirectoriesAreCreated) {
  // With no umask, the directories show the very mode the writer asked for.
  const mode_t oldUmask = ::umask(0);
  RotatingFileWriter writer({.filename = dir_ / "a/b/app.log", .maxSizeBytes = 100});
  ::validator::Error err = writer.Write("line\n");
  ::umask(oldUmask);
  // The umask is restored before this check because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "a/b/app.log"), "line\n");
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755);
  EXPECT_EQ(ModeOf(dir_ / "a/b"), 0755);
}

TEST_F(RotatingFileWriterTest, DirectoryThatCannotBeMadeIsReported) {
  { std::ofstream(dir_ / "plain") << "x"; }
  // The parent is a regular file, so no directory can be made there. Only the start of the message
  // is compared, which leaves the system's reason open.
  RotatingFileWriter writer({.filename = dir_ / "plain/app.log", .maxSizeBytes = 100});
  EXPECT_THAT(writer.Write("line\n").Message(),
              ::testing::StartsWith("can't make directories for new logfile: mkdir " + (dir_ / "plain")));
}

TEST_F(RotatingFileWriterTest, RotatedFilesAreCompressedAndTheOriginalsRemoved) {
  // The lines have 6, 7 and 6 bytes; any two neighbours exceed 8, so the second and third writes
  // each rotate.
  RotatingFileWriter writer({.filename = dir_ / "app.log", .maxSizeBytes = 8, .compress = true});
  ASSERT_FALSE(writer.Write("first\n"));
  ASSERT_FALSE(writer.Write("second\n"));
  ASSERT_FALSE(writer.Write("third\n"));
  writer.WaitForBackgroundWork();
  const std::vector<std::string> rotated = Rotated();
  // An original left beside its .gz would be listed too and raise the count above 2.
  ASSERT_EQ(rotated.size(), 2u);
  for (const std::string& name : rotated) EXPECT_THAT(name, ::testing::EndsWith(".log.gz"));
  EXPECT_EQ(Contents(dir_ / rotated[0]), "first\n");
  EXPECT_EQ(Contents(dir_ / rotated[1]), "second\n");
  EXPECT_EQ(ModeOf(dir_ / rotated[0]), 0600);
  EXPECT_EQ(testing::ReadFile(dir_ / "app.log"), "third\n");
}

// Six 2-byte lines under a limit of 3 give five rotations, holding 1 to 5. Keeping two leaves 4
// and 5, with 6 in the live file.
TEST_F(RotatingFileWriterTest, KeepsOnlyTheNewestRotatedFiles) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    testing::TempDir dir;
    RotatingFileWriter writer(
        {.filename = dir / "app.log", .maxSizeBytes = 3, .maxFilesRetained = 2, .compress = compress});
    // Each line fills the file, so every write after the first rotates;
    // rotations within one millisecond still get names of their own, in
    // their order, also when the clean-up in between has freed older names.
    for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n", "6\n"}) {
      ASSERT_FALSE(writer.Write(line));
      // Waiting inside the loop puts a clean-up between rotations instead of one at the end.
      writer.WaitForBackgroundWork();
    }
    std::vector<std::string> contents;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (name != "app.log") {
        EXPECT_EQ(name.ends_with(".gz"), compress) << name;
        contents.push_back(Contents(e.path().string()));
      }
    }
    // Directory order is arbitrary; the contents are single digits, so sorting them gives the
    // order of writing.
    std::sort(contents.begin(), contents.end());
    EXPECT_THAT(contents, ElementsAre("4\n", "5\n"));
    EXPECT_EQ(testing::ReadFile(dir / "app.log"), "6\n");
  }
}

TEST_F(RotatingFileWriterTest, RemovesRotatedFilesOlderThanTheMaximumAgeAndLeavesOtherFilesAlone) {
  // The temporary writer only computes a name; it opens no file.
  const std::string recent = RotatingFileWriter(Small(100)).BackupName(std::chrono::system_clock::now());
  for (const std::string& name :
       {dir_ / "app-2001-02-03T04-05-06.789.log", dir_ / "app-2001-02-03T04-05-07.000.log.gz", recent,
        dir_ / "app-notes.log", dir_ / "other-2001-02-03T04-05-06.789.log", dir_ / "app-2001-02-03.log"}) {
    std::ofstream(name) << "x";
  }
  // All these files were created a moment ago, so the old ones can be recognised only by the stamp
  // in their names. Those with another prefix or without a complete stamp must stay, however old
  // the name looks.
  RotatingFileWriter writer({.filename = dir_ / "app.log", .maxSizeBytes = 100, .maxAgeDays = 1});
  ASSERT_FALSE(writer.Write("line\n"));  // opening the file starts the clean-up
  writer.WaitForBackgroundWork();
  // Sorted as text: the 2001 date comes before today's stamp, and digits come before the letters
  // of "notes".
  EXPECT_THAT(Rotated(), ElementsAre("app-2001-02-03.log", std::filesystem::path(recent).filename().string(),
                                     "app-notes.log"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "other-2001-02-03T04-05-06.789.log"));
}

TEST_F(RotatingFileWriterTest, BackupNameUsesLocalTimeOrUtcAndTheLastPointOfTheName) {
  const char* oldTz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; afterwards oldTz only tells
  // whether TZ was set.
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "XYZ-1", 1);
  ::tzset();
  // This is 17:10:52 UTC. POSIX zone offsets count westwards, so "XYZ-1" is one hour ahead of UTC
  // and the local name says 18.
  const auto when = std::chrono::system_clock::from_time_t(1705684252) + std::chrono::milliseconds(123);
  struct Case {
    std::string filename;
    bool local;
    std::string want;
  } cases[] = {
      {"/var/log/app.log", true, "/var/log/app-2024-01-19T18-10-52.123.log"},
      {"/var/log/app.log", false, "/var/log/app-2024-01-19T17-10-52.123.log"},
      {"/var/log/app.old.txt", false, "/var/log/app.old-2024-01-19T17-10-52.123.txt"},
      {"app", false, "app-2024-01-19T17-10-52.123"},
  };
  for (const Case& c : cases) {
    // Nothing is written, so no file under /var/log is touched.
    RotatingFileWriter writer({.filename = c.filename, .useLocalTime = c.local});
    EXPECT_EQ(writer.BackupName(when), c.want) << c.filename << " local=" << c.local;
  }
  // An unset TZ must be unset again: an empty one is a setting of its own.
  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(RotatingFileWriterSizeTest, MegabytesToBytes) {
  EXPECT_EQ(RotatingFileWriter::MaxSizeFromMegabytes(1), 1048576);
  EXPECT_EQ(RotatingFileWriter::MaxSizeFromMegabytes(0), 100 * 1048576);
  EXPECT_EQ(RotatingFileWriter::MaxSizeFromMegabytes(-5), 100 * 1048576);
  // 2^60 megabytes would be 2^80 bytes, far past int64_t, so the result is capped.
  EXPECT_EQ(RotatingFileWriter::MaxSizeFromMegabytes(int64_t{1} << 60), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace validator::log
