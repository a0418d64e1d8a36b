#include "log/line_batcher.h"

#include <cstdio>

#include "log/background_thread.h"

namespace validator::log {

LineBatcher::LineBatcher(std::unique_ptr<Writer> writer, bool writeThrough)
    : writer_(std::move(writer)), writeThrough_(writeThrough) {}

LineBatcher::~LineBatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  writeOut();
}

void LineBatcher::Append(std::string_view line, bool urgent) {
  {
    std::unique_lock lock = concurrency::LockBriefly(mu_);
    if (!writeThrough_ && !thread_.joinable() && !stopping_) {
      thread_ = StartBackgroundThread([this] { run(); });
    }
    // Wait for room, unless the buffer is empty: a line longer than the
    // whole buffer then goes alone rather than waiting for ever.
    while (!pending_.empty() && pending_.size() + line.size() > kCapacity) {
      wake_.notify_one();
      if (stopping_ || writeThrough_) {
        // No thread to empty it: do it here.
        lock.unlock();
        writeOut();
        lock.lock();
      } else {
        room_.wait(lock);
      }
    }
    if (pending_.capacity() == 0) pending_.reserve(kCapacity);
    pending_.append(line);
    if (!urgent && !writeThrough_) {
      if (pending_.size() >= kCapacity / 2) wake_.notify_one();
      return;
    }
  }
  writeOut();
}

void LineBatcher::Flush() { writeOut(); }

::validator::Error LineBatcher::Reopen() {
  writeOut();
  std::lock_guard write(writeMu_);
  return writer_->Reopen();
}

void LineBatcher::writeOut() {
  std::lock_guard write(writeMu_);
  std::string batch;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return;
    batch.swap(pending_);
    pending_.swap(spare_);
  }
  room_.notify_all();
  if (::validator::Error err = writer_->Write(batch)) {
    // The lines are lost; say so where an operator can still see it.
    std::fprintf(stderr, "Failed to write to log, %s\n", err.Message().c_str());
    std::fflush(stderr);
  }
  batch.clear();
  std::lock_guard lock(mu_);
  if (spare_.capacity() < batch.capacity()) spare_.swap(batch);
}

void LineBatcher::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kInterval, [this] { return stopping_ || pending_.size() >= kCapacity / 2; });
    lock.unlock();
    writeOut();
    lock.lock();
  }
}

}  // namespace validator::log
