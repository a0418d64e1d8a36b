#pragma once
// A first-in-first-out queue between threads with a fixed capacity: the only
// channel between the stages of the pipeline. Records travel through it by
// value.
//
// A hand-over between threads costs a wake-up (a system call and a context
// switch) only where one is needed: a sender wakes a receiver only when one
// waits, a group of items goes in under one lock with one wake-up, and a
// receiver that takes everything at once (ReceiveAll) is woken only when as
// many items as it asked for have gathered.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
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

  // Moves the items in order into the queue, as many at a time as there is
  // room for, waiting for room as Send does. Stops early once the queue is
  // closed or `exit` is raised (seen before each group). Returns how many
  // were moved: the first ones; the others are left as they were.
  std::size_t SendAll(std::span<T> items, const ExitSignal& exit) {
    const std::stop_token stop = exit.Token();
    std::size_t moved = 0;
    while (moved < items.size() && !stop.stop_requested()) {
      std::unique_lock lock(mu_);
      ++sendersWaiting_;
      notFull_.wait(lock, stop, [this] { return closed_ || count_ < capacity_; });
      --sendersWaiting_;
      if (closed_ || count_ >= capacity_) break;
      const std::size_t group = std::min(items.size() - moved, capacity_ - count_);
      for (std::size_t i = 0; i < group; ++i) push(std::move(items[moved + i]));
      moved += group;
      notifyReceivers(lock, group);
    }
    return moved;
  }

  // Waits while the queue is empty and open. nullopt once it is closed and
  // drained.
  std::optional<T> Receive() { return receiveUntil(std::stop_token()); }

  // As Receive, but also returns nullopt when `exit` is raised while waiting.
  // Items already queued are still handed out first.
  std::optional<T> Receive(const ExitSignal& exit) { return receiveUntil(exit.Token()); }

  // For the one receiver that takes everything at once and also acts on a
  // clock (a periodic flush, a batch window): waits until at least `want`
  // items are queued (1 at the least, the capacity at the most), the queue is
  // closed, `exit` is raised, `deadline` has passed or Wake() is called; then
  // appends every queued item to `out`, in order. Senders wake it only when
  // the queue holds `want` items, so it may ask for many and sleep meanwhile.
  // Returns how many it appended.
  template <class Clock, class Duration>
  std::size_t ReceiveAll(std::vector<T>& out, std::size_t want, std::chrono::time_point<Clock, Duration> deadline,
                         const ExitSignal& exit) {
    std::unique_lock lock(mu_);
    allWant_ = std::clamp<std::size_t>(want, 1, capacity_);
    const auto ready = [this] { return closed_ || woken_ || count_ >= allWant_; };
    if (deadline == std::chrono::time_point<Clock, Duration>::max()) {
      allReady_.wait(lock, exit.Token(), ready);
    } else {
      allReady_.wait_until(lock, exit.Token(), deadline, ready);
    }
    allWant_ = 0;
    woken_ = false;
    return takeAllLocked(out, lock);
  }

  // Never waits: appends every item queued now to `out`, in order, and
  // returns how many.
  std::size_t TakeAll(std::vector<T>& out) {
    std::unique_lock lock(mu_);
    return takeAllLocked(out, lock);
  }

  // Ends the wait of ReceiveAll at once (or its next wait, if it is not
  // waiting now): for a helper of the receiver whose wants have changed.
  void Wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    allReady_.notify_all();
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
    allReady_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Capacity() const { return capacity_; }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  bool sendUntil(T&& item, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Waiting in a loop (inside wait) because wake-ups can be spurious.
    ++sendersWaiting_;
    notFull_.wait(lock, stop, [this] { return closed_ || count_ < capacity_; });
    --sendersWaiting_;
    if (closed_ || count_ >= capacity_) return false;
    push(std::move(item));
    notifyReceivers(lock, 1);
    return true;
  }

  std::optional<T> receiveUntil(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++receiversWaiting_;
    notEmpty_.wait(lock, stop, [this] { return closed_ || count_ > 0; });
    --receiversWaiting_;
    return popLocked(lock);
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(pop());
    notifySenders(lock, 1);
    return item;
  }

  std::size_t takeAllLocked(std::vector<T>& out, std::unique_lock<std::mutex>& lock) {
    const std::size_t taken = count_;
    out.reserve(out.size() + taken);
    while (count_ > 0) out.push_back(pop());
    if (taken > 0) notifySenders(lock, taken);
    return taken;
  }

  // REQUIRES: mu_ held, count_ < capacity_.
  void push(T&& item) {
    slots_[(head_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
  }

  // REQUIRES: mu_ held, count_ > 0.
  T pop() {
    T item(std::move(*slots_[head_]));
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
    return item;
  }

  // After `added` items went in: wakes as many waiting receivers as there
  // are new items, and the ReceiveAll waiter once it has what it wants.
  // Releases the lock.
  void notifyReceivers(std::unique_lock<std::mutex>& lock, std::size_t added) {
    const std::size_t waiting = receiversWaiting_;
    const bool allReady = allWant_ > 0 && count_ >= allWant_;
    lock.unlock();
    if (waiting > 1 && added > 1) {
      notEmpty_.notify_all();
    } else if (waiting > 0) {
      notEmpty_.notify_one();
    }
    if (allReady) allReady_.notify_all();
  }

  // After `removed` items went out: wakes waiting senders, one for one
  // slot. Releases the lock.
  void notifySenders(std::unique_lock<std::mutex>& lock, std::size_t removed) {
    const std::size_t waiting = sendersWaiting_;
    lock.unlock();
    if (waiting > 1 && removed > 1) {
      notFull_.notify_all();
    } else if (waiting > 0) {
      notFull_.notify_one();
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::condition_variable_any allReady_;  // the ReceiveAll waiter
  // A ring of capacity_ slots, allocated once: head_ is the oldest item.
  std::vector<std::optional<T>> slots_;  // guarded by mu_
  std::size_t head_ = 0;                 // guarded by mu_
  std::size_t count_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  // Guarded by mu_: who waits, so that nobody is woken for nothing.
  std::size_t receiversWaiting_ = 0;
  std::size_t sendersWaiting_ = 0;
  std::size_t allWant_ = 0;  // what the ReceiveAll waiter wants; 0: none waits
  bool woken_ = false;       // Wake() was called
};

}  // namespace validator::concurrency
