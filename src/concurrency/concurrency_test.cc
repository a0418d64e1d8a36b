/*
 * Tests the bounded queue, the exit signal and the completion counter, mostly with real threads.
 * Typically one thread blocks while another sends, closes or raises, and the results are read
 * after a join, which makes plain variables written by the other thread visible. Few tests force
 * which thread gets there first, so their expectations hold for either order. Where no near
 * deadline exists, a lost wake-up shows as a test that hangs, not as a failed expectation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"

namespace validator::concurrency {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, DeliversInOrderAndDrainsAfterClose) {
  // Room for three but only two items sent, so nothing waits on this single thread and "c" is
  // refused for the close, not for lack of room.
  BoundedQueue<std::string> q(3);
  EXPECT_TRUE(q.Send("a"));
  EXPECT_TRUE(q.Send("b"));
  q.Close();
  EXPECT_FALSE(q.Send("c")) << "a closed queue refuses new items";
  EXPECT_EQ(q.Receive(), "a");
  EXPECT_EQ(q.Receive(), "b");
  EXPECT_EQ(q.Receive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt) << "the end is reported again";
  q.Close();  // idempotent
}

TEST(BoundedQueueTest, SenderWaitsForRoomAndNeverExceedsCapacity) {
  constexpr int kItems = 200;
  BoundedQueue<int> q(2);
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Send(i));
    // Lets the Receive loop below end; otherwise it would wait for more after the last item.
    q.Close();
  });
  int expected = 0;
  while (auto item = q.Receive()) {
    // The producer may refill the queue at any moment, so only the upper bound can be tested here.
    EXPECT_LE(q.Size(), 2u);
    EXPECT_EQ(*item, expected++);
  }
  producer.join();
  EXPECT_EQ(expected, kItems);
}

TEST(BoundedQueueTest, CloseWakesBlockedReceiversAndSenders) {
  BoundedQueue<int> empty(1);
  // Starts as the opposite of what is expected, as `sent` does below, so a thread that never
  // stored its result would be noticed.
  std::optional<int> got = 42;
  std::thread receiver([&] { got = empty.Receive(); });

  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Send(1));
  bool sent = true;
  std::thread sender([&] { sent = full.Send(2); });

  // The threads may not be waiting yet. That changes nothing: a late Receive finds the queue
  // closed and empty, and a late Send finds it closed.
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sent);
  EXPECT_EQ(full.Receive(), 1) << "what was queued before the close is still delivered";
}

TEST(BoundedQueueTest, SendGivesUpWhenTheExitSignalIsRaised) {
  ExitSignal exit;
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Send(1, exit));
  bool sent = true;
  std::thread sender([&] { sent = q.Send(2, exit); });
  // Whether this comes before or during the wait, the one slot is still taken, so the send fails
  // either way.
  exit.Raise();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_FALSE(q.Send(3, exit)) << "a raised signal makes a send to a full queue fail at once";
  EXPECT_EQ(q.Receive(), 1);
  // Send judges by room, not by the signal, which only cuts short its waiting. SendAll is stricter
  // and checks the signal before each group.
  EXPECT_TRUE(q.Send(4, exit)) << "with room the item is still queued";
}

TEST(BoundedQueueTest, ReceiveGivesUpWhenTheExitSignalIsRaised) {
  ExitSignal exit;
  BoundedQueue<int> q(1);
  std::optional<int> got = 42;
  std::thread receiver([&] { got = q.Receive(exit); });
  exit.Raise();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);
  ASSERT_TRUE(q.Send(7));
  EXPECT_EQ(q.Receive(exit), 7) << "queued items are handed out even after the signal";
}

TEST(BoundedQueueTest, ReceiveAllWaitsForWhatItWantsThenTakesEverythingInOrder) {
  BoundedQueue<int> q(4);
  ExitSignal exit;
  std::vector<int> got;
  std::thread producer([&] {
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Send(i));
  });
  // A deadline of max() means none, so only the third item can end this wait.
  EXPECT_EQ(q.ReceiveAll(got, 3, std::chrono::steady_clock::time_point::max(), exit).count, 3u);
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "not woken before the third item";

  // Wanting more than fits: a full queue is enough.
  std::thread filler([&] {
    for (int i = 4; i <= 7; ++i) ASSERT_TRUE(q.Send(i));
  });
  // The 1000 is cut to the capacity of 4. Without that the filler would have nothing more to send
  // and the receiver would wait forever.
  EXPECT_EQ(q.ReceiveAll(got, 1000, std::chrono::steady_clock::time_point::max(), exit).count, 4u);
  filler.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << "appended after what was there";
}

TEST(BoundedQueueTest, ReceiveAllEndsAtTheDeadlineTheSignalAWakeOrTheClose) {
  struct Case {
    const char* name;
    std::function<void(BoundedQueue<int>&, ExitSignal&)> end;  // on another thread
    bool deadlinePassed;
  } cases[] = {
      {"a passed deadline", [](BoundedQueue<int>&, ExitSignal&) {}, true},
      {"the signal", [](BoundedQueue<int>&, ExitSignal& exit) { exit.Raise(); }, false},
      {"a wake", [](BoundedQueue<int>& q, ExitSignal&) { q.Wake(); }, false},
      {"the close", [](BoundedQueue<int>& q, ExitSignal&) { q.Close(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(4);
    ExitSignal exit;
    // One item against the four asked for below, so the count alone can never end the wait.
    ASSERT_TRUE(q.Send(9));
    // A day ahead for the other cases, so that the deadline cannot stand in for the event under
    // test.
    const auto deadline = c.deadlinePassed ? std::chrono::steady_clock::now() - 1s : std::chrono::steady_clock::now() + 24h;
    // May run before ReceiveAll starts to wait. The raise, the wake and the close each leave a
    // state behind that the receiver tests first, so none is lost.
    std::thread ender([&] { c.end(q, exit); });
    std::vector<int> got;
    EXPECT_EQ(q.ReceiveAll(got, 4, deadline, exit).count, 1u) << "what is queued is handed out";
    ender.join();
    EXPECT_EQ(got, std::vector<int>{9});
  }
  BoundedQueue<int> q(2);
  std::vector<int> got;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(q.Send(1));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(q.Send(2));
  // The queue went from empty to holding an item at the first send, and the second send leaves
  // that time alone, so `oldest` falls between `before` and `sent`.
  const BoundedQueue<int>::Taken taken = q.TakeAll(got);
  EXPECT_EQ(taken.count, 2u);
  EXPECT_TRUE(before <= taken.oldest && taken.oldest <= sent) << "when the first of them was queued";
  EXPECT_LE(sent, taken.at);
  EXPECT_EQ(q.TakeAll(got).count, 0u) << "never waits";
}

TEST(BoundedQueueTest, SendAllMovesInOrderAsRoomAllowsAndStopsAtTheSignalOrTheClose) {
  BoundedQueue<std::string> q(2);
  ExitSignal exit;
  std::vector<std::string> items{"a", "b", "c", "d", "e"};
  std::vector<std::string> got;
  std::thread consumer([&] {
    // Counts to five because this queue is never closed; the consumer then leaves it empty for the
    // next part.
    while (got.size() < 5) {
      if (auto item = q.Receive()) got.push_back(*item);
    }
  });
  // Five items through two slots take at least three groups, with waits for the consumer in
  // between.
  EXPECT_EQ(q.SendAll(items, exit), 5u);
  consumer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  // Full queue: the signal ends the wait for room; only the first ones went.
  std::vector<std::string> more{"f", "g", "h"};
  // Raises only once "f" and "g" fill the queue. An earlier raise could stop SendAll before it had
  // moved both.
  std::thread raiser([&] {
    while (q.Size() < 2) std::this_thread::yield();
    exit.Raise();
  });
  EXPECT_EQ(q.SendAll(more, exit), 2u);
  raiser.join();
  EXPECT_EQ(more[2], "h") << "what was not sent is left as it was";
  EXPECT_EQ(q.SendAll(more, exit), 0u) << "nothing goes once the signal is raised";

  BoundedQueue<std::string> closed(2);
  closed.Close();
  // Never raised, so the zero below comes from the close alone.
  ExitSignal quiet;
  EXPECT_EQ(closed.SendAll(more, quiet), 0u);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersSeeEveryItemOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  BoundedQueue<int> q(5);
  // Sized before the threads start and not resized after. Each consumer appends only to its own
  // inner vector, so no lock is needed.
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto item = q.Receive()) received[c].push_back(*item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each producer has its own range: number 3 sends 6000 to 7999, and the four together cover
      // 0 to 7999 without overlap.
      for (int i = 0; i < kPerProducer; ++i) q.Send(p * kPerProducer + i);
    });
  }
  for (auto& t : producers) t.join();
  // Must come after the producers are joined, or their remaining sends would fail, and before the
  // consumers are, or their loops would not end.
  q.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& r : received) all.insert(all.end(), r.begin(), r.end());
  // How items are spread over the consumers varies from run to run. Once sorted, a lost or
  // repeated item shows as a difference from 0 to 7999.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(ExitSignalTest, RaisedOnceAndWakesSleepers) {
  ExitSignal exit;
  EXPECT_FALSE(exit.Raised());
  bool woke = false;
  // The result tells a raise from a timeout, and a day is long enough that only the raise can end
  // the sleep.
  std::thread sleeper([&] { woke = exit.WaitFor(24h); });
  std::thread waiter([&] { exit.Wait(); });
  EXPECT_TRUE(exit.Raise());
  EXPECT_FALSE(exit.Raise()) << "only the first raise counts";
  sleeper.join();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(exit.Raised());
  EXPECT_TRUE(exit.WaitFor(24h)) << "an already raised signal does not sleep";
}

TEST(ExitSignalTest, WaitForTimesOutWhileNotRaised) {
  ExitSignal exit;
  EXPECT_FALSE(exit.WaitFor(1ms));
}

TEST(CompletionCounterTest, WaitReturnsWhenEveryWorkerIsDone) {
  constexpr int kWorkers = 8;
  CompletionCounter counter;
  std::atomic<int> finished = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    counter.Add();
    workers.emplace_back([&] {
      // Declared before the work, so its destructor runs after the increment. When Wait() returns,
      // all eight increments have therefore happened.
      CompletionGuard done(counter);
      finished.fetch_add(1);
    });
  }
  counter.Wait();
  EXPECT_EQ(finished.load(), kWorkers);
  EXPECT_EQ(counter.Count(), 0);
  // Still needed after Wait(), which says only that each worker called Done(), not that its thread
  // has ended; destroying a joinable std::thread terminates the program.
  for (auto& t : workers) t.join();
}

TEST(CompletionCounterTest, WaitWithNothingCountedReturnsAtOnce) {
  CompletionCounter counter;
  // A new counter holds zero, so the condition is met at the first test and no notification is
  // needed.
  counter.Wait();
  counter.Done();  // an extra Done never drives the count below zero
  EXPECT_EQ(counter.Count(), 0);
}

}  // namespace
}  // namespace validator::concurrency
