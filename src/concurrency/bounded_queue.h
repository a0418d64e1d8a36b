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
#include "concurrency/lock_briefly.h"

namespace validator::concurrency {

// Thread-safe: any number of senders and receivers. Closing is for the one
// that made the queue; after Close() sends fail and receivers drain what is
// left, then see the end (nullopt).
template <class T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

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
      std::unique_lock lock = LockBriefly(mu_);
      ++sendersWaiting_;
      waitFor(lock, notFull_, stop, [this] { return closed_ || count_ < capacity_; });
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

  // What a ReceiveAll or TakeAll took.
  struct Taken {
    std::size_t count = 0;
    // When the oldest of them was queued (with count > 0): none was queued
    // before it.
    Clock::time_point oldest{};
    // When they were taken: every item still queued, or queued later, came
    // after it.
    Clock::time_point at{};
  };

  // For the one receiver that takes everything at once and also acts on a
  // clock (a periodic flush, a batch window): waits until at least `want`
  // items are queued (1 at the least, the capacity at the most), the queue is
  // closed, `exit` is raised, `deadline` has passed or Wake() is called; then
  // appends every queued item to `out`, in order. Senders wake it only when
  // the queue holds `want` items, so it may ask for many and sleep meanwhile.
  Taken ReceiveAll(std::vector<T>& out, std::size_t want, Clock::time_point deadline, const ExitSignal& exit) {
    std::unique_lock lock = LockBriefly(mu_);
    allWant_ = std::clamp<std::size_t>(want, 1, capacity_);
    waitFor(lock, allReady_, exit.Token(), [this] { return closed_ || woken_ || count_ >= allWant_; }, deadline);
    allWant_ = 0;
    woken_ = false;
    return takeAllLocked(out, lock);
  }

  // Never waits: appends every item queued now to `out`, in order.
  Taken TakeAll(std::vector<T>& out) {
    std::unique_lock lock = LockBriefly(mu_);
    return takeAllLocked(out, lock);
  }

  // Ends the wait of ReceiveAll at once (or its next wait, if it is not
  // waiting now): for a helper of the receiver whose wants have changed.
  void Wake() {
    {
      std::unique_lock lock = LockBriefly(mu_);
      woken_ = true;
    }
    allReady_.notify_all();
  }

  // Never waits: the next item, or nullopt when there is none right now.
  std::optional<T> TryReceive() {
    std::unique_lock lock = LockBriefly(mu_);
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
    std::unique_lock lock = LockBriefly(mu_);
    return count_;
  }

 private:
  bool sendUntil(T&& item, std::stop_token stop) {
    std::unique_lock lock = LockBriefly(mu_);
    ++sendersWaiting_;
    waitFor(lock, notFull_, stop, [this] { return closed_ || count_ < capacity_; });
    --sendersWaiting_;
    if (closed_ || count_ >= capacity_) return false;
    push(std::move(item));
    notifyReceivers(lock, 1);
    return true;
  }

  std::optional<T> receiveUntil(std::stop_token stop) {
    std::unique_lock lock = LockBriefly(mu_);
    ++receiversWaiting_;
    waitFor(lock, notEmpty_, stop, [this] { return closed_ || count_ > 0; });
    --receiversWaiting_;
    return popLocked(lock);
  }

  std::optional<T> popLocked(std::unique_lock<std::mutex>& lock) {
    // One object returned on every path, so that it is built in the
    // caller's place: the item is moved once, out of its slot.
    std::optional<T> item;
    if (count_ == 0) return item;
    item.emplace(std::move(*slots_[head_]));
    dropOldest();
    notifySenders(lock, 1);
    return item;
  }

  Taken takeAllLocked(std::vector<T>& out, std::unique_lock<std::mutex>& lock) {
    const Taken taken{count_, since_, Clock::now()};
    out.reserve(out.size() + taken.count);
    while (count_ > 0) {
      out.push_back(std::move(*slots_[head_]));
      dropOldest();
    }
    if (taken.count > 0) notifySenders(lock, taken.count);
    return taken;
  }

  // Waits on `cv` (with mu_ held by `lock`) until `ready()`, a stop on
  // `stop`, or `deadline`; wake-ups may be spurious, so the caller tests its
  // condition again. The stop reaches a waiter through a callback registered
  // only when it must wait, and registered and let go of outside the lock
  // (the callback takes it, so that no stop falls between a test and a wait).
  template <class Ready>
  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const std::stop_token& stop,
               Ready ready, Clock::time_point deadline = Clock::time_point::max()) {
    struct Waker {
      BoundedQueue* queue;
      std::condition_variable* cv;
      void operator()() const {
        std::lock_guard guard(queue->mu_);
        cv->notify_all();
      }
    };
    while (!ready() && !stop.stop_requested()) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return;
      lock.unlock();
      {
        std::stop_callback<Waker> wake(stop, Waker{this, &cv});
        lock.lock();
        if (!ready() && !stop.stop_requested()) {
          if (deadline == Clock::time_point::max()) {
            cv.wait(lock);
          } else {
            cv.wait_until(lock, deadline);
          }
        }
        lock.unlock();
      }
      lock.lock();
    }
  }

  // REQUIRES: mu_ held, count_ < capacity_.
  void push(T&& item) {
    if (count_ == 0) since_ = Clock::now();
    slots_[(head_ + count_) % capacity_].emplace(std::move(item));
    ++count_;
  }

  // REQUIRES: mu_ held, count_ > 0. Empties the oldest slot (its item moved
  // out already) and lets it go.
  void dropOldest() {
    slots_[head_].reset();
    head_ = (head_ + 1) % capacity_;
    --count_;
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
  // Plain condition variables: one with a stop token of its own would take a
  // hidden mutex at every wait and notify, shared by all its waiters.
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable allReady_;  // the ReceiveAll waiter
  // A ring of capacity_ slots, allocated once: head_ is the oldest item.
  std::vector<std::optional<T>> slots_;  // guarded by mu_
  std::size_t head_ = 0;                 // guarded by mu_
  std::size_t count_ = 0;                // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  // Guarded by mu_: when the queue last went from empty to holding an item.
  Clock::time_point since_{};
  // Guarded by mu_: who waits, so that nobody is woken for nothing.
  std::size_t receiversWaiting_ = 0;
  std::size_t sendersWaiting_ = 0;
  std::size_t allWant_ = 0;  // what the ReceiveAll waiter wants; 0: none waits
  bool woken_ = false;       // Wake() was called
};

}  // namespace validator::concurrency
