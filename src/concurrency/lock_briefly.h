#pragma once
// Locking a mutex that guards a section of a few hundred nanoseconds which
// several threads enter often (the slots of a queue, a log buffer). A thread
// that finds it held tries again a few times before it sleeps in the kernel:
// the holder is most likely about to let go, and a sleep costs a system call
// and a context switch, and leaves the mutex marked as contended, so that
// its next few unlocks cost a system call each as well.

#include <mutex>

namespace validator::concurrency {

// Returns `mu` locked, as std::unique_lock, for std::condition_variable.
inline std::unique_lock<std::mutex> LockBriefly(std::mutex& mu) {
  // About a microsecond or two of trying.
  constexpr int kTries = 64;
  for (int i = 0; i < kTries; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace validator::concurrency
