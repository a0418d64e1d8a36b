#pragma once
// What a run is doing right now, for an operator: one row per script worker
// (the file in hand, since when, the bytes its script reported so far and
// what it waits on) and one row per server (its last poll and report, how
// long they took, how many failed in a row). Served as /debug/workers by the
// metrics endpoint, as JSON or as a plain-text table.
//
// Workers update their own row (a short lock of that row only: per file and
// per progress report, never per byte); the page reads every row under the
// same locks. A module that blocks (a scanner request, an SQL query) marks
// the wait with a WaitMark on the worker's thread: it finds the worker's row
// through a thread-local pointer and does nothing on a thread without one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace validator::metrics {

// What a busy worker waits on.
enum class Wait {
  kScript,   // the script itself runs (or waits on something unmarked)
  kScanner,  // an ICAP request of the script
  kSql,      // a database call of the script
};
std::string_view WaitName(Wait wait);

class WorkBoard {
 public:
  using Clock = std::chrono::steady_clock;

  // One worker's row. Used by its worker (Begin, Progress, End, the waits)
  // and read by the page.
  class Slot {
   public:
    explicit Slot(int64_t worker) : worker_(worker) {}
    // A file is taken: `server` is the name of the server that offered it.
    void Begin(std::string_view fileId, std::string_view path, std::string_view server);
    // The script reported `bytes` done so far.
    void Progress(int64_t bytes);
    // The file is done; returns the seconds its scanner requests took.
    double End();

   private:
    friend class WorkBoard;
    friend class WaitMark;
    // Marks the wait; returns the one it replaces.
    Wait setWait(Wait wait);

    const int64_t worker_;
    mutable std::mutex mutex_;
    bool busy_ = false;  // the fields below are guarded by mutex_
    std::string fileId_, path_, server_;
    Clock::time_point started_{}, waitStarted_{};
    int64_t bytes_ = 0;
    Wait wait_ = Wait::kScript;
    double scannerSeconds_ = 0;
  };

  // `servers`: the server names, in position order.
  explicit WorkBoard(std::vector<std::string> servers);
  WorkBoard(const WorkBoard&) = delete;
  WorkBoard& operator=(const WorkBoard&) = delete;

  // A row for worker `worker`; the reference lives as long as the board.
  Slot& Join(int64_t worker);
  // Files in the workers' hands now.
  std::size_t InProgress() const;

  // A poll of (a batch of verdicts to) the server at `position` ended after
  // `seconds`, at `now` (seconds since the epoch). Out of range: ignored.
  void Polled(std::size_t position, bool answered, double seconds, double now);
  void Reported(std::size_t position, bool delivered, double seconds, double now);

  // The page: JSON {"workers": [...], "servers": [...]}, or with `text` two
  // aligned tables. `now` in seconds since the epoch.
  std::string Json(double now) const;
  std::string Text(double now) const;

 private:
  struct Exchange {
    double last = 0;         // when the last one ended, seconds since the epoch; 0: none yet
    double lastSeconds = 0;  // how long it took
    bool lastOk = false;
    int64_t failing = 0;     // failed in a row up to now
  };
  struct Server {
    std::string name;
    Exchange poll, report;
  };
  struct WorkerView {
    int64_t worker;
    bool busy;
    std::string fileId, path, server;
    double elapsed;
    int64_t bytes;
    Wait wait;
    double waiting;
  };
  std::vector<WorkerView> workers() const;
  std::vector<Server> servers() const;
  void record(std::size_t position, Exchange Server::*which, bool ok, double seconds, double now);

  mutable std::mutex mutex_;
  std::deque<Slot> slots_;        // guarded by mutex_ (the deque; each slot has its own lock)
  std::vector<Server> servers_;   // guarded by mutex_
};

// While it lives, the worker that runs on this thread (if any) is marked as
// waiting on `wait`; its scanner waits add to the file's scanner time. Cheap
// and safe on any thread: without a worker it does nothing.
class WaitMark {
 public:
  explicit WaitMark(Wait wait);
  ~WaitMark();
  WaitMark(const WaitMark&) = delete;
  WaitMark& operator=(const WaitMark&) = delete;

  // Makes `slot` (null: none) the row of the worker running on this thread.
  static void SetThreadSlot(WorkBoard::Slot* slot);
  // Marks the wait of this thread's worker until the next mark, for a wait
  // that begins and ends in different calls (a Lua module's request, whose
  // end mark a Lua error must not skip). Returns the wait it replaces.
  static Wait Mark(Wait wait);

 private:
  WorkBoard::Slot* slot_;
  Wait before_ = Wait::kScript;
};

}  // namespace validator::metrics
