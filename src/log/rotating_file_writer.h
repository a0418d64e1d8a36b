#pragma once
// A log file that is rotated by size. Before a line would take the file past
// its maximum size, the file is renamed to "<name>-<time stamp><ext>" in the
// same directory (app.log -> app-2024-01-19T18-10-52.123.log) and a new,
// empty file takes its place. Rotated files are compressed with gzip and
// cleaned up by count and age on a background thread.
//
// Thread-safe: writes and rotations are serialised under the writer's lock;
// compression and clean-up run on the writer's own thread, which it owns and
// joins on destruction after finishing the work in hand.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "log/writer.h"
#include "util/result.h"

namespace validator::log {

class RotatingFileWriter final : public Writer {
 public:
  static constexpr int64_t kMegabyte = 1048576;

  struct Options {
    std::string filename;                    // the live log file
    int64_t maxSizeBytes = 100 * kMegabyte;  // 0 or less means 100 megabytes
    int64_t maxFilesRetained = 0;            // rotated files kept, newest first; 0 keeps all
    int64_t maxAgeDays = 0;                  // rotated files older than this are removed; 0 keeps any age
    bool compress = false;                   // gzip rotated files
    bool useLocalTime = true;                // time stamps of rotated names in local time, else UTC
  };

  // Megabytes as configured to bytes: 0 or less means 100; huge values are
  // capped instead of overflowing.
  static int64_t MaxSizeFromMegabytes(int64_t megabytes);

  // Opens nothing yet: the file is opened (or created) at the first line.
  explicit RotatingFileWriter(Options options);
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends whole lines, as many in one write as fit, rotating first when
  // the next line would not fit. A line longer than the maximum size is
  // refused ("write length N exceeds maximum file size M"); the lines after
  // it are still written.
  ::validator::Error Write(std::string_view lines) override;

  // Closes the live file; the next line opens it by its name again (after an
  // operator moved it away, a new one).
  ::validator::Error Reopen() override;

  // Waits until the compression and clean-up asked for so far have finished.
  // For tests and orderly shutdown.
  void WaitForBackgroundWork();

  // The name a file rotated at `when` gets (before any ".gz").
  std::string BackupName(std::chrono::system_clock::time_point when) const;

 private:
  ::validator::Error openExistingOrNew(size_t lineLength);  // REQUIRES: mu_
  ::validator::Error openNew();                             // REQUIRES: mu_
  ::validator::Error rotateLocked();                        // REQUIRES: mu_
  void requestBackgroundWork();
  void backgroundLoop();
  void cleanUpRotatedFiles();  // runs on the background thread only

  // Constant after construction.
  const Options options_;
  const int64_t maxSize_;
  std::string dir_;     // directory of the live file ("." when none is given)
  std::string prefix_;  // file name before its last point, plus "-"
  std::string ext_;     // file name from its last point on ("" when none)

  // File state, protected by mu_.
  std::mutex mu_;
  UniqueFd fd_;
  int64_t size_ = 0;
  // The stamp of the last backup made: the next one is always later, so the
  // order of the names is the order of the rotations even when rotations
  // come within one millisecond and the clean-up has freed older names.
  std::chrono::system_clock::time_point lastBackup_{};

  // Background work, protected by bgMu_.
  std::mutex bgMu_;
  std::condition_variable bgCv_;
  bool bgPending_ = false;
  bool bgRunning_ = false;
  bool bgStopping_ = false;
  std::thread bgThread_;  // started with the first piece of background work
};

}  // namespace validator::log
