// The logger and the rotating writer used from many threads at once. Run
// under ThreadSanitizer by `make tsan`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/rotating_file_writer.h"
#include "util/testing/temp_dir.h"

namespace validator::log {
namespace {

// The patterns below limit this to 8 at most: the fill letter runs from 'a' for thread 0 to 'h'
// for thread 7, and the thread number is matched as a single digit.
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 300;

// Counts lines by the first group of `whole`, the thread number, and appends the others to
// `broken`. A thread without a single whole line gets no entry, so callers check the size of the
// map before the counts in it.
std::map<std::string, int> CountWholeLines(const std::string& text, const std::regex& whole,
                                           std::vector<std::string>& broken) {
  std::map<std::string, int> perThread;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    // regex_match has to cover the line from end to end, so a fragment, or two lines run together,
    // counts as broken.
    if (std::regex_match(line, m, whole)) {
      ++perThread[m[1].str()];
    } else {
      broken.push_back(line);
    }
  }
  return perThread;
}

TEST(LoggerConcurrencyTest, LinesFromManyThreadsNeverInterleave) {
  // The destination writes each line in two pieces with a pause between, as
  // a slow or short-writing file would; only the logger's lock keeps lines
  // whole (and without it ThreadSanitizer reports the shared string).
  std::string out;
  CaptureForTesting capture(
      [&out](std::string_view line) {
        // An odd length splits unevenly, 101 bytes into 50 and 51, and nothing is lost.
        const size_t half = line.size() / 2;
        out.append(line.substr(0, half));
        std::this_thread::yield();
        out.append(line.substr(half));
      },
      Level::kDebug, Form::kText);
  {
    // Each jthread joins when the vector is destroyed, so after this block nothing appends to
    // `out` and it can be read without a lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // One letter repeated 100 times: the pattern takes the first and demands 99 more of the
        // same, so a piece of another thread's line in the middle can't match.
        const std::string body(100, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i) Infof("worker {} line {} {}", t, i, body);
      });
    }
  }
  std::vector<std::string> broken;
  const auto perThread = CountWholeLines(
      out, std::regex(R"(time="[^"]+" level=info msg="worker (\d) line \d+ ([a-h])\2{99}")"), broken);
  EXPECT_THAT(broken, ::testing::IsEmpty());
  ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, count] : perThread) EXPECT_EQ(count, kLinesPerThread) << "worker " << thread;
}

// Lines logged from many threads while the file is moved away and reopened
// again and again: every line lands whole in one of the files.
TEST(LoggerConcurrencyTest, ReopenWhileManyThreadsLogLosesNoLine) {
  testing::TempDir dir;
  const std::string path = dir / "app.log";
  for (bool rotation : {false, true}) {
    SCOPED_TRACE(rotation ? "rotating file" : "plain file");
    // Compression is off so that the files can be read back as plain text.
    ASSERT_FALSE(Configure({.filename = path, .enableRotation = rotation, .compress = false}));
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
          for (int i = 0; i < kLinesPerThread; ++i) Infof("worker {} line {}", t, i);
        });
      }
      // Each round moves the file to a name of its own, moved-0 to moved-19, so no rename replaces
      // lines moved earlier.
      for (int moved = 0; moved < 20; ++moved) {
        // A rotating file is opened by the next line only: it may not be there.
        std::rename(path.c_str(), (dir / fmt::format("moved-{}.log", moved)).c_str());
        ASSERT_FALSE(Reopen());
      }
    }
    // Lines the logger still holds must reach the file before the directory is read.
    ResetForTesting();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += testing::ReadFile(e.path());
    std::vector<std::string> broken;
    const auto perThread =
        CountWholeLines(all, std::regex(R"(time="[^"]+" level=info msg="worker (\d) line \d+")"), broken);
    EXPECT_THAT(broken, ::testing::IsEmpty());
    ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, count] : perThread) EXPECT_EQ(count, kLinesPerThread) << "worker " << thread;
    // The second pass uses the same directory and names, and would otherwise count the first
    // pass's lines again.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove(e.path());
  }
}

// A file that can't be opened or read to its end yields what was read so far, perhaps nothing; the
// caller then sees missing lines.
std::string Decompressed(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while (gz != nullptr && (n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (gz != nullptr) gzclose(gz);
  return out;
}

TEST(RotatingFileWriterConcurrencyTest, RotatesAndCompressesWhileManyThreadsWriteWithoutLosingALine) {
  testing::TempDir dir;
  {
    RotatingFileWriter writer({.filename = dir / "app.log", .maxSizeBytes = 4096, .compress = true});
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &writer] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          ::validator::Error err = writer.Write(fmt::format("writer {} line {:03}\n", t, i));
          ASSERT_FALSE(err) << err.Message();
        }
      });
    }
    // Joins the writers first; a thread still writing could ask for more background work after the
    // wait had returned.
    threads.clear();
    writer.WaitForBackgroundWork();
  }
  std::string all;
  int compressed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string path = e.path().string();
    if (path.ends_with(".gz")) {
      ++compressed;
      all += Decompressed(path);
    } else {
      // With the background work done, the live file is the one file that may still be plain.
      EXPECT_EQ(e.path().filename(), "app.log") << "left uncompressed";
      all += testing::ReadFile(path);
    }
  }
  EXPECT_GT(compressed, 1);
  std::vector<std::string> broken;
  const auto perThread = CountWholeLines(all, std::regex(R"(writer (\d) line \d{3})"), broken);
  EXPECT_THAT(broken, ::testing::IsEmpty());
  ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
  for (const auto& [thread, count] : perThread) EXPECT_EQ(count, kLinesPerThread) << "writer " << thread;
}

}  // namespace
}  // namespace validator::log
