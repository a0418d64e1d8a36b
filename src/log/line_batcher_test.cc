/*
 * Runs LineBatcher against a fake destination and checks what reaches it: how lines are grouped,
 * in what order, and that they arrive complete. The batcher owns the writer, but the record of its
 * calls lives in the fixture, so a test can read it while the batcher runs and after it is
 * destroyed. That record is shared with the batcher's thread and is guarded by its own mutex.
 */
#include "log/line_batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace validator::log {
namespace {

using ::testing::ElementsAre;

// Records every Write (and Reopen, as "<reopen>") in order. Can hold writes
// back until Release, as a slow disk would.
class RecordingWriter final : public Writer {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> writes;
    bool held = false;
  };
  explicit RecordingWriter(Shared& shared) : shared_(shared) {}

  ::validator::Error Write(std::string_view lines) override {
    std::unique_lock lock(shared_.mu);
    // While held, the caller stays inside writeOut with writeMu_ taken but mu_ free, so appenders
    // can go on filling the buffer. The wait releases shared_.mu, which lets the test clear the
    // flag.
    shared_.cv.wait(lock, [this] { return !shared_.held; });
    // Copies the text, because the view points into a batch that writeOut clears once Write
    // returns.
    shared_.writes.emplace_back(lines);
    shared_.cv.notify_all();
    return {};
  }
  ::validator::Error Reopen() override {
    std::lock_guard lock(shared_.mu);
    shared_.writes.emplace_back("<reopen>");
    return {};
  }

 private:
  // Must outlive the batcher that owns this writer, whose destructor may still write.
  Shared& shared_;
};

class LineBatcherTest : public ::testing::Test {
 protected:
  std::vector<std::string> Writes() {
    std::lock_guard lock(shared_.mu);
    return shared_.writes;
  }
  std::string AllWritten() {
    std::string all;
    for (const std::string& w : Writes()) all += w;
    return all;
  }

  RecordingWriter::Shared shared_;
};

TEST_F(LineBatcherTest, AnUrgentLineAndFlushWriteEverythingGatheredInOneWriteBeforeReturning) {
  LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
  batcher.Append("info 1\n");
  batcher.Append("info 2\n");
  batcher.Append("warning\n", /*urgent=*/true);
  EXPECT_THAT(Writes(), ElementsAre("info 1\ninfo 2\nwarning\n"));
  batcher.Append("info 3\n");
  batcher.Flush();
  EXPECT_THAT(Writes(), ElementsAre("info 1\ninfo 2\nwarning\n", "info 3\n"));
  batcher.Flush();  // nothing gathered: no empty write
  EXPECT_EQ(Writes().size(), 2u);
}

TEST_F(LineBatcherTest, UnflushedLinesAreWrittenByTheThreadAndAtTheEnd) {
  {
    LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
    batcher.Append("by the thread\n");
    std::unique_lock lock(shared_.mu);
    // These 14 bytes are not urgent and far below half of kCapacity, so the thread takes them when
    // kInterval runs out. Leaving the block without this wait could let the destructor write them
    // instead.
    shared_.cv.wait(lock, [this] { return !shared_.writes.empty(); });
  }
  {
    LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
    batcher.Append("at the end\n");
  }
  EXPECT_EQ(AllWritten(), "by the thread\nat the end\n");
}

TEST_F(LineBatcherTest, WriteThroughWritesEachLineAtOnce) {
  LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/true);
  batcher.Append("one\n");
  EXPECT_THAT(Writes(), ElementsAre("one\n"));
  batcher.Append("two\n");
  EXPECT_THAT(Writes(), ElementsAre("one\n", "two\n"));
}

TEST_F(LineBatcherTest, ReopenComesAfterTheLinesBeforeIt) {
  LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
  batcher.Append("old file\n");
  ASSERT_FALSE(batcher.Reopen());
  batcher.Append("new file\n");
  batcher.Flush();
  EXPECT_THAT(Writes(), ElementsAre("old file\n", "<reopen>", "new file\n"));
}

TEST_F(LineBatcherTest, AFullBufferMakesTheWriterWaitAndNothingIsLostOrReordered) {
  // The destination holds its first write back: the appender fills the
  // buffer and must wait instead of growing it or dropping lines.
  shared_.held = true;
  const std::string filler(1000, 'x');
  // 3 * 262144 / 1000 gives 786 lines of 1002 to 1004 bytes each, counting number and newline:
  // slightly more than three full buffers.
  const int lines = static_cast<int>(3 * LineBatcher::kCapacity / filler.size());
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += std::to_string(i) + filler + "\n";
  {
    LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
    std::thread appender([&] {
      for (int i = 0; i < lines; ++i) batcher.Append(std::to_string(i) + filler + "\n");
    });
    {
      std::lock_guard lock(shared_.mu);
      shared_.held = false;
    }
    shared_.cv.notify_all();
    appender.join();
  }
  // Read only after the block has closed, since the batcher's destructor writes the remainder.
  EXPECT_EQ(AllWritten(), expected);
  for (const std::string& w : Writes()) EXPECT_LE(w.size(), LineBatcher::kCapacity);
}

TEST_F(LineBatcherTest, ALineLongerThanTheBufferGoesAlone) {
  const std::string huge(LineBatcher::kCapacity + 10, 'h');
  LineBatcher batcher(std::make_unique<RecordingWriter>(shared_), /*writeThrough=*/false);
  batcher.Append("short\n");
  // At 262155 bytes this exceeds kCapacity, so Append waits until "short\n" has been taken and the
  // buffer is empty.
  batcher.Append(huge + "\n");
  batcher.Append("after\n");
  batcher.Flush();
  EXPECT_EQ(AllWritten(), "short\n" + huge + "\nafter\n");
}

}  // namespace
}  // namespace validator::log
