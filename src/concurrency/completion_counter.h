#pragma once
// A count-down latch for workers: the owner counts one up before it starts
// each worker, every worker counts down once when it ends, and the owner waits
// for zero.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace validator::concurrency {

// Thread-safe.
class CompletionCounter {
 public:
  CompletionCounter() = default;
  CompletionCounter(const CompletionCounter&) = delete;
  CompletionCounter& operator=(const CompletionCounter&) = delete;

  // Call before the worker's thread starts, so that a Wait() that runs before
  // the worker does cannot see zero too early.
  void Add(int64_t n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  // Call once when a worker ends.
  void Done() {
    bool zero = false;
    {
      std::lock_guard lock(mu_);
      if (count_ > 0) --count_;
      zero = count_ == 0;
    }
    if (zero) cv_.notify_all();
  }

  // Waits until every counted worker has called Done().
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

  int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t count_ = 0;  // guarded by mu_
};

// Calls Done() on scope exit: a worker's last act, whichever way it leaves.
class CompletionGuard {
 public:
  explicit CompletionGuard(CompletionCounter& counter) : counter_(counter) {}
  ~CompletionGuard() { counter_.Done(); }
  CompletionGuard(const CompletionGuard&) = delete;
  CompletionGuard& operator=(const CompletionGuard&) = delete;

 private:
  CompletionCounter& counter_;
};

}  // namespace validator::concurrency
