#pragma once
// Lines on their way to one destination, gathered so that many lines cost one
// system call. Callers append whole lines to a bounded buffer; a thread of
// the batcher's own writes what has gathered in one Writer::Write at least
// every kInterval, sooner when the buffer is half full. An urgent line (a
// warning or worse) and Flush write everything gathered at once, in the
// caller's thread, before they return.
//
// Lines are never dropped and never reordered: they reach the destination in
// the order of their appends (so a thread's lines keep their order), each
// whole. A full buffer makes Append wait for the writer; memory stays within
// two buffers of kCapacity (a single longer line goes alone).
//
// A write-through batcher (for standard error and a terminal) writes every
// line at once and starts no thread.
//
// Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "concurrency/lock_briefly.h"
#include "log/writer.h"

namespace validator::log {

class LineBatcher {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;
  static constexpr std::chrono::milliseconds kInterval{100};

  LineBatcher(std::unique_ptr<Writer> writer, bool writeThrough);
  // Writes what is left and ends the thread.
  ~LineBatcher();
  LineBatcher(const LineBatcher&) = delete;
  LineBatcher& operator=(const LineBatcher&) = delete;

  // Appends one whole line (ending with '\n'). Urgent: written before the
  // call returns, with everything appended before it.
  void Append(std::string_view line, bool urgent = false);

  // Writes everything appended so far before it returns.
  void Flush();

  // Flushes, then has the destination let go of its file and take it up
  // again by name (Writer::Reopen).
  ::validator::Error Reopen();

 private:
  // Takes what has gathered and writes it. Writes are serialised by
  // writeMu_, so batches reach the destination in the order they were taken.
  void writeOut();
  void run();

  const std::unique_ptr<Writer> writer_;
  const bool writeThrough_;

  std::mutex writeMu_;  // held while writer_ writes; taken before mu_

  std::mutex mu_;                 // held for a line's copy at a time
  std::condition_variable wake_;  // the thread: time to write
  std::condition_variable room_;  // appenders: the buffer was taken
  std::string pending_;           // guarded by mu_
  std::string spare_;             // guarded by mu_: the other buffer, kept for its capacity
  bool stopping_ = false;         // guarded by mu_
  std::thread thread_;            // started with the first line
};

}  // namespace validator::log
