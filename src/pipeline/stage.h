#pragma once
// The machinery that every mode of a run shares: a Stage is the group of
// workers of one kind (the pollers, the script workers, the updater), each on
// a thread of its own and counted on one completion counter; a RunStages holds the
// two queues of a mode, its three stages and the stop request of its
// updater, and knows the fixed order in which they stop. A mode only says
// which workers to start on which stage.

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "concurrency/bounded_queue.h"
#include "concurrency/completion_counter.h"
#include "concurrency/exit_signal.h"
#include "log/log.h"

namespace validator::pipeline {

// Capacity of a run's work queue and of its updates queue: at most this many
// files wait for a script, and at most this many verdicts for the updater.
inline constexpr std::size_t kQueueCapacity = 100;

// Owns its workers and their threads. Start and Wait are for the thread that
// runs the pipeline; the workers only count the counter down.
class Stage {
 public:
  Stage() = default;
  ~Stage() { join(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // The counter each worker of this stage is given and counts down once at
  // its end.
  concurrency::CompletionCounter& Counter() { return counter_; }

  // Counts the stage up, then runs worker->Start() on a new thread. The count
  // comes first, so that a Wait() can never end while a worker of the stage
  // is still to come.
  template <class Worker>
  void Start(std::unique_ptr<Worker> worker) {
    Worker* w = worker.get();
    workers_.push_back(std::shared_ptr<void>(std::move(worker)));
    counter_.Add();
    try {
      threads_.emplace_back([w] { w->Start(); });
    } catch (const std::system_error& e) {
      counter_.Done();
      log::Fatal(std::string("cannot start a worker thread: ") + e.what());
    }
  }

  // Returns once every worker of the stage has ended.
  void Wait() {
    counter_.Wait();
    join();
  }

 private:
  void join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  concurrency::CompletionCounter counter_;
  std::vector<std::shared_ptr<void>> workers_;  // outlive their threads (joined first)
  std::vector<std::thread> threads_;
};

// The queues and stages of one run of a mode whose files and verdicts are
// `Record`s.
template <class Record>
class RunStages {
 public:
  using Queue = concurrency::BoundedQueue<Record>;

  explicit RunStages(const concurrency::ExitSignal& exitSignal) : exitSignal_(exitSignal) {}
  RunStages(const RunStages&) = delete;
  RunStages& operator=(const RunStages&) = delete;

  const concurrency::ExitSignal& ExitSignal() const { return exitSignal_; }
  Queue& WorkQueue() { return workq_; }
  Queue& Updates() { return updates_; }
  // The updater's stop request; raised by Shutdown only.
  const concurrency::ExitSignal& UpdaterDone() const { return updaterDone_; }

  Stage& Pollers() { return pollers_; }
  Stage& Scripts() { return scripts_; }
  Stage& Updater() { return updater_; }

  // Waits for the exit signal to take effect and stops the run stage by
  // stage, so that every verdict produced reaches the updater before it is
  // asked to stop:
  //  1. the pollers end at their next test of the exit signal;
  //  2. only then is the work queue closed, so no poller ever sends into a
  //     closed queue;
  //  3. the scripts finish the file in hand (a record taken after the signal
  //     is dropped) and end; a script waiting on the empty queue ends with
  //     the close, which is why the close comes before this wait;
  //  4. only when no script can produce a verdict any more is the updater
  //     asked to stop; it files what is queued, sends once more and ends.
  // Nobody closes the updates queue.
  void Shutdown() {
    pollers_.Wait();
    workq_.Close();
    scripts_.Wait();
    updaterDone_.Raise();
    updater_.Wait();
  }

 private:
  const concurrency::ExitSignal& exitSignal_;
  Queue workq_{kQueueCapacity};
  Queue updates_{kQueueCapacity};
  concurrency::ExitSignal updaterDone_;
  // Declared after the queues: destroyed (threads joined) before them.
  Stage pollers_;
  Stage scripts_;
  Stage updater_;
};

}  // namespace validator::pipeline
