#pragma once
// A first-in-first-out queue between threads with a fixed capacity: the only
// channel between the stages of the pipeline. Records travel through it by
// value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "concurrency/exit_signal.h"

namespace validator::concurrency {

// Thread-safe: any number of senders and receivers. Closing is for the one
// that made the queue; after Close() sends fail and receivers drain what is
// left, then see the end (nullopt).
template <class T>
class BoundedQueue {
 public:
  // REQUIRES: capacity > 0.
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1), slots_(capacity_) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits while the queue is full. Returns false, dropping the item, once the
  // queue is closed.
  // An item given as an rvalue is moved once, straight into its slot.
  bool Send(T&& item) { return sendUntil(std::move(item), std::stop_token()); }
  bool Send(const T& item) { return Send(T(item)); }

  // As Send, but also gives up (returns false, item dropped) when `exit` is
  // raised before there is room.
  bool Send(T&& item, const ExitSignal& exit) { return sendUntil(std::move(item), exit.Token()); }
  bool Send(const T& item, const ExitSignal& exit) { return Send(T(item), exit); }

  // Waits while the queue is empty and open. nullopt once it is closed and
  // drained.
  std::optional<T> Receive() { return receiveUntil(std::stop_token()); }

  // As Receive, but also returns nullopt when `exit` is raised while waiting.
  // Items already queued are still handed out first.
  std::optional<T> Receive(const ExitSignal& exit) { return receiveUntil(exit.Token()); }

  // As Receive(exit), but also returns nullopt once `deadline` has passed
  // with nothing to hand out. For a receiver that must also act on a clock
  // (a periodic flush, a batch window).
  template <class Clock, class Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline, const ExitSignal& exit) {
    std::unique_lock lock(mu_);
    notEmpty_.wait_until(lock, exit.Token(), deadline, [this] { return closed_ || count_ > 0; });
    return popLocked(lock);
  }

  // Never waits: the next item, or nullopt when there is none right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return popLocked(lock);
  }

  // Idempotent. Wakes every waiting sender (they fail) and receiver (they
  // drain, then end).
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  bool sendUntil(T&& item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Waiting in a loop (inside wait) because wake-ups can be spurious.
    notFull_.wait(lock, stop, [this] { return closed_ || count_ < capacity_; });
    if (closed_ || count_ >= capacity_) return false;
    slots_[(head_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> receiveUntil(std::stop_token stop) {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, stop, [this] { return closed_ || count_ > 0; });
    return popLocked(lock);
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(std::move(slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  // A ring of capacity_ slots, allocated once: head_ is the oldest item.
  std::vector<std::optional<T>> slots_;  // guarded by mu_
  std::size_t head_ = 0;                 // guarded by mu_
  std::size_t count_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
};

}  // namespace validator::concurrency
