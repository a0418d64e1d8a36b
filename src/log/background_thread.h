#pragma once
// Threads the logger starts for itself (its batch writer, the rotating
// writer's clean-up). Such a thread may start before the foreground run has
// blocked the stop and reload signals; it must never be the thread a SIGINT,
// SIGTERM or SIGHUP lands on, or the signal would end the process instead of
// reaching the signal watcher. A new thread inherits the mask of its creator,
// so the signals are blocked around its creation.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace validator::log {

template <class F>
std::thread StartBackgroundThread(F&& body) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  std::thread thread(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

}  // namespace validator::log
