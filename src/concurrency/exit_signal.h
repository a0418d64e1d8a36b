#pragma once
// The broadcast stop flag of a run. The owner raises it once; workers test it
// at fixed points of their loops, sleep on it interruptibly, or hand its token
// to a BoundedQueue so that a blocked send gives up.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace validator::concurrency {

// Thread-safe. Raised once, never lowered; raising again does nothing.
class ExitSignal {
 public:
  ExitSignal() = default;
  ExitSignal(const ExitSignal&) = delete;
  ExitSignal& operator=(const ExitSignal&) = delete;

  // Wakes every thread sleeping in WaitFor and every send waiting with
  // Token(). Returns true for the call that actually raised it.
  bool Raise() { return source_.request_stop(); }

  bool Raised() const { return source_.stop_requested(); }

  std::stop_token Token() const { return source_.get_token(); }

  // Sleeps up to `timeout`, or less when the signal is raised meanwhile.
  // Returns whether the signal is raised.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is only the stop request: a spurious wake-up before the
    // deadline goes back to sleep inside wait_for.
    return cv_.wait_for(lock, source_.get_token(), timeout, [] { return false; }) || Raised();
  }

  // Sleeps until the signal is raised.
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, source_.get_token(), [] { return false; });
  }

 private:
  std::stop_source source_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

}  // namespace validator::concurrency
